/*
 * Picks out command-line arguments whose scheme is one of the configured deep-link schemes,
 * compared without case. Links among the launch arguments are kept at construction. A later
 * argument list is turned into one event whose payload is the list of links. The plugin only
 * registers a shared DeepLinks as app state during set-up.
 */
#include "zelk/shell/deep_link.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <nlohmann/json.hpp>

namespace zelk::shell {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

DeepLinks::DeepLinks(DeepLinkConfig config) : schemes_(std::move(config.schemes)) {
  launch_urls_ = links_in(config.launch_args);
}

// The scheme is everything before the first ':'; an argument without ':' or starting with it never
// matches. Nothing else about the URL is checked, so "x:anything" counts when "x" is configured.
bool DeepLinks::is_deep_link(std::string_view arg) const {
  auto colon = arg.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto scheme = arg.substr(0, colon);
  return std::any_of(schemes_.begin(), schemes_.end(), [&](const std::string& s) { return iequal(s, scheme); });
}

std::vector<std::string> DeepLinks::links_in(std::span<const std::string> args) const {
  std::vector<std::string> out;
  // Index 0 is skipped as the program name. For example, {"prog", "x:1", "y"} with scheme x yields
  // {"x:1"}.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (is_deep_link(args[i])) out.push_back(args[i]);
  return out;
}

std::expected<void, std::string> DeepLinks::handle_cli_arguments(const AppHandle& app,
                                                                 std::span<const std::string> args) const {
  auto links = links_in(args);
  // Nothing is emitted for an empty list, and an emit error is returned to the caller.
  if (links.empty()) return {};
  return app.emit(kDeepLinkNewUrlEvent, nlohmann::ordered_json(links));
}

Plugin make_deep_link_plugin(DeepLinkConfig config) {
  auto links = std::make_shared<DeepLinks>(std::move(config));
  return PluginBuilder("deep-link")
      .setup([links](const AppHandle& app) -> std::expected<void, std::string> {
        app.manage(links);
        return {};
      })
      .build();
}

}  // namespace zelk::shell

/*
 * Turns deep-link URLs into kDeepLinkReceivedEvent emissions for the interface.
 * emit_launch_deep_links runs on the main thread, first emitting the URLs the process was launched
 * with and then subscribing to the shell's new-URL event. Each later event goes through
 * handle_deep_link_while_running, which checks the whole payload with normalize_deep_link. It
 * restores the main window when none exists and then emits each URL in order.
 */
#include "deep_link/deep_link.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_mode/server_mode.hpp"
#include "zelk/core/json/parser.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/shell/deep_link.hpp"
#include "zelk/shell/window.hpp"

namespace zelk::host {
namespace {

using nlohmann::ordered_json;

core::Logger builder_log() { return core::logger(core::target("app_builder")); }

// Allowed after a scheme's first letter: letters, digits, '+', '-' and '.'.
bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The payload's URLs: a JSON array of URL texts, given as the array or as its JSON text.
std::optional<std::vector<std::string>> payload_urls(const ordered_json& payload) {
  // Copied so that a string payload can be replaced by the array its JSON text encodes.
  ordered_json list = payload;
  if (payload.is_string()) {
    auto parsed = core::json::parse_ordered(payload.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    list = std::move(*parsed);
  }
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : list) {
    // One non-string or invalid item rejects the whole payload, so a batch is emitted entirely or
    // not at all.
    if (!item.is_string()) return std::nullopt;
    auto url = normalize_deep_link(item.get<std::string>());
    if (!url) return std::nullopt;
    out.push_back(std::move(*url));
  }
  return out;
}

}  // namespace

std::optional<std::string> normalize_deep_link(std::string_view url) {
  auto colon = url.find(':');
  // The scheme must be non-empty and start with a letter: text with no colon, ":x" and "1a:x" are
  // all rejected.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (std::isalpha(static_cast<unsigned char>(url[0])) == 0) return std::nullopt;
  if (!std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char)) return std::nullopt;
  // Spaces, control bytes and DEL anywhere in the URL reject it, while bytes at or above 0x80
  // pass.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
      }))
    return std::nullopt;
  std::string out(url);
  // Only the scheme is lowercased: "MyApp:Open?Id=X" becomes "myapp:Open?Id=X".
  std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(colon), out.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

void handle_deep_link_while_running(const shell::AppHandle& app, const shell::Event& event) {
  auto urls = payload_urls(event.payload);
  // An unusable payload is dropped without logging and without restoring the window.
  if (!urls) return;
  if (!app.windows().exists("main")) {
    builder_log()->info("🔗 [DeepLink] No window (server mode); restoring UI for link");
    // The window is restored before any of the URLs is emitted.
    restore_main_window(app);
  }
  for (const auto& url : *urls) {
    builder_log()->info("🔗 [DeepLink] Received URL while running: {}", url);
    // A failed emit is logged and the loop goes on with the next URL.
    if (auto sent = app.emit(kDeepLinkReceivedEvent, url); !sent)
      builder_log()->error("🔗 [DeepLink] Failed to emit URL to frontend: {}", sent.error());
  }
}

void emit_launch_deep_links(const shell::AppHandle& app) {
  app.assert_main_thread("emit_launch_deep_links");
  // Without DeepLinks state the launch URLs are skipped, but the listener below is still
  // registered.
  auto links = app.try_state<shell::DeepLinks>();
  if (links) {
    for (const auto& url : links->launch_urls()) {
      builder_log()->info("🔗 [DeepLink] App launched with URL: {}", url);
      if (auto sent = app.emit(kDeepLinkReceivedEvent, url); !sent)
        builder_log()->error("🔗 [DeepLink] Failed to emit launch URL: {}", sent.error());
    }
  }
  // Registered after the launch URLs are emitted; the lambda copies app so it stays usable for
  // every later event.
  app.listen(std::string(shell::kDeepLinkNewUrlEvent),
             [app](const shell::Event& event) { handle_deep_link_while_running(app, event); });
  builder_log()->info("🔗 [DeepLink] Handler registered");
}

}  // namespace zelk::host

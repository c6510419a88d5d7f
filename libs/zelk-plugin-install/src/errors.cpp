/*
 * Turns InstallError values into their code, their ordered JSON form and their display text, and
 * classifies the update transaction's error texts as InstallError. Classification runs in a fixed
 * order. A JSON object with code "blocked" about a pending restart becomes restart-required. Any
 * other JSON object with a non-empty string code is treated as already coded: unknown for the
 * marketplace install, passed through verbatim for the file install. Other texts go to
 * classify_load_error_text, which looks for the API-mismatch sentence, then for restart phrases,
 * and otherwise falls back to install. plugin_id_from_error_text fills in plugin ids by matching
 * known quoted sentence shapes.
 */
#include "zelk/plugin_install/errors.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace zelk::plugin_install {
namespace {

using Json = nlohmann::ordered_json;
namespace ie = install_error;

// Builds one callable from several lambdas for std::visit. The deduction guide lets a braced list
// of lambdas build it without naming the types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An absent optional is written as JSON null, so its key is still present.
Json optional_json(const auto& value) {
  if (!value) return nullptr;
  return Json(*value);
}

// Trims ASCII whitespace from both ends. Empty or all-space input gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The trimmed text as a JSON object, when it is one.
std::optional<Json> json_object(std::string_view text) {
  const auto trimmed = trim(text);
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  // Parses with exceptions off. A discarded result means the text is invalid JSON; arrays and
  // scalars are refused as well.
  auto parsed = Json::parse(trimmed, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Accepts only a whole decimal string. "12" gives 12. "12a", "", "-1" and anything above
// 4294967295 give none, because from_chars rejects a sign for unsigned types and reports overflow.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Lower case for the phrase checks: ASCII letters, and the Kelvin sign, the one
// other character whose lower case is one of the phrases' letters.
std::string lower_for_phrases(std::string_view text) {
  // Works byte by byte. The three-byte sequence becomes a single 'k', and every other non-ASCII
  // byte is copied unchanged.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Example: "... Plugin API version mismatch: host expects +3, plugin has 2 (x)". The host text
// "+3" is trimmed and its '+' dropped, giving 3; the plugin's leading digits give 2. The result is
// restart-required carrying the whole text, the plugin id if one is found, 2 and 3.
std::optional<InstallError> api_mismatch(std::string_view text) {
  constexpr std::string_view kMarker = "Plugin API version mismatch: host expects ";
  constexpr std::string_view kPlugin = ", plugin has ";
  const auto marker = text.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const auto rest = text.substr(marker + kMarker.size());
  const auto split = rest.find(kPlugin);
  if (split == std::string_view::npos) return std::nullopt;
  auto host_text = trim(rest.substr(0, split));
  if (!host_text.empty() && host_text.front() == '+') host_text.remove_prefix(1);
  const auto host = parse_u32(host_text);
  if (!host) return std::nullopt;
  const auto after = rest.substr(split + kPlugin.size());
  std::size_t digits = 0;
  while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9') ++digits;
  const auto plugin = parse_u32(after.substr(0, digits));
  if (!plugin) return std::nullopt;
  return ie::RestartRequired{std::string(text), plugin_id_from_error_text(text), plugin, host};
}

}  // namespace

std::string_view install_error_code(const InstallError& error) {
  static constexpr std::array<std::string_view, std::variant_size_v<InstallError>> kCodes{
      "network",     "http",    "disk",
      "install",     "signature", "cancelled",
      "unsupported", "unknown", "permission-approval-required",
      "app-update-required", "abi-mismatch", "platform-mismatch",
      "restart-required"};
  // index() picks the entry, so kCodes must list one code for each alternative, in the variant's
  // order.
  return kCodes[error.index()];
}

nlohmann::ordered_json to_json_value(const InstallError& error) {
  // ordered_json keeps insertion order, so "code" comes first and the fields follow in the order
  // they are set below.
  Json out{{"code", std::string(install_error_code(error))}};
  std::visit(Overloaded{
                 [&](const ie::Http& e) {
                   out["status"] = e.status;
                   out["message"] = e.message;
                 },
                 [&](const ie::Cancelled&) {},
                 [&](const ie::PermissionApprovalRequired& e) { out["new_permissions"] = e.new_permissions; },
                 [&](const ie::AppUpdateRequired& e) {
                   out["message"] = e.message;
                   out["plugin_id"] = e.plugin_id;
                   out["required_app_version"] = e.required_app_version;
                   out["running_app_version"] = e.running_app_version;
                 },
                 [&](const ie::AbiMismatch& e) {
                   out["message"] = e.message;
                   out["plugin_id"] = e.plugin_id;
                   out["plugin_api_version"] = optional_json(e.plugin_api_version);
                   out["host_plugin_api_version"] = e.host_plugin_api_version;
                 },
                 [&](const ie::PlatformMismatch& e) {
                   out["message"] = e.message;
                   out["plugin_platform"] = e.plugin_platform;
                   out["host_platform"] = e.host_platform;
                 },
                 [&](const ie::RestartRequired& e) {
                   out["message"] = e.message;
                   out["plugin_id"] = optional_json(e.plugin_id);
                   out["plugin_api_version"] = optional_json(e.plugin_api_version);
                   out["host_plugin_api_version"] = optional_json(e.host_plugin_api_version);
                 },
                 [&](const auto& e) { out["message"] = e.message; },
             },
             error);
  return out;
}

std::string display_text(const InstallError& error) {
  return std::visit(Overloaded{
                        [](const ie::Network& e) { return fmt::format("network: {}", e.message); },
                        [](const ie::Http& e) { return fmt::format("http {}: {}", e.status, e.message); },
                        [](const ie::Disk& e) { return fmt::format("disk: {}", e.message); },
                        [](const ie::Install& e) { return fmt::format("install: {}", e.message); },
                        [](const ie::Signature& e) { return fmt::format("signature: {}", e.message); },
                        [](const ie::Cancelled&) { return std::string("cancelled"); },
                        [](const ie::Unsupported& e) { return fmt::format("unsupported: {}", e.message); },
                        [](const ie::Unknown& e) { return fmt::format("unknown: {}", e.message); },
                        [](const ie::PermissionApprovalRequired& e) {
                          std::string list = "[";
                          for (std::size_t i = 0; i < e.new_permissions.size(); ++i) {
                            if (i > 0) list += ", ";
                            // Each permission is JSON-encoded, so quotes and control characters
                            // inside a name come out escaped.
                            list += Json(e.new_permissions[i]).dump();
                          }
                          return fmt::format("permission approval required: {}]", list);
                        },
                        [](const ie::AppUpdateRequired& e) { return fmt::format("app update required: {}", e.message); },
                        [](const ie::AbiMismatch& e) { return fmt::format("abi mismatch: {}", e.message); },
                        [](const ie::PlatformMismatch& e) { return fmt::format("platform mismatch: {}", e.message); },
                        [](const ie::RestartRequired& e) { return fmt::format("restart required: {}", e.message); },
                    },
                    error);
}

std::string install_error_to_text(InstallError error) {
  try {
    std::string text;
    text.reserve(128);
    text = to_json_value(error).dump();
    return text;
  } catch (const nlohmann::json::exception&) {  // a message that is not UTF-8
    return display_text(error);
  }
}

// Example: {"code":"blocked","reason":"pending-restart","pluginId":"x"} gives restart-required
// with plugin id "x". A non-string reason counts as absent; the message must then contain
// "requires a restart". Any other string reason refuses the text.
std::optional<InstallError> restart_required_from_blocked_error(std::string_view text) {
  const auto object = json_object(text);
  if (!object) return std::nullopt;
  const auto code = object->find("code");
  if (code == object->end() || !code->is_string() || code->get<std::string>() != "blocked") return std::nullopt;
  std::optional<std::string> message;
  if (auto m = object->find("message"); m != object->end() && m->is_string()) message = m->get<std::string>();
  if (auto reason = object->find("reason"); reason != object->end() && reason->is_string()) {
    if (reason->get<std::string>() != "pending-restart") return std::nullopt;
  } else if (!message || message->find("requires a restart") == std::string::npos) {
    return std::nullopt;
  }
  std::optional<std::string> plugin_id;
  // An empty or missing pluginId falls back to looking for an id in the message.
  if (auto id = object->find("pluginId"); id != object->end() && id->is_string() && !id->get<std::string>().empty()) {
    plugin_id = id->get<std::string>();
  } else if (message) {
    plugin_id = plugin_id_from_error_text(*message);
  }
  // With no message, the trimmed whole text becomes the message. This form carries no API
  // versions.
  return ie::RestartRequired{message.value_or(std::string(trim(text))), std::move(plugin_id), std::nullopt,
                             std::nullopt};
}

bool is_coded_error_json(std::string_view text) {
  const auto object = json_object(text);
  if (!object) return false;
  const auto code = object->find("code");
  return code != object->end() && code->is_string() && !code->get<std::string>().empty();
}

// The API-mismatch check runs first, so its text keeps its version numbers even when it also
// mentions a restart.
InstallError classify_load_error_text(std::string_view text) {
  if (auto mismatch = api_mismatch(text)) return std::move(*mismatch);
  const auto lower = lower_for_phrases(text);
  // Matching ignores case, so "Restart Required" matches. Each phrase may appear anywhere,
  // including inside a longer word.
  for (std::string_view phrase : {"parked", "restart required", "restart the app"}) {
    if (lower.find(phrase) != std::string::npos)
      return ie::RestartRequired{std::string(text), plugin_id_from_error_text(text), std::nullopt, std::nullopt};
  }
  return ie::Install{std::string(text)};
}

// The pairs are tried in order; for each, only the first occurrence of the prefix is looked at.
// The first candidate that is non-empty and has no space wins. Example: for "Plugin 'foo' is
// quarantined", the earlier "Plugin '" suffixes are not found, and "' is quarantined" yields
// "foo".
std::optional<std::string> plugin_id_from_error_text(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPairs{{
      {"load_plugin_from_library failed for '", "':"},
      {"Plugin '", "' library"},
      {"Plugin '", "' \xE2\x80\x94"},
      {"Plugin '", "' requires a restart"},
      {"Plugin '", "' is quarantined"},
      {"Failed to install '", "'"},
  }};
  for (const auto& [prefix, suffix] : kPairs) {
    const auto start = text.find(prefix);
    if (start == std::string_view::npos) continue;
    const auto rest = text.substr(start + prefix.size());
    const auto end = rest.find(suffix);
    if (end == std::string_view::npos) continue;
    const auto candidate = rest.substr(0, end);
    if (!candidate.empty() && candidate.find(' ') == std::string_view::npos) return std::string(candidate);
  }
  return std::nullopt;
}

InstallError install_error_from_load_error(std::string_view text) {
  if (auto blocked = restart_required_from_blocked_error(text)) return std::move(*blocked);
  // A coded JSON text other than blocked is kept whole as an unknown message, not classified
  // further.
  if (is_coded_error_json(text)) return ie::Unknown{std::string(text)};
  return classify_load_error_text(text);
}

std::string load_error_to_install_text(std::string_view text) {
  if (auto blocked = restart_required_from_blocked_error(text)) return install_error_to_text(std::move(*blocked));
  // A coded JSON text is returned verbatim as the reply, without re-encoding.
  if (is_coded_error_json(text)) return std::string(text);
  return install_error_to_text(classify_load_error_text(text));
}

}  // namespace zelk::plugin_install

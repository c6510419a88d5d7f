/*
 * Reads and writes the small appearance JSON document, maps a palette id and theme to an "H S% L%"
 * text and converts that text to 8-bit RGB for the main window's first background. The HSL parser
 * splits on Unicode whitespace and reads numbers leniently, so malformed input gives zeros or the
 * fallback and never an error. Web view calls are run on the main thread by run_webview_callback,
 * while the calling thread blocks on a one-shot channel with a timeout.
 */
#include "appearance/appearance.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk/core/json/parser.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/core/oneshot.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::host {
namespace {

using nlohmann::ordered_json;

// One palette: its id and the HSL texts of its dark and light backgrounds.
struct Palette {
  std::string_view id, dark, light;
};

constexpr std::array<Palette, 13> kPalettes{{
    {"midnight-cinema", "230 30% 8%", "230 20% 98%"},
    {"slate-noir", "215 15% 8%", "215 10% 98%"},
    {"ocean-depths", "190 25% 8%", "190 15% 98%"},
    {"rose-twilight", "350 25% 8%", "350 15% 98%"},
    {"monochrome-classic", "0 0% 8%", "0 0% 98%"},
    {"blue-theater", "220 30% 8%", "220 20% 98%"},
    {"neon-future", "270 50% 8%", "260 30% 98%"},
    {"sunset-glow", "25 50% 8%", "35 30% 98%"},
    {"forest-vista", "120 25% 8%", "120 15% 98%"},
    {"candy-pop", "320 35% 8%", "320 25% 98%"},
    {"sepia-vintage", "35 30% 8%", "35 20% 98%"},
    {"arctic-frost", "200 35% 8%", "200 25% 98%"},
    {"desert-dune", "30 30% 8%", "30 20% 98%"},
}};
// Together with the dark fallback, this equals the neon-future row, so an unknown scheme paints
// like neon-future.
constexpr std::string_view kFallbackLight = "260 30% 98%";

core::Logger builder_log() { return core::logger(core::target("app_builder")); }

// The code point starting at `i` and its length in bytes; a stray byte is itself.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // A continuation byte is missing when it lies past the end or lacks the 10xxxxxx pattern.
  auto cont = [&](std::size_t k) -> std::optional<unsigned> {
    if (i + k >= s.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    return b & 0x3Fu;
  };
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    if (auto c1 = cont(1)) return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | *c1), 2};
  } else if ((b0 & 0xF0) == 0xE0) {
    auto c1 = cont(1), c2 = cont(2);
    if (c1 && c2) return {static_cast<char32_t>(((b0 & 0x0Fu) << 12) | (*c1 << 6) | *c2), 3};
  } else if ((b0 & 0xF8) == 0xF0) {
    auto c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 && c2 && c3) return {static_cast<char32_t>(((b0 & 0x07u) << 18) | (*c1 << 12) | (*c2 << 6) | *c3), 4};
  }
  // A bad lead byte, including a stray continuation byte, or a short sequence gives U+FFFD with
  // length 1, so the scan moves on by one byte.
  return {0xFFFD, 1};
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Pieces are runs of non-space code points, so leading, trailing or repeated spaces give no empty
// pieces: " 270  50% 8%" gives three pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_utf8(text, i);
    if (is_unicode_space(cp)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// A decimal number as a float parser that takes "1", "+1.5", ".5", "1e3", "inf" and "NaN"
// would; anything else is none.
std::optional<double> parse_decimal(std::string_view text) {
  // from_chars rejects a leading plus, so one is removed here, and "++1" is refused. A "(" is
  // refused so from_chars's "nan(...)" form is not accepted.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+') || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Any trailing text, such as "8%", makes the number invalid; this is why strip_percent runs
  // before the saturation and lightness are parsed.
  if (end != text.data() + text.size()) return std::nullopt;
  // Too large reads as infinity and too small as zero, which strtod gives.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

double number_or_zero(std::string_view text) { return parse_decimal(text).value_or(0.0); }

// Every trailing percent sign goes: "50%%" becomes "50". The hue is not stripped, so "270%" reads
// as 0.
std::string_view strip_percent(std::string_view text) {
  while (text.ends_with('%')) text.remove_suffix(1);
  return text;
}

// Scales a 0..1 value to 0..255, clamping and mapping NaN to 0: 0.5 gives 127.5, which rounds to
// 128.
std::uint8_t channel(double value) {
  const double scaled = std::round(value * 255.0);  // half away from zero
  if (std::isnan(scaled)) return 0;
  if (scaled <= 0) return 0;
  if (scaled >= 255) return 255;
  return static_cast<std::uint8_t>(scaled);
}

// The standard HSL channel helper. t is shifted by one period at most, which covers the ±1/3
// offsets for hues in [0,1].
double hue_to_rgb(double p, double q, double t) {
  if (t < 0) t += 1.0;
  if (t > 1) t -= 1.0;
  if (t < 1.0 / 6.0) return p + (q - p) * 6.0 * t;
  if (t < 1.0 / 2.0) return q;
  if (t < 2.0 / 3.0) return p + (q - p) * (2.0 / 3.0 - t) * 6.0;
  return p;
}

// A member that is missing or is not a string gives none.
std::optional<std::string> member_text(const ordered_json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Each failure (no file, read error, bad JSON, not an object) returns the defaults; a member that
// is missing or not a string keeps its default while the other one is still read.
AppearanceSettings read_appearance_settings(const std::filesystem::path& data_dir) {
  AppearanceSettings settings;
  std::ifstream in(data_dir / kAppearanceSettingsFile, std::ios::binary);
  if (!in) return settings;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading up to the end sets only eofbit, so bad() alone marks a real read error.
  if (in.bad()) return settings;
  // The strict parser's nesting limit keeps a deeply nested file from ending every start.
  auto doc = core::json::parse_ordered(text);
  if (!doc || !doc->is_object()) return settings;
  if (auto scheme = member_text(*doc, "colorScheme")) settings.color_scheme = std::move(*scheme);
  if (auto theme = member_text(*doc, "theme")) settings.theme = std::move(*theme);
  return settings;
}

// Ids match exactly and case-sensitively; any theme other than "light", such as "Light", picks the
// dark column.
std::string_view theme_background_text(std::string_view color_scheme, std::string_view theme) {
  const bool light = theme == "light";
  for (const auto& palette : kPalettes)
    if (palette.id == color_scheme) return light ? palette.light : palette.dark;
  return light ? kFallbackLight : kFallbackDarkBackground;
}

Rgb theme_background_hsl(std::string_view color_scheme, std::string_view theme) {
  return parse_hsl_color(theme_background_text(color_scheme, theme));
}

Rgb parse_hsl_color(std::string_view text) {
  const auto pieces = split_unicode_whitespace(text);
  // The fallback text has three pieces, so this recursion ends after one step.
  if (pieces.size() != 3) return parse_hsl_color(kFallbackDarkBackground);
  const double h = number_or_zero(pieces[0]) / 360.0;
  const double s = number_or_zero(strip_percent(pieces[1])) / 100.0;
  const double l = number_or_zero(strip_percent(pieces[2])) / 100.0;
  // Only a saturation of exactly zero takes the grey path.
  if (s == 0) return Rgb{channel(l), channel(l), channel(l)};
  const double q = l < 0.5 ? l * (1.0 + s) : l + s - l * s;
  const double p = 2.0 * l - q;
  return Rgb{channel(hue_to_rgb(p, q, h + 1.0 / 3.0)), channel(hue_to_rgb(p, q, h)),
             channel(hue_to_rgb(p, q, h - 1.0 / 3.0))};
}

std::string appearance_settings_text(std::string_view theme, std::string_view color_scheme) {
  ordered_json doc = ordered_json::object();
  doc["theme"] = std::string(theme);
  doc["colorScheme"] = std::string(color_scheme);
  // With ordered_json the keys keep insertion order, theme then colorScheme; invalid UTF-8 is
  // replaced instead of throwing.
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> save_appearance_settings(const shell::AppHandle& app, std::string_view theme,
                                                          std::string_view color_scheme) {
  auto dir = app.paths().app_data_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to get app data dir: {}", dir.error()));
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create app data dir: {}", ec.message()));
  // Written in place: the document is tiny and a torn one reads as the defaults.
  std::ofstream out(*dir / kAppearanceSettingsFile, std::ios::binary | std::ios::trunc);
  const auto text = appearance_settings_text(theme, color_scheme);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the stream, so a failed flush also shows up in the check below.
  if (out) out.close();
  if (!out) {
    // The reason text is whatever errno holds once the stream has failed.
    const auto reason = std::error_code(errno, std::generic_category()).message();
    return std::unexpected(fmt::format("Failed to write appearance settings: {}", reason));
  }
  return {};
}

void apply_initial_background(const shell::AppHandle& app) {
  app.assert_main_thread("apply_initial_background");
  auto& windows = app.windows();
  if (!windows.exists("main")) return;
  Rgb color = parse_hsl_color(kFallbackDarkBackground);
  // Without an app data directory the dark fallback stays.
  if (auto dir = app.paths().app_data_dir()) {
    const auto saved = read_appearance_settings(*dir);
    color = theme_background_hsl(saved.color_scheme, saved.theme);
  }
  // The window gets its colour first, and the web view only when that succeeded; note the web view
  // colour puts alpha first.
  auto applied = windows.set_background_color("main", shell::Rgba{color.r, color.g, color.b, 255});
  if (applied) applied = windows.set_webview_background("main", shell::WebViewColor{255, color.r, color.g, color.b});
  if (!applied) builder_log()->warn("🎨 Failed to set initial Windows window background: {}", applied.error());
}

void disable_window_transitions(const shell::AppHandle& app) {
  if (!app.windows().exists("main")) return;
  // Transitions are a Win32 window attribute; no window here has such a handle.
  core::logger(core::target("windows_fullscreen"))->debug("🖥️ windows_fullscreen: no window handle yet, skipping");
}

namespace {

// The web view engines this host knows how to drive.
bool expected_engine(std::string_view engine) { return engine == "in-memory" || engine == "webkitgtk"; }

// Blocks the calling thread until the main thread runs the body, so it refuses on the main thread,
// which would never get to run it.
template <class T>
std::expected<T, std::string> run_webview_callback(const shell::AppHandle& app, WebViewCallbackTimings timings,
                                                   std::function<std::expected<T, std::string>(shell::NativeWebView&)> body) {
  if (!app.windows().exists("main")) return std::unexpected(std::string("main webview window not found"));
  if (app.is_main_thread())
    return std::unexpected(std::string("webview callbacks cannot be awaited on the main thread"));
  auto [reply, answer] = core::make_oneshot<std::expected<T, std::string>>();
  // The sender lives in a shared pointer so the callback can be copied; once the local copy is
  // reset, a callback that is dropped unrun makes the receive end with "dropped" instead of
  // waiting out the full timeout.
  auto sender = std::make_shared<core::OneShotSender<std::expected<T, std::string>>>(std::move(reply));
  auto handed = app.with_webview("main", [sender, body = std::move(body)](shell::NativeWebView& view) {
    // An unknown engine gets an error reply without running the body.
    if (!expected_engine(view.engine())) {
      sender->send(std::unexpected(fmt::format("webview runtime is not the expected one: {}", view.engine())));
      return;
    }
    sender->send(body(view));
  });
  if (!handed) return std::unexpected(fmt::format("failed to hand the webview callback to the main thread: {}", handed.error()));
  sender.reset();  // the callback's copy is now the only sender
  // Waits at most timings.answer, 2 seconds by default.
  auto got = answer.receive_blocking(timings.answer);
  if (got) return std::move(*got);
  if (got.error() == core::OneShotError::timed_out)
    return std::unexpected(fmt::format("webview callback timed out after {}ms", timings.answer.count()));
  return std::unexpected(std::string("webview callback dropped without an answer"));
}

}  // namespace

std::expected<void, std::string> set_webview_background_alpha(const shell::AppHandle& app, shell::WebViewColor color,
                                                              WebViewCallbackTimings timings) {
  auto done = run_webview_callback<std::monostate>(
      app, timings, [color](shell::NativeWebView& view) -> std::expected<std::monostate, std::string> {
        if (auto set = view.set_default_background_color(color); !set)
          return std::unexpected(fmt::format("SetDefaultBackgroundColor: {}", set.error()));
        return std::monostate{};
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<bool, std::string> probe_webview_transparency(const shell::AppHandle& app, WebViewCallbackTimings timings) {
  // True only when the read-back alpha is exactly 0.
  return run_webview_callback<bool>(app, timings, [](shell::NativeWebView& view) -> std::expected<bool, std::string> {
    auto color = view.default_background_color();
    if (!color) return std::unexpected(fmt::format("DefaultBackgroundColor readback: {}", color.error()));
    return color->a == 0;
  });
}

}  // namespace zelk::host

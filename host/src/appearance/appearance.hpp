#pragma once
// Window appearance: the saved palette and theme (`appearance-settings.json` in the app data
// directory), the palette table's background colours, and the web view's default background.
//
// The interface paints its own pages; the host only gives the main window the saved palette's
// background before the window is first shown, and stores the choice when the interface saves
// it. Reading never fails: every problem gives the defaults "neon-future" / "dark".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/invoke.hpp"
#include "zelk/shell/window.hpp"

namespace zelk::host {

inline constexpr std::string_view kAppearanceSettingsFile = "appearance-settings.json";
inline constexpr std::string_view kDefaultColorScheme = "neon-future";
inline constexpr std::string_view kDefaultTheme = "dark";
// The background used when the data directory is unknown (neon-future, dark).
inline constexpr std::string_view kFallbackDarkBackground = "270 50% 8%";

struct AppearanceSettings {
  std::string color_scheme{kDefaultColorScheme};
  std::string theme{kDefaultTheme};
  friend bool operator==(const AppearanceSettings&, const AppearanceSettings&) = default;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Any thread; never fail.
[[nodiscard]] AppearanceSettings read_appearance_settings(const std::filesystem::path& data_dir);
// The palette table's "H S% L%" text for the scheme and theme ("light" exactly selects the
// light column), or the fallback of that theme for an unknown scheme.
[[nodiscard]] std::string_view theme_background_text(std::string_view color_scheme, std::string_view theme);
[[nodiscard]] Rgb theme_background_hsl(std::string_view color_scheme, std::string_view theme);
// "H S% L%" (hue in degrees, saturation and lightness in percent) to 8-bit RGB. Unparsable
// numbers read as 0; a text that is not three pieces reads as the fallback dark background.
[[nodiscard]] Rgb parse_hsl_color(std::string_view text);

// The compact document `save_appearance_settings` writes: {"theme":...,"colorScheme":...}.
[[nodiscard]] std::string appearance_settings_text(std::string_view theme, std::string_view color_scheme);
// Body of `save_appearance_settings`; the error is the command's reply text. Any thread.
[[nodiscard]] std::expected<void, std::string> save_appearance_settings(const shell::AppHandle& app,
                                                                       std::string_view theme,
                                                                       std::string_view color_scheme);

// The set-up step's first background of "main": the saved palette's colour (or the fallback
// when the data directory is unknown), on the window and then on its web view, fully opaque.
// Main thread; failures are logged.
void apply_initial_background(const shell::AppHandle& app);

// Main thread, from set-up. Window transition animations are a Windows window-manager setting;
// here it only logs at debug level (nothing when there is no "main").
void disable_window_transitions(const shell::AppHandle& app);

struct WebViewCallbackTimings {
  std::chrono::milliseconds answer = std::chrono::seconds(2);
};

// Sets the default background of the web view of "main" on the main thread and waits for the
// answer. Any thread except the main thread (which must be free to run the callback).
[[nodiscard]] std::expected<void, std::string> set_webview_background_alpha(const shell::AppHandle& app,
                                                                           shell::WebViewColor color,
                                                                           WebViewCallbackTimings timings = {});
// Whether the web view of "main" has a fully transparent default background. Same threads.
[[nodiscard]] std::expected<bool, std::string> probe_webview_transparency(const shell::AppHandle& app,
                                                                         WebViewCallbackTimings timings = {});

}  // namespace zelk::host

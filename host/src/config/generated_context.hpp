#pragma once
// The application context: the shell's whole configuration, fixed when the program is built and
// assembled once at start-up from constants (nothing is read from a file or the environment).
// `build_app` makes it on a thread with an 8 MiB stack and hands it to the shell; from then on
// it is read-only.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "zelk/core/semver.hpp"
#include "zelk/shell/acl.hpp"
#include "zelk/shell/authority.hpp"
#include "zelk/shell/window.hpp"

namespace zelk::host {

enum class TitleBarStyle { Visible, Transparent, Overlay };
// Case-insensitive; any name but "transparent" or "overlay" is the standard bar.
[[nodiscard]] TitleBarStyle title_bar_style_from(std::string_view name);

// The settings of the one window that mean something to this shell; everything else is left
// to the shell's behaviour (system placement, no size limits, the system theme).
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // inside the stored interface files
  bool create = true;
  std::string title;
  double width = 800.0;
  double height = 600.0;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool drag_drop_enabled = true, resizable = true, maximizable = true, minimizable = true, closable = true,
       focus = true, focusable = true, visible = true, decorations = true, shadow = true;
  bool center = false, fullscreen = false, transparent = false, maximized = false, always_on_bottom = false,
       always_on_top = false, visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false,
       incognito = false, zoom_hotkeys_enabled = false, javascript_disabled = false;
  std::optional<double> x{}, y{}, min_width{}, min_height{}, max_width{}, max_height{};
  std::optional<std::string> user_agent{};
  std::optional<bool> devtools{};

  // The shell window it opens as. Hidden at first: set-up paints the saved theme's
  // background and then shows it.
  [[nodiscard]] shell::WindowOptions window_options() const;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::vector<std::string> capabilities;  // references by identifier; none inline
  std::optional<std::string> content_security_policy;
  bool with_global_page_object = false;
  std::string frontend_dist;  // build time only
  boost::urls::url dev_url;   // development builds only
  std::vector<std::string> bundle_icons;
  std::map<std::string, nlohmann::ordered_json> plugins;  // plugin name to its settings
};

struct PackageInfo {
  std::string name;
  core::Version version;
  std::string authors;
  std::string description;
  std::string short_name;
};

inline constexpr std::uint32_t kIconSide = 32;

struct Context {
  AppConfiguration config;
  // 32 x 32 RGBA, borrowed from constant data; for any window without an icon of its own.
  std::span<const std::uint8_t, kIconSide * kIconSide * 4> default_window_icon;
  PackageInfo package_info;
  // Builds the two permission tables; the shell runs it once, on its own thread.
  shell::AuthorityBuilder runtime_authority;
  // The core page interface first, then the shell plugins' ones; constant texts.
  std::vector<std::string_view> global_scripts;
};

// Always a complete record; a constant that fails to parse is a programming error and throws.
[[nodiscard]] Context build_generated_context();

// Runs `build` on a thread with an 8 MiB stack and waits for it. A build that throws ends the
// process with status 101 after one line on standard error; no thread aborts start-up with the
// fatal error "unable to create thread with 8MiB stack". Calling thread only.
[[nodiscard]] Context create_context_on_large_stack(const std::function<Context()>& build = build_generated_context);

// The permission tables, generated from config/capabilities when the program is built. Each
// call builds a new table from constants; any thread.
[[nodiscard]] shell::acl::AclManifests build_acl_manifests();
[[nodiscard]] shell::acl::AccessTable build_resolved_capability();
// Both, as the shell's authority builder takes them.
[[nodiscard]] shell::AuthorityTables build_runtime_authority();

// The pages this build treats as its own: the asset protocol, and the development server in
// development and test builds.
[[nodiscard]] shell::LocalOrigins local_origins(const Context& context);

}  // namespace zelk::host

/*
 * Assembles the shell's application context from compiled-in constants: product identity, one main
 * window, plugin settings, the page scripts and an icon drawn in code. build_generated_context
 * parses the version and development URL and throws if either fails. create_context_on_large_stack
 * runs a builder on an 8 MiB thread, joins it, and ends the process if the build threw. The
 * permission tables are only referenced here through build_runtime_authority, which the shell
 * calls later.
 */
#include "config/generated_context.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "panic/panic_hook.hpp"
#include "zelk/os/threads.hpp"

namespace zelk::host {
namespace {

// 8 * 1024 * 1024 = 8,388,608 bytes for the thread that builds the context.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

constexpr std::string_view kProductName = "Zelk";
constexpr std::string_view kVersion = "1.5.3";
constexpr std::string_view kIdentifier = "zelk.qorvi";
constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";
constexpr std::string_view kUpdaterEndpoint = "https://updates.zelk.app/check/latest.json";
// A minisign public-key file (its untrusted comment names the key id), base64 as a whole.
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTMyQTNDNzQ5NUE2Q0ExOApSV1FZeXFhVmREd3FVNTgwdFJiN0hMTWNYVTRxWWwz"
    "NHlrMVJJVkZoWUNHUW5RT0FCUVl2Q01UeQo=";
// Placed under the "$comment" key of the updater plugin's settings in build_generated_context.
constexpr std::string_view kUpdaterNote =
    "This updater block matters only in the flavor-standalone build, the one flavour that registers the updater plugin. "
    "The flavours flavor-store, flavor-mobile and flavor-dev inherit the same block without using it, and the store "
    "flavour's own configuration switches off the production of signed update files. The updater ignores this note, "
    "so keep endpoint and key in step with the signer.";

// The page interfaces: the core defines the global object, each plugin script adds its part only
// when the core's object is there.
constexpr std::string_view kCoreScript =
    "(function(){if(window.__ZELK__||!window.__ZELK_IPC__)return;const ipc=window.__ZELK_IPC__;"
    "Object.defineProperty(window,'__ZELK__',{value:Object.freeze({core:{invoke:(cmd,args)=>ipc.invoke(cmd,args||{}),"
    "listen:(event,handler)=>ipc.listen(event,handler)}})});})();";
// Each script returns at once when window.__ZELK__ is missing, so it must run after kCoreScript;
// build_generated_context puts the core script first.
constexpr std::string_view kPluginScript[] = {
    "(function(){const z=window.__ZELK__;if(!z)return;z.deepLink={getCurrent:()=>z.core.invoke("
    "'plugin:deep-link|get_current')};})();",
    "(function(){const z=window.__ZELK__;if(!z)return;z.dialog={open:(o)=>z.core.invoke('plugin:dialog|open',{options:o}),"
    "save:(o)=>z.core.invoke('plugin:dialog|save',{options:o}),message:(m,o)=>z.core.invoke('plugin:dialog|message',"
    "Object.assign({message:m},o))};})();",
    "(function(){const z=window.__ZELK__;if(!z)return;z.globalShortcut={register:(s)=>z.core.invoke("
    "'plugin:global-shortcut|register',{shortcuts:[].concat(s)})};})();",
    "(function(){const z=window.__ZELK__;if(!z)return;z.http={fetch:(o)=>z.core.invoke('plugin:http|fetch',"
    "{clientConfig:o})};})();",
    "(function(){const z=window.__ZELK__;if(!z)return;z.log={log:(level,message)=>z.core.invoke('plugin:log|log',"
    "{level,message})};})();",
    "(function(){const z=window.__ZELK__;if(!z)return;z.opener={openUrl:(url,w)=>z.core.invoke('plugin:opener|open_url',"
    "{url,with:w}),openPath:(path,w)=>z.core.invoke('plugin:opener|open_path',{path,with:w})};})();",
    "(function(){const z=window.__ZELK__;if(!z)return;z.process={restart:()=>z.core.invoke('plugin:process|restart')};"
    "})();",
    "(function(){const z=window.__ZELK__;if(!z)return;z.store={load:(path,o)=>z.core.invoke('plugin:store|load',"
    "Object.assign({path},o))};})();",
    "(function(){const z=window.__ZELK__;if(!z)return;z.updater={check:()=>z.core.invoke('plugin:updater|check')};})();",
};

// A violet disc on transparent ground.
constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> make_icon() {
  // Zero-initialised, so every pixel outside the disc stays fully transparent with alpha 0.
  std::array<std::uint8_t, kIconSide * kIconSide * 4> px{};
  for (std::uint32_t y = 0; y < kIconSide; ++y) {
    for (std::uint32_t x = 0; x < kIconSide; ++x) {
      // Doubled coordinates put the centre between pixels at 15.5: x = 0 gives dx = -31 and x = 31
      // gives 31. The test dx² + dy² ≤ 900 is then a circle of radius 15 pixels.
      const int dx = static_cast<int>(x) * 2 - 31, dy = static_cast<int>(y) * 2 - 31;
      const bool inside = dx * dx + dy * dy <= 30 * 30;
      // Four bytes per pixel in row order: red, green, blue, alpha.
      auto* p = &px[(y * kIconSide + x) * 4];
      p[0] = inside ? 0x8a : 0;
      p[1] = inside ? 0x2b : 0;
      // Blue rises by one per row, from 0xc0 at y = 0 to 0xdf at y = 31, so it never overflows a
      // byte.
      p[2] = inside ? static_cast<std::uint8_t>(0xc0 + y) : 0;
      p[3] = inside ? 0xff : 0;
    }
  }
  return px;
}
// Computed at compile time. The Context's icon span points at this static array, so it stays valid
// for the life of the program.
constexpr auto kIcon = make_icon();

WindowConfig main_window() {
  WindowConfig w;
  w.title = std::string(kProductName);  // its own copy of the product name
  w.width = 1280.0;
  w.height = 720.0;
  // Resolves to TitleBarStyle::Transparent through the case-insensitive lookup.
  w.title_bar_style = title_bar_style_from("Transparent");
  return w;
}

}  // namespace

TitleBarStyle title_bar_style_from(std::string_view name) {
  std::string lower(name);
  // "OVERLAY" and "Overlay" both lower to "overlay"; the unsigned char parameter keeps tolower
  // from seeing a negative value.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "transparent") return TitleBarStyle::Transparent;
  if (lower == "overlay") return TitleBarStyle::Overlay;
  return TitleBarStyle::Visible;
}

shell::WindowOptions WindowConfig::window_options() const {
  shell::WindowOptions o;
  o.label = label;
  o.title = title;
  o.visible = false;
  // The double sizes are truncated to whole pixels, so 1280.0 × 720.0 becomes 1280 × 720.
  o.inner_size = shell::PhysicalSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  return o;
}

Context build_generated_context() {
  auto version = core::parse_version(kVersion, core::VersionPrefix::None);
  // Both parses check constants, so a failure is a logic_error, which
  // create_context_on_large_stack turns into exit status 101.
  if (!version) throw std::logic_error("the compiled-in version does not parse: " + version.error());
  auto dev_url = boost::urls::parse_uri(kDevUrl);
  if (!dev_url) throw std::logic_error("the compiled-in development address does not parse");

  AppConfiguration config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.windows.push_back(main_window());
  config.capabilities = {"default"};
  config.with_global_page_object = true;
  config.frontend_dist = "../dist";
  config.dev_url = boost::urls::url(*dev_url);
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  using nlohmann::ordered_json;
  // The deep-link scheme is the identifier itself. Desktop lists it under "schemes"; mobile lists
  // one entry holding a "scheme" array.
  config.plugins.emplace(
      "deep-link",
      ordered_json{{"desktop", {{"schemes", ordered_json::array({kIdentifier})}}},
                   {"mobile", ordered_json::array({ordered_json{{"scheme", ordered_json::array({kIdentifier})}}})}});
  config.plugins.emplace("updater", ordered_json{{"$comment", kUpdaterNote},
                                                 {"endpoints", ordered_json::array({kUpdaterEndpoint})},
                                                 {"pubkey", kUpdaterPubkey}});

  std::vector<std::string_view> scripts{kCoreScript};
  // The core script comes first and the plugin scripts follow in array order, which the scripts'
  // guard against a missing global object depends on.
  scripts.insert(scripts.end(), std::begin(kPluginScript), std::end(kPluginScript));

  return Context{
      .config = std::move(config),
      .default_window_icon = std::span<const std::uint8_t, kIconSide * kIconSide * 4>(kIcon),
      .package_info = PackageInfo{.name = std::string(kProductName),
                                  .version = std::move(*version),
                                  .authors = "The Zelk developers <dev@zelk.app>",
                                  .description = "Your films, series and media servers in one player",
                                  .short_name = std::string(kProductName)},
      .runtime_authority = build_runtime_authority,
      .global_scripts = std::move(scripts),
  };
}

// context is captured by reference and read only after join, so the builder's write is complete
// before it is used.
Context create_context_on_large_stack(const std::function<Context()>& build) {
  std::optional<Context> context;
  auto thread = os::spawn_named_thread(
      "zelk-context",
      [&] {
        try {
          context = build();
        } catch (...) {
          context.reset();
        }
      },
      kContextStackBytes);
  if (!thread) zelk::panic("unable to create thread with 8MiB stack");
  thread->join();
  if (!context) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    // _Exit skips destructors and atexit handlers, so the streams are flushed first to keep the
    // message from being lost.
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*context);
}

shell::AuthorityTables build_runtime_authority() {
  auto manifests = build_acl_manifests();
  auto access = build_resolved_capability();
  return shell::AuthorityTables{std::move(manifests), std::move(access)};
}

shell::LocalOrigins local_origins(const Context& context) {
  shell::LocalOrigins origins;
#ifndef NDEBUG
  // Only builds without NDEBUG list the development server; other builds return LocalOrigins with
  // dev_url left at its default.
  origins.dev_url = std::string(context.config.dev_url.buffer());
#else
  (void)context;
#endif
  return origins;
}

}  // namespace zelk::host

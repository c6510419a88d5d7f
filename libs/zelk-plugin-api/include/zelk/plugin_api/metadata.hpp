#pragma once
// The plugin metadata record: how a plugin describes itself. The plugin hands it over as JSON
// text through its library interface; the host reads it with the strict rules of the JSON kit
// (unknown keys skipped at every depth, a repeated key fails with "duplicate field `k`", a
// missing required key with "missing field `k`", each text followed by " at line L column C")
// and writes it back with the keys in declaration order, leaving out optional members that are
// none.
//
// Nested records use camelCase keys; `remote_command_proxy` keeps its snake_case key in
// metadata text (a `remoteCommandProxy` key there is skipped as unknown).
//
// Plain values; the readers are built once and may be used from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/core/json/reader.hpp"

namespace zelk::plugin_api {

// Each flag defaults to false; all four are always written.
struct PluginCapabilities {
  bool provides_downloads = false;
  bool provides_streaming = false;
  bool provides_search = false;
  bool provides_casting = false;
  bool operator==(const PluginCapabilities&) const = default;
};

struct PluginI18nConfig {
  std::string namespace_;  // key "namespace"
  std::optional<std::string> translations_path;
  bool operator==(const PluginI18nConfig&) const = default;
};

struct RemoteCommandProxyDeclaration {
  bool enabled = false;
  std::vector<std::string> local_commands;  // left out when empty
  bool operator==(const RemoteCommandProxyDeclaration&) const = default;
};

struct ComponentSlotDeclaration {
  std::string id;
  std::string slot;
  std::string export_name;
  std::optional<std::int32_t> priority;
  bool operator==(const ComponentSlotDeclaration&) const = default;
};

struct RouteDeclaration {
  std::string id;
  std::string path;
  std::string export_name;
  std::optional<bool> exact;
  std::optional<std::string> layout;
  bool operator==(const RouteDeclaration&) const = default;
};

struct NavigationDeclaration {
  std::string id;
  std::string label;
  std::optional<std::string> label_key;
  std::string path;
  std::optional<std::string> icon;
  std::optional<std::string> position;
  std::optional<std::int32_t> priority;
  std::optional<std::vector<NavigationDeclaration>> children;
  bool operator==(const NavigationDeclaration&) const = default;
};

struct SettingsDeclaration {
  std::string mode;
  std::optional<std::string> export_name;
  std::optional<nlohmann::ordered_json> schema;  // any JSON value, kept verbatim; null reads as none
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> slug;
  bool operator==(const SettingsDeclaration&) const = default;
};

struct FileHandlerDeclaration {
  std::vector<std::string> extensions;
  std::string description;
  std::string command;
  std::optional<std::string> icon;
  bool operator==(const FileHandlerDeclaration&) const = default;
};

// Absent and empty lists differ: an absent member is left out on writing, an empty one is `[]`.
struct PluginExtensions {
  std::optional<std::vector<ComponentSlotDeclaration>> component_slots;
  std::optional<std::vector<RouteDeclaration>> routes;
  std::optional<std::vector<NavigationDeclaration>> navigation;
  std::optional<SettingsDeclaration> settings;  // one record, not a list
  std::optional<std::vector<FileHandlerDeclaration>> file_handlers;
  bool operator==(const PluginExtensions&) const = default;
};

struct PluginMetadata {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  PluginCapabilities capabilities;
  std::optional<PluginI18nConfig> i18n;
  std::optional<PluginExtensions> extensions;
  std::optional<RemoteCommandProxyDeclaration> remote_command_proxy;
  std::vector<std::string> platforms;
  bool operator==(const PluginMetadata&) const = default;
};

// Readers found by `core::json::reader_of<T>()`.
const core::json::Reader<PluginCapabilities>& zelk_json_reader(std::type_identity<PluginCapabilities>);
const core::json::Reader<PluginI18nConfig>& zelk_json_reader(std::type_identity<PluginI18nConfig>);
const core::json::Reader<RemoteCommandProxyDeclaration>& zelk_json_reader(
    std::type_identity<RemoteCommandProxyDeclaration>);
const core::json::Reader<ComponentSlotDeclaration>& zelk_json_reader(std::type_identity<ComponentSlotDeclaration>);
const core::json::Reader<RouteDeclaration>& zelk_json_reader(std::type_identity<RouteDeclaration>);
const core::json::Reader<NavigationDeclaration>& zelk_json_reader(std::type_identity<NavigationDeclaration>);
const core::json::Reader<SettingsDeclaration>& zelk_json_reader(std::type_identity<SettingsDeclaration>);
const core::json::Reader<FileHandlerDeclaration>& zelk_json_reader(std::type_identity<FileHandlerDeclaration>);
const core::json::Reader<PluginExtensions>& zelk_json_reader(std::type_identity<PluginExtensions>);
const core::json::Reader<PluginMetadata>& zelk_json_reader(std::type_identity<PluginMetadata>);

// Metadata text -> record, or the reader's error text (with its position).
[[nodiscard]] std::expected<PluginMetadata, std::string> read_plugin_metadata(std::string_view text);

// Writing to a JSON value, keys in declaration order, optional members left out when none.
[[nodiscard]] nlohmann::ordered_json to_json_value(const PluginCapabilities& value);
[[nodiscard]] nlohmann::ordered_json to_json_value(const PluginI18nConfig& value);
[[nodiscard]] nlohmann::ordered_json to_json_value(const RemoteCommandProxyDeclaration& value);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ComponentSlotDeclaration& value);
[[nodiscard]] nlohmann::ordered_json to_json_value(const RouteDeclaration& value);
[[nodiscard]] nlohmann::ordered_json to_json_value(const NavigationDeclaration& value);
[[nodiscard]] nlohmann::ordered_json to_json_value(const SettingsDeclaration& value);
[[nodiscard]] nlohmann::ordered_json to_json_value(const FileHandlerDeclaration& value);
[[nodiscard]] nlohmann::ordered_json to_json_value(const PluginExtensions& value);
[[nodiscard]] nlohmann::ordered_json to_json_value(const PluginMetadata& value);

// The same as compact JSON text.
[[nodiscard]] std::string write_plugin_metadata(const PluginMetadata& value);

// ----- the interface's view of one loaded plugin -----

struct TypeScriptInfo {
  std::string entry;  // relative to the plugin's directory
  bool bundled = false;
  bool operator==(const TypeScriptInfo&) const = default;
};

// The native-library part of a plugin; keys `enabled` and `lib_path` exactly so.
struct NativeLibInfo {
  bool enabled = true;
  std::optional<std::string> lib_path;
  bool operator==(const NativeLibInfo&) const = default;
};

// Every member is always written, an absent one as null; the proxy goes out as
// `remoteCommandProxy` here. `platforms` is not carried.
struct PluginExtensionManifest {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> author;
  PluginCapabilities capabilities;
  std::optional<PluginI18nConfig> i18n;
  std::optional<PluginExtensions> extensions;
  std::optional<RemoteCommandProxyDeclaration> remote_command_proxy;
  std::optional<TypeScriptInfo> typescript;
  std::optional<NativeLibInfo> native_lib;
  bool operator==(const PluginExtensionManifest&) const = default;
};

inline constexpr std::string_view kTypeScriptEntry = "typescript/dist/index.mjs";

// Copies the metadata; `typescript` is set when <app data>/plugins/<id>/typescript/dist/index.mjs
// exists (not bundled), and stays none when the data directory is unknown. `nativeLib` is always
// enabled without a library path. Never fails; reads the file system once.
[[nodiscard]] PluginExtensionManifest manifest_from_metadata(
    const PluginMetadata& metadata, const std::expected<std::filesystem::path, std::string>& app_data_dir);

[[nodiscard]] nlohmann::ordered_json to_json_value(const TypeScriptInfo& value);
[[nodiscard]] nlohmann::ordered_json to_json_value(const NativeLibInfo& value);
[[nodiscard]] nlohmann::ordered_json to_json_value(const PluginExtensionManifest& value);
// Compact text of one manifest, or of a list of them (command replies).
[[nodiscard]] std::string write_manifest(const PluginExtensionManifest& value);
[[nodiscard]] std::string write_manifests(const std::vector<PluginExtensionManifest>& values);

// Debug renderings for logs: `Name { field: value, ... }` under the snake_case member names,
// optional members as `None` / `Some(...)`, texts quoted.
[[nodiscard]] std::string debug_text(const PluginCapabilities& value);
[[nodiscard]] std::string debug_text(const PluginI18nConfig& value);
[[nodiscard]] std::string debug_text(const RemoteCommandProxyDeclaration& value);
[[nodiscard]] std::string debug_text(const ComponentSlotDeclaration& value);
[[nodiscard]] std::string debug_text(const RouteDeclaration& value);
[[nodiscard]] std::string debug_text(const NavigationDeclaration& value);
[[nodiscard]] std::string debug_text(const SettingsDeclaration& value);
[[nodiscard]] std::string debug_text(const FileHandlerDeclaration& value);
[[nodiscard]] std::string debug_text(const PluginExtensions& value);
[[nodiscard]] std::string debug_text(const TypeScriptInfo& value);
[[nodiscard]] std::string debug_text(const NativeLibInfo& value);
[[nodiscard]] std::string debug_text(const PluginExtensionManifest& value);

}  // namespace zelk::plugin_api

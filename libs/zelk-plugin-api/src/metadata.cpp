/*
 * Reads plugin metadata JSON into PluginMetadata and its nested declaration records through
 * declarative readers, and writes those records back to ordered_json by hand. The metadata writers
 * leave out absent optional members, while the extension manifest writers keep every key and write
 * null instead. manifest_from_metadata copies metadata into a PluginExtensionManifest and adds
 * TypeScript entry information only when the entry file exists under the plugin's config
 * directory. The debug_text overloads render the same records as labelled field lists keyed by C++
 * member names.
 */
#include "zelk/plugin_api/metadata.hpp"

#include "zelk/core/json/debug.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/plugin_api/records.hpp"

namespace zelk::plugin_api {

namespace json = core::json;
using nlohmann::ordered_json;

// ----- readers -----
//
// `optional()` members must still be given in the array form of a record, `defaulted()` ones may
// be left off at its end; the split below follows the lengths each array form accepts.

const json::Reader<PluginCapabilities>& zelk_json_reader(std::type_identity<PluginCapabilities>) {
  // All four flags are defaulted, so any of them may be left off the end of the array form. The
  // writer below always emits all four, so written text never relies on the defaults.
  static const auto reader = json::RecordSpec<PluginCapabilities>("PluginCapabilities")
                                 .field("providesDownloads", &PluginCapabilities::provides_downloads)
                                 .defaulted()
                                 .field("providesStreaming", &PluginCapabilities::provides_streaming)
                                 .defaulted()
                                 .field("providesSearch", &PluginCapabilities::provides_search)
                                 .defaulted()
                                 .field("providesCasting", &PluginCapabilities::provides_casting)
                                 .defaulted()
                                 .build();
  return reader;
}

const json::Reader<PluginI18nConfig>& zelk_json_reader(std::type_identity<PluginI18nConfig>) {
  // namespace is required and translationsPath is optional. The writer drops translationsPath when
  // it is absent, which this reader accepts.
  static const auto reader = json::RecordSpec<PluginI18nConfig>("PluginI18nConfig")
                                 .field("namespace", &PluginI18nConfig::namespace_)
                                 .field("translationsPath", &PluginI18nConfig::translations_path)
                                 .optional()
                                 .build();
  return reader;
}

const json::Reader<RemoteCommandProxyDeclaration>& zelk_json_reader(
    std::type_identity<RemoteCommandProxyDeclaration>) {
  // Both members are defaulted, so an array form may stop after enabled or give neither member.
  static const auto reader = json::RecordSpec<RemoteCommandProxyDeclaration>("RemoteCommandProxyDeclaration")
                                 .field("enabled", &RemoteCommandProxyDeclaration::enabled)
                                 .defaulted()
                                 .field("localCommands", &RemoteCommandProxyDeclaration::local_commands)
                                 .defaulted()
                                 .build();
  return reader;
}

const json::Reader<ComponentSlotDeclaration>& zelk_json_reader(std::type_identity<ComponentSlotDeclaration>) {
  // Only priority is optional; the writer omits it when it is absent.
  static const auto reader = json::RecordSpec<ComponentSlotDeclaration>("ComponentSlotDeclaration")
                                 .field("id", &ComponentSlotDeclaration::id)
                                 .field("slot", &ComponentSlotDeclaration::slot)
                                 .field("exportName", &ComponentSlotDeclaration::export_name)
                                 .field("priority", &ComponentSlotDeclaration::priority)
                                 .optional()
                                 .build();
  return reader;
}

const json::Reader<RouteDeclaration>& zelk_json_reader(std::type_identity<RouteDeclaration>) {
  // exact is optional and layout is defaulted, so layout may be dropped from the end of the array
  // form while exact must still be given there.
  static const auto reader = json::RecordSpec<RouteDeclaration>("RouteDeclaration")
                                 .field("id", &RouteDeclaration::id)
                                 .field("path", &RouteDeclaration::path)
                                 .field("exportName", &RouteDeclaration::export_name)
                                 .field("exact", &RouteDeclaration::exact)
                                 .optional()
                                 .field("layout", &RouteDeclaration::layout)
                                 .defaulted()
                                 .build();
  return reader;
}

// children goes through json::deferred, so building this static never calls this function again
// during its own initialization, which C++ leaves undefined. Nested lists are read by looking the
// reader up when they are met.
const json::Reader<NavigationDeclaration>& zelk_json_reader(std::type_identity<NavigationDeclaration>) {
  // `children` names this same reader, looked up at each read.
  static const auto reader =
      json::RecordSpec<NavigationDeclaration>("NavigationDeclaration")
          .field("id", &NavigationDeclaration::id)
          .field("label", &NavigationDeclaration::label)
          .field("labelKey", &NavigationDeclaration::label_key)
          .optional()
          .field("path", &NavigationDeclaration::path)
          .field("icon", &NavigationDeclaration::icon)
          .defaulted()
          .field("position", &NavigationDeclaration::position)
          .defaulted()
          .field("priority", &NavigationDeclaration::priority)
          .defaulted()
          .field("children", &NavigationDeclaration::children,
                 json::optional_of(json::list_of(json::deferred<NavigationDeclaration>())))
          .defaulted()
          .build();
  return reader;
}

const json::Reader<SettingsDeclaration>& zelk_json_reader(std::type_identity<SettingsDeclaration>) {
  // Only mode is required; the other five members are optional, and the writer omits each of them
  // when it is absent.
  static const auto reader = json::RecordSpec<SettingsDeclaration>("SettingsDeclaration")
                                 .field("mode", &SettingsDeclaration::mode)
                                 .field("exportName", &SettingsDeclaration::export_name)
                                 .optional()
                                 .field("schema", &SettingsDeclaration::schema)
                                 .optional()
                                 .field("displayName", &SettingsDeclaration::display_name)
                                 .optional()
                                 .field("description", &SettingsDeclaration::description)
                                 .optional()
                                 .field("slug", &SettingsDeclaration::slug)
                                 .optional()
                                 .build();
  return reader;
}

const json::Reader<FileHandlerDeclaration>& zelk_json_reader(std::type_identity<FileHandlerDeclaration>) {
  // extensions, description and command are required; only icon is optional.
  static const auto reader = json::RecordSpec<FileHandlerDeclaration>("FileHandlerDeclaration")
                                 .field("extensions", &FileHandlerDeclaration::extensions)
                                 .field("description", &FileHandlerDeclaration::description)
                                 .field("command", &FileHandlerDeclaration::command)
                                 .field("icon", &FileHandlerDeclaration::icon)
                                 .optional()
                                 .build();
  return reader;
}

const json::Reader<PluginExtensions>& zelk_json_reader(std::type_identity<PluginExtensions>) {
  // settings is a single record, while the other four members are lists of declarations.
  static const auto reader = json::RecordSpec<PluginExtensions>("PluginExtensions")
                                 .field("componentSlots", &PluginExtensions::component_slots)
                                 .optional()
                                 .field("routes", &PluginExtensions::routes)
                                 .optional()
                                 .field("navigation", &PluginExtensions::navigation)
                                 .optional()
                                 .field("settings", &PluginExtensions::settings)
                                 .optional()
                                 .field("fileHandlers", &PluginExtensions::file_handlers)
                                 .optional()
                                 .build();
  return reader;
}

const json::Reader<PluginMetadata>& zelk_json_reader(std::type_identity<PluginMetadata>) {
  // The proxy key is the snake_case remote_command_proxy, unlike the camelCase keys elsewhere. The
  // manifest writer uses remoteCommandProxy for the same data, so the two outputs do not share
  // that key. capabilities and platforms are defaulted.
  static const auto reader = json::RecordSpec<PluginMetadata>("PluginMetadata")
                                 .field("id", &PluginMetadata::id)
                                 .field("name", &PluginMetadata::name)
                                 .field("version", &PluginMetadata::version)
                                 .field("description", &PluginMetadata::description)
                                 .field("author", &PluginMetadata::author)
                                 .field("capabilities", &PluginMetadata::capabilities)
                                 .defaulted()
                                 .field("i18n", &PluginMetadata::i18n)
                                 .optional()
                                 .field("extensions", &PluginMetadata::extensions)
                                 .optional()
                                 .field("remote_command_proxy", &PluginMetadata::remote_command_proxy)
                                 .defaulted()
                                 .field("platforms", &PluginMetadata::platforms)
                                 .defaulted()
                                 .build();
  return reader;
}

// Parses a whole metadata document, reading nested records through the readers above; any failure
// comes back as the error string.
std::expected<PluginMetadata, std::string> read_plugin_metadata(std::string_view text) {
  return json::read_text<PluginMetadata>(text);
}

// ----- writers -----

namespace {

// Writes the key only when the optional holds a value, so absent members disappear from the output
// rather than appearing as null.
template <class T>
void put_optional(ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// Each element goes through the to_json_value overload for T, which for NavigationDeclaration
// recurses into its children.
template <class T>
ordered_json list_value(const std::vector<T>& values) {
  ordered_json out = ordered_json::array();
  for (const T& v : values) out.push_back(to_json_value(v));
  return out;
}

// An absent list leaves the key out, while a present but empty list writes [], so the two cases
// stay distinct.
template <class T>
void put_optional_list(ordered_json& out, const char* key, const std::optional<std::vector<T>>& values) {
  if (values) out[key] = list_value(*values);
}

// Plain strings need no to_json_value overload, so they are pushed directly.
ordered_json texts(const std::vector<std::string>& values) {
  ordered_json out = ordered_json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

}  // namespace

ordered_json to_json_value(const PluginCapabilities& value) {
  ordered_json out = ordered_json::object();
  out["providesDownloads"] = value.provides_downloads;
  out["providesStreaming"] = value.provides_streaming;
  out["providesSearch"] = value.provides_search;
  out["providesCasting"] = value.provides_casting;
  return out;
}

ordered_json to_json_value(const PluginI18nConfig& value) {
  ordered_json out = ordered_json::object();
  out["namespace"] = value.namespace_;
  put_optional(out, "translationsPath", value.translations_path);
  return out;
}

ordered_json to_json_value(const RemoteCommandProxyDeclaration& value) {
  ordered_json out = ordered_json::object();
  out["enabled"] = value.enabled;
  // An empty list is left out. localCommands is defaulted in the reader, so the text still reads
  // back.
  if (!value.local_commands.empty()) out["localCommands"] = texts(value.local_commands);
  return out;
}

ordered_json to_json_value(const ComponentSlotDeclaration& value) {
  ordered_json out = ordered_json::object();
  out["id"] = value.id;
  out["slot"] = value.slot;
  out["exportName"] = value.export_name;
  put_optional(out, "priority", value.priority);
  return out;
}

ordered_json to_json_value(const RouteDeclaration& value) {
  ordered_json out = ordered_json::object();
  out["id"] = value.id;
  out["path"] = value.path;
  out["exportName"] = value.export_name;
  // layout is written only when present, even though the reader marks it as defaulted.
  put_optional(out, "exact", value.exact);
  put_optional(out, "layout", value.layout);
  return out;
}

ordered_json to_json_value(const NavigationDeclaration& value) {
  ordered_json out = ordered_json::object();
  out["id"] = value.id;
  out["label"] = value.label;
  put_optional(out, "labelKey", value.label_key);
  out["path"] = value.path;
  put_optional(out, "icon", value.icon);
  put_optional(out, "position", value.position);
  put_optional(out, "priority", value.priority);
  // Children are written recursively through list_value, so the writing goes as deep as the tree
  // nests.
  put_optional_list(out, "children", value.children);
  return out;
}

ordered_json to_json_value(const SettingsDeclaration& value) {
  ordered_json out = ordered_json::object();
  out["mode"] = value.mode;
  put_optional(out, "exportName", value.export_name);
  put_optional(out, "schema", value.schema);
  put_optional(out, "displayName", value.display_name);
  put_optional(out, "description", value.description);
  put_optional(out, "slug", value.slug);
  return out;
}

ordered_json to_json_value(const FileHandlerDeclaration& value) {
  ordered_json out = ordered_json::object();
  out["extensions"] = texts(value.extensions);
  out["description"] = value.description;
  out["command"] = value.command;
  put_optional(out, "icon", value.icon);
  return out;
}

ordered_json to_json_value(const PluginExtensions& value) {
  ordered_json out = ordered_json::object();
  put_optional_list(out, "componentSlots", value.component_slots);
  put_optional_list(out, "routes", value.routes);
  put_optional_list(out, "navigation", value.navigation);
  // settings is one optional record, not a list, so it is written directly rather than through
  // put_optional_list.
  if (value.settings) out["settings"] = to_json_value(*value.settings);
  put_optional_list(out, "fileHandlers", value.file_handlers);
  return out;
}

ordered_json to_json_value(const PluginMetadata& value) {
  ordered_json out = ordered_json::object();
  out["id"] = value.id;
  out["name"] = value.name;
  out["version"] = value.version;
  out["description"] = value.description;
  out["author"] = value.author;
  out["capabilities"] = to_json_value(value.capabilities);
  if (value.i18n) out["i18n"] = to_json_value(*value.i18n);
  if (value.extensions) out["extensions"] = to_json_value(*value.extensions);
  // Uses the same snake_case key as the reader, so written metadata reads back through
  // read_plugin_metadata.
  if (value.remote_command_proxy) out["remote_command_proxy"] = to_json_value(*value.remote_command_proxy);
  // platforms is always written, as [] when it is empty.
  out["platforms"] = texts(value.platforms);
  return out;
}

std::string write_plugin_metadata(const PluginMetadata& value) { return json::write_compact(to_json_value(value)); }

// ----- extension manifest -----

PluginExtensionManifest manifest_from_metadata(const PluginMetadata& metadata,
                                               const std::expected<std::filesystem::path, std::string>& app_data_dir) {
  // Copies the metadata fields, then looks for the TypeScript entry only when app_data_dir holds a
  // path; an error value there just leaves typescript unset. native_lib is set on every manifest.
  PluginExtensionManifest m;
  m.id = metadata.id;
  m.name = metadata.name;
  m.version = metadata.version;
  m.description = metadata.description;
  m.author = metadata.author;
  m.capabilities = metadata.capabilities;
  m.i18n = metadata.i18n;
  m.extensions = metadata.extensions;
  m.remote_command_proxy = metadata.remote_command_proxy;
  if (app_data_dir) {
    // The error_code overload of exists reports failures, such as an unreadable directory, by
    // returning false instead of throwing. The manifest is then built without typescript.
    std::error_code ec;
    const auto entry = plugin_config_dir(*app_data_dir, metadata.id) / std::string(kTypeScriptEntry);
    // Records the entry name from kTypeScriptEntry rather than the full path that was checked, and
    // sets bundled to false.
    if (std::filesystem::exists(entry, ec)) m.typescript = TypeScriptInfo{std::string(kTypeScriptEntry), false};
  }
  // Always enabled with no library path, which the writer renders as a null lib_path.
  m.native_lib = NativeLibInfo{true, std::nullopt};
  return m;
}

namespace {
// Manifest output keeps every key and writes null for an absent record, unlike put_optional, which
// drops the key.
template <class T>
ordered_json record_or_null(const std::optional<T>& value) {
  return value ? to_json_value(*value) : ordered_json(nullptr);
}
ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}
}  // namespace

ordered_json to_json_value(const TypeScriptInfo& value) {
  ordered_json out = ordered_json::object();
  out["entry"] = value.entry;
  out["bundled"] = value.bundled;
  return out;
}

ordered_json to_json_value(const NativeLibInfo& value) {
  ordered_json out = ordered_json::object();
  out["enabled"] = value.enabled;
  // lib_path keeps its snake_case spelling, while the manifest's own keys are camelCase.
  out["lib_path"] = text_or_null(value.lib_path);
  return out;
}

// Every key appears in every manifest, set to null when the member is absent.
ordered_json to_json_value(const PluginExtensionManifest& value) {
  ordered_json out = ordered_json::object();
  out["id"] = value.id;
  out["name"] = value.name;
  out["version"] = value.version;
  out["description"] = text_or_null(value.description);
  out["author"] = text_or_null(value.author);
  out["capabilities"] = to_json_value(value.capabilities);
  out["i18n"] = record_or_null(value.i18n);
  out["extensions"] = record_or_null(value.extensions);
  out["remoteCommandProxy"] = record_or_null(value.remote_command_proxy);
  out["typescript"] = record_or_null(value.typescript);
  out["nativeLib"] = record_or_null(value.native_lib);
  return out;
}

std::string write_manifest(const PluginExtensionManifest& value) { return json::write_compact(to_json_value(value)); }

// Builds one JSON array holding one manifest object per element, in input order; an empty vector
// gives an empty array.
std::string write_manifests(const std::vector<PluginExtensionManifest>& values) {
  ordered_json list = ordered_json::array();
  for (const auto& v : values) list.push_back(to_json_value(v));
  return json::write_compact(list);
}

// ----- debug renderings -----

std::string debug_text(const PluginCapabilities& value) {
  // Labels use the C++ member names rather than the JSON keys; for example, provides_downloads
  // instead of providesDownloads.
  return json::DebugStruct("PluginCapabilities")
      .field("provides_downloads", value.provides_downloads)
      .field("provides_streaming", value.provides_streaming)
      .field("provides_search", value.provides_search)
      .field("provides_casting", value.provides_casting)
      .finish();
}

std::string debug_text(const PluginI18nConfig& value) {
  return json::DebugStruct("PluginI18nConfig")
      .field("namespace", value.namespace_)
      .field("translations_path", value.translations_path)
      .finish();
}

std::string debug_text(const RemoteCommandProxyDeclaration& value) {
  return json::DebugStruct("RemoteCommandProxyDeclaration")
      .field("enabled", value.enabled)
      .field("local_commands", value.local_commands)
      .finish();
}

std::string debug_text(const ComponentSlotDeclaration& value) {
  return json::DebugStruct("ComponentSlotDeclaration")
      .field("id", value.id)
      .field("slot", value.slot)
      .field("export_name", value.export_name)
      .field("priority", value.priority)
      .finish();
}

std::string debug_text(const RouteDeclaration& value) {
  return json::DebugStruct("RouteDeclaration")
      .field("id", value.id)
      .field("path", value.path)
      .field("export_name", value.export_name)
      .field("exact", value.exact)
      .field("layout", value.layout)
      .finish();
}

std::string debug_text(const NavigationDeclaration& value) {
  // Optional members and list members, including the recursive children, are handed to field as
  // they are.
  return json::DebugStruct("NavigationDeclaration")
      .field("id", value.id)
      .field("label", value.label)
      .field("label_key", value.label_key)
      .field("path", value.path)
      .field("icon", value.icon)
      .field("position", value.position)
      .field("priority", value.priority)
      .field("children", value.children)
      .finish();
}

std::string debug_text(const SettingsDeclaration& value) {
  return json::DebugStruct("SettingsDeclaration")
      .field("mode", value.mode)
      .field("export_name", value.export_name)
      .field("schema", value.schema)
      .field("display_name", value.display_name)
      .field("description", value.description)
      .field("slug", value.slug)
      .finish();
}

std::string debug_text(const FileHandlerDeclaration& value) {
  return json::DebugStruct("FileHandlerDeclaration")
      .field("extensions", value.extensions)
      .field("description", value.description)
      .field("command", value.command)
      .field("icon", value.icon)
      .finish();
}

std::string debug_text(const PluginExtensions& value) {
  return json::DebugStruct("PluginExtensions")
      .field("component_slots", value.component_slots)
      .field("routes", value.routes)
      .field("navigation", value.navigation)
      .field("settings", value.settings)
      .field("file_handlers", value.file_handlers)
      .finish();
}

std::string debug_text(const TypeScriptInfo& value) {
  return json::DebugStruct("TypeScriptInfo").field("entry", value.entry).field("bundled", value.bundled).finish();
}

std::string debug_text(const NativeLibInfo& value) {
  return json::DebugStruct("NativeLibInfo").field("enabled", value.enabled).field("lib_path", value.lib_path).finish();
}

std::string debug_text(const PluginExtensionManifest& value) {
  // Lists the members in the same order as the manifest writer, passing nested records and
  // optionals to field whole.
  return json::DebugStruct("PluginExtensionManifest")
      .field("id", value.id)
      .field("name", value.name)
      .field("version", value.version)
      .field("description", value.description)
      .field("author", value.author)
      .field("capabilities", value.capabilities)
      .field("i18n", value.i18n)
      .field("extensions", value.extensions)
      .field("remote_command_proxy", value.remote_command_proxy)
      .field("typescript", value.typescript)
      .field("nativeLib", value.native_lib)
      .finish();
}

}  // namespace zelk::plugin_api

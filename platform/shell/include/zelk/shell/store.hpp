#pragma once
// Key-value stores: small settings documents kept as one JSON object per file in the
// application data directory (`zelk-native-settings.json`, ...).
//
// A `Store` is a loaded copy of one document: `get` and `set` work on the copy, `save` writes
// it back whole (a temporary file beside it, flushed to disk, then renamed over it, so a crash
// leaves the old or the new document, never half of one). A `Store` is used by one thread at
// a time; two stores opened on the same file do not see each other's unsaved changes.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::shell {

class AppHandle;

class Store {
 public:
  // `name` is a plain file name in the app's data directory. A missing file opens empty; a
  // file that is not a JSON object (JSON nested 128 levels deep included), or cannot be read,
  // is an error.
  [[nodiscard]] static std::expected<Store, std::string> open(const AppHandle& app, std::string_view name);
  [[nodiscard]] static std::expected<Store, std::string> open_file(std::filesystem::path file);

  // None when the key is absent.
  std::optional<nlohmann::ordered_json> get(std::string_view key) const;
  void set(std::string_view key, nlohmann::ordered_json value);
  bool remove(std::string_view key);
  const nlohmann::ordered_json& entries() const { return entries_; }

  // Creates the directory when missing.
  [[nodiscard]] std::expected<void, std::string> save() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  Store(std::filesystem::path path, nlohmann::ordered_json entries)
      : path_(std::move(path)), entries_(std::move(entries)) {}
  std::filesystem::path path_;
  nlohmann::ordered_json entries_;  // always an object
};

}  // namespace zelk::shell

#pragma once
// What the store tests share: file helpers, a store opened in a temporary
// directory on a clock the test moves, and the log lines of one target. Every
// helper runs on the test's own thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/core/datetime.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::plugin_store::test {

// Replaces the file, creating its folders first.
inline void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline UtcTime t0() { return core::parse_rfc3339("2026-03-04T05:06:07.250Z").value(); }

// A store in a fresh directory, saved without fsync, whose clock reads `now`.
struct StoreFixture {
  testing::TempDir dir = testing::TempDir::create().value();
  UtcTime now = t0();
  PluginStore store = open();

  PluginStore open() {
    StoreOptions o;
    o.now = [this] { return now; };
    o.sync = false;
    return load_plugin_store(dir.path(), std::move(o)).value();
  }

  // A plain record of `id`, active in plugins/<id>, put in memory only.
  ManagedPlugin& add(const std::string& id) {
    ManagedPlugin p;
    p.id = id;
    p.name = id;
    p.version = "1.0.0";
    p.install_date = "d";
    p.paths.active = store.plugins_dir / id;
    return store.data.plugins.insert_or_assign(id, p).first->second;
  }

  // What the next start would read.
  PluginStoreData on_disk() const { return read_store_document(read(store.registry_path)).value(); }
};

// Records logged under `target` while it lives.
class TargetLog {
 public:
  explicit TargetLog(std::string target) : target_(std::move(target)) { core::add_sink(sink_); }
  ~TargetLog() { core::remove_sink(sink_); }
  TargetLog(const TargetLog&) = delete;
  TargetLog& operator=(const TargetLog&) = delete;

  std::vector<core::CapturedRecord> records() {
    core::flush_logs();
    std::vector<core::CapturedRecord> out;
    for (auto& r : sink_->records())
      if (r.target == target_) out.push_back(std::move(r));
    return out;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(std::move(r.message));
    return out;
  }
  // A message that is `text` exactly.
  bool contains(std::string_view text) {
    for (const auto& m : messages())
      if (m == text) return true;
    return false;
  }
  // A message at `level` that holds `text`.
  bool has(core::LogLevel level, std::string_view text) {
    for (const auto& r : records())
      if (r.level == level && r.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::string target_;
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

}  // namespace zelk::plugin_store::test

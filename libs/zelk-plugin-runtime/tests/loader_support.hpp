#pragma once
// What the loader tests share: an app over a temporary data directory, a base
// context with a recording event bus, and small file helpers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "zelk/plugin_runtime/context.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/testing/temp_dirs.hpp"
#include "zelk_fixture_plugins.hpp"

namespace zelk::plugin_runtime::test {

// Records what plugins emit and subscribe.
class RecordingBus final : public PluginEventBus {
 public:
  void emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    emitted_.emplace_back(event, payload_json);
  }
  std::any as_any() override { return this; }
  void subscribe_plugin_handler(std::string_view plugin_id, std::string_view event, PluginEventHandler handler) override {
    std::lock_guard lock(mutex_);
    handlers_.push_back({std::string(plugin_id), std::string(event), std::move(handler)});
  }
  void subscribe_host_handler(std::string_view event, PluginEventHandler handler) override {
    subscribe_plugin_handler("", event, std::move(handler));
  }
  std::size_t clear_plugin_handlers(std::string_view plugin_id) override {
    std::lock_guard lock(mutex_);
    return std::erase_if(handlers_, [&](const auto& h) { return !h.owner.empty() && h.owner == plugin_id; });
  }

  std::vector<std::pair<std::string, std::string>> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

  struct Handler {
    std::string owner;
    std::string event;
    PluginEventHandler handler;
  };
  std::vector<Handler> handlers() const {
    std::lock_guard lock(mutex_);
    return handlers_;
  }

 private:
  mutable std::mutex mutex_;  // guards both lists
  std::vector<std::pair<std::string, std::string>> emitted_;
  std::vector<Handler> handlers_;
};

// An app whose data and home directories lie under `root`.
inline shell::AppOptions temp_app_options(const std::filesystem::path& root) {
  shell::AppOptions o;
  o.environment = [data = (root / "xdg-data").string(),
                   home = (root / "home").string()](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data;
    if (name == "HOME") return home;
    return std::nullopt;
  };
  return o;
}

class LoaderEnv : public ::testing::Test {
 protected:
  LoaderEnv() : temp_(std::move(*testing::TempDir::create("zelk-loader-"))) {}

  static shell::AppOptions options(const std::filesystem::path& root) { return temp_app_options(root); }

  // Every base context of one test shares the same services.
  [[nodiscard]] PluginContext base_context() const { return new_plugin_context(app_.handle(), app_data_dir_, services_); }

  // Copies a file to `to`, replacing it by rename so the old inode stays intact.
  static void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    auto tmp = to;
    tmp += ".tmp";
    std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(tmp, to);
  }

  static void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  testing::TempDir temp_;
  boost::asio::io_context io_;
  shell::App app_{io_.get_executor(), options(temp_.path())};
  std::filesystem::path app_data_dir_ = *app_.handle().paths().app_data_dir();
  std::shared_ptr<RecordingBus> bus_ = std::make_shared<RecordingBus>();
  PluginServices services_{bus_, nullptr, nullptr, std::make_shared<CapabilityRegistry>(),
                           std::make_shared<DispatcherSlot>()};
};

}  // namespace zelk::plugin_runtime::test

// The smallest useful plugin: one synchronous `echo`. Its id is the name of the
// folder it was installed in, so one library copied into twenty folders is
// twenty plugins, which is what the start-up bench needs.

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "zelk/plugin_api/sdk.hpp"

namespace {

using namespace zelk::plugin_api::sdk;

std::string own_folder_name() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&own_folder_name), &info) == 0 || info.dli_fname == nullptr)
    return "bench-trivial";
  return std::filesystem::path(info.dli_fname).parent_path().filename().string();
}

class TrivialPlugin final : public Plugin {
 public:
  static std::string metadata_json() {
    return R"({"id":")" + own_folder_name() + R"(","name":"Bench Trivial","version":"1.0.0","description":"bench","author":"zelk"})";
  }

  Status initialize(Host) override { return {}; }
  Status shutdown() override { return {}; }

  std::vector<Command> commands() override {
    std::vector<Command> out;
    out.push_back(Command::sync("echo", [](std::string_view args) -> JsonResult { return std::string(args); }));
    return out;
  }
};

}  // namespace

ZELK_PLUGIN(TrivialPlugin)

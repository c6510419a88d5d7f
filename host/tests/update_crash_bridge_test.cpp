// An update or a first install cut off right after each of its steps, then
// the real program started on the same directories: the next start settles
// the run as the recovery rules say, and a third start changes nothing.

#include <gtest/gtest.h>

#include <chrono>

#include "../../libs/zelk-plugin-packaging/tests/support/package_fixture.hpp"
#include "support/plugin_fixtures.hpp"
#include "zelk/plugin_packaging/manifest.hpp"
#include "zelk_fixture_plugins.hpp"

namespace zelk::host::test {
namespace {

using Json = nlohmann::ordered_json;
namespace zip = plugin_packaging::testing;
using namespace std::chrono_literals;

// Every package declares this id, and the journal request, the "version" command, the store lookup
// and the plugin directory paths all look it up by it.
constexpr std::string_view kId = "fixture-recover";

// One parameter row: the step the helper run is cut after, whether a v1 install runs first, and
// what the next start must leave behind.
struct Crash {
  const char* step;
  bool update;                        // else a first install
  const char* outcome;                // of the run's record after the next start
  // The "recovery" value expected on the last journal row; nullopt means the row must not carry
  // that key at all.
  std::optional<std::string> recovery;
  std::optional<std::string> live;    // the version that answers, none when nothing is installed
};

// gtest calls this to name a parameter in failure output, e.g. "update cut after swapped", instead
// of dumping the struct's bytes.
void PrintTo(const Crash& c, std::ostream* os) { *os << (c.update ? "update" : "first install") << " cut after " << c.step; }

class UpdateCrashBridgeTest : public ::testing::TestWithParam<Crash> {
 protected:
  void SetUp() override {
    // Each parameter gets fresh data and cache homes, so no journal row or installed payload
    // carries over between cases.
    auto dirs = testing::TempXdgDirs::create();
    ASSERT_TRUE(dirs);
    dirs_ = std::make_unique<testing::TempXdgDirs>(std::move(*dirs));
  }
  fs::path data_dir() const { return dirs_->data_home() / "zelk"; }
  fs::path plugins_dir() const { return data_dir() / "plugins"; }

  // Writes a .zpk under the cache home with a manifest declaring kId at `version` for linux-x64
  // and the library bytes as plugin.so; the name carries the version, so the v1 and v2 packages of
  // one case sit side by side.
  fs::path package(const char* library, std::string version) {
    const auto path = dirs_->cache_home() / ("recover-" + version + ".zpk");
    EXPECT_TRUE(zip::write_zip(path, {zip::stored("manifest.json", zip::manifest_text(kId, "linux-x64", "plugin.so", version)),
                                      zip::stored("plugin.so", read_text(library))}));
    return path;
  }

  // The helper's exit code.
  int run_helper(const fs::path& pkg, std::string step) {
    // The package path and the step to stop after reach the helper only through environment
    // variables.
    auto options = bridge_options(*dirs_, {"ZELK_CRASH_PACKAGE=" + pkg.string(), "ZELK_CRASH_AT=" + step});
    options.executable = build_dir() / "bin" / "zelk_update_crash_helper";
    auto started = testing::BridgeProcess::start(std::move(options));
    EXPECT_TRUE(started) << started.error();
    if (!started) return -1;
    auto exited = (*started)->wait_exit(60s);
    EXPECT_TRUE(exited) << exited.error() << (*started)->stderr_text();
    if (exited && *exited != 0) ADD_FAILURE() << (*started)->stderr_text();
    // -1 stands for a helper that could not start or whose exit was not seen within 60 s; a
    // nonzero exit is returned too, after the failure is recorded with its stderr.
    return exited.value_or(-1);
  }

  // What a start leaves: the journal as the bridge lists it, the store's plugin and the disk.
  struct Seen {
    Json journal;
    std::optional<std::string> answer;
    std::string refusal;  // the reply when no version answered
    std::optional<std::string> stored_version;
    std::optional<std::string> live_stamp;
    bool siblings = false;
    // The defaulted comparison covers every field, so the third start must also reproduce the
    // journal JSON and the refusal text exactly.
    bool operator==(const Seen&) const = default;
  };
  // Starts the real program, lists the journal, asks the plugin for its version, then closes stdin
  // and expects exit code 0; the store and disk are read only after that exit.
  Seen start_and_look() {
    Seen seen;
    std::unique_ptr<testing::BridgeProcess> process;
    start_until_ready(bridge_options(*dirs_, {"ZELK_PLUGIN_SURFACE_WAIT_MS=500"}), process);
    // A start that never became ready leaves every field empty, which the caller's journal checks
    // then reject.
    if (!process) return seen;
    auto journal = process->request("list_plugin_update_journal");
    EXPECT_TRUE(journal && journal->contains("ok")) << (journal ? journal->dump() : journal.error());
    if (journal) seen.journal = (*journal)["ok"];
    auto answer = process->request("invoke_plugin_command",
                                   {{"pluginId", std::string(kId)}, {"command", "version"}, {"args", nullptr}});
    if (answer && answer->contains("ok")) {
      seen.answer = (*answer)["ok"].get<std::string>();
    } else {
      seen.refusal = answer ? answer->dump() : answer.error();
    }
    process->close_stdin();
    EXPECT_EQ(process->wait_exit(30s).value_or(-1), 0);
    const auto data = stored_data(data_dir());
    if (auto found = data.plugins.find(std::string(kId)); found != data.plugins.end())
      seen.stored_version = found->second.version;
    if (auto stamp = plugin_packaging::read_manifest_stamp(plugins_dir() / kId)) seen.live_stamp = stamp->version;
    // True when either the ".next" or the ".prev" directory is still beside the live plugin
    // directory.
    for (const auto* suffix : {".next", ".prev"})
      seen.siblings = seen.siblings || fs::exists(plugins_dir() / (std::string(kId) + suffix));
    return seen;
  }

  std::unique_ptr<testing::TempXdgDirs> dirs_;
};

TEST_P(UpdateCrashBridgeTest, TheNextStartSettlesTheRun) {
  const auto& c = GetParam();
  if (c.update) {
    ASSERT_EQ(run_helper(package(fixtures::fixture_recover_v1, "1.0.0"), "none"), 0);
  }
  // The cut run installs v2 over v1 for updates and v1 into an empty directory for first installs.
  ASSERT_EQ(run_helper(c.update ? package(fixtures::fixture_recover_v2, "2.0.0") : package(fixtures::fixture_recover_v1, "1.0.0"),
                       c.step),
            0);

  const auto second = start_and_look();
  ASSERT_TRUE(second.journal.is_array());
  // One journal row per helper run: two for an update, one for a first install.
  ASSERT_EQ(second.journal.size(), c.update ? 2u : 1u);
  const auto& run = second.journal.back();
  EXPECT_EQ(run["outcome"], c.outcome) << run.dump();
  if (c.recovery) {
    EXPECT_EQ(run["recovery"], *c.recovery) << run.dump();
  } else {
    EXPECT_FALSE(run.contains("recovery")) << run.dump();
  }
  if (c.update) {
    EXPECT_EQ(second.journal[0]["outcome"], "applied") << "stored order: the first install first";
  }
  // For a first install cut before commit, live is nullopt: no version answers, the store holds no
  // plugin and no manifest stamp is on disk.
  EXPECT_EQ(second.answer, c.live) << second.refusal;
  EXPECT_EQ(second.stored_version, c.live) << "store and directory agree";
  EXPECT_EQ(second.live_stamp, c.live);
  EXPECT_FALSE(second.siblings);

  // The second start already settled the run, so running recovery again must leave the journal,
  // answer, store and disk as they were.
  EXPECT_EQ(start_and_look(), second) << "a third start changes nothing";
}

// For updates, a cut before "swapped" fails with retry and v1 stays; a cut from "swapped" to
// "surfaced" is reverted with restart and v1 stays; only "committed" applies v2. Every first
// install cut before commit fails with retry and leaves nothing installed.
INSTANTIATE_TEST_SUITE_P(
    Steps, UpdateCrashBridgeTest,
    ::testing::Values(Crash{"started", true, "failed", "retry", "1.0.0"},
                      Crash{"quiesced", true, "failed", "retry", "1.0.0"},
                      Crash{"swapped", true, "reverted", "restart", "1.0.0"},
                      Crash{"promoted", true, "reverted", "restart", "1.0.0"},
                      Crash{"registered", true, "reverted", "restart", "1.0.0"},
                      Crash{"activated", true, "reverted", "restart", "1.0.0"},
                      Crash{"surfaced", true, "reverted", "restart", "1.0.0"},
                      Crash{"committed", true, "applied", std::nullopt, "2.0.0"},
                      Crash{"started", false, "failed", "retry", std::nullopt},
                      Crash{"quiesced", false, "failed", "retry", std::nullopt},
                      Crash{"swapped", false, "failed", "retry", std::nullopt},
                      Crash{"promoted", false, "failed", "retry", std::nullopt},
                      Crash{"registered", false, "failed", "retry", std::nullopt},
                      Crash{"activated", false, "failed", "retry", std::nullopt},
                      Crash{"surfaced", false, "failed", "retry", std::nullopt},
                      Crash{"committed", false, "applied", std::nullopt, "1.0.0"}),
    [](const auto& param) {
      // Builds names such as "Update_swapped" or "FirstInstall_committed", so every step string
      // must be usable in a test name.
      return std::string(param.param.update ? "Update_" : "FirstInstall_") + param.param.step;
    });

}  // namespace
}  // namespace zelk::host::test

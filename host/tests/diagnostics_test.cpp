/*
 * Tests the diagnostics module in three layers. First, make_report/to_json are fed fixed readings
 * and must produce exact JSON text. Next come collect_system_info, sanitize_diagnostic_file_name
 * and write_diagnostic_file against temporary folders and fake command-line programs. Finally, the
 * same work goes through the app's command dispatcher and through the real program as a child
 * process. Helpers build environment lookups from temporary XDG folders, so every path the code
 * resolves lands inside a throwaway tree.
 */
#include "diagnostics/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/os/platform.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host::diagnostics {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Binary mode keeps newlines untranslated, so comparisons are byte for byte.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parent folders are created first, so tests can write nested paths such as power/BAT0/type in one
// call.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

shell::EnvLookup lookup(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the lookup owns its variables after this function
  // returns.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// Only the temporary folders' variables are visible, so a PathResolver built from this resolves
// inside the test tree.
shell::EnvLookup lookup(const testing::TempXdgDirs& dirs) {
  std::map<std::string, std::string> vars;
  for (const auto& [name, value] : dirs.variables()) vars[name] = value;
  return lookup(std::move(vars));
}

// A fake management command line that prints `listing` for the adapter query's arguments.
void write_fake_wmic(const std::filesystem::path& dir, std::string_view listing) {
  // The script exits with status 9 unless its arguments equal the adapter query exactly, so any
  // change to the query yields no adapters. The listing goes through printf, so \r\n written in a
  // raw string becomes real line endings. chmod 0700 makes the script executable.
  const auto path = dir / "wmic";
  write_text(path, "#!/bin/sh\n[ \"$*\" = \"path win32_VideoController get Name,AdapterRAM,DriverVersion "
                   "/format:list\" ] || exit 9\nprintf '" +
                       std::string(listing) + "'\n");
  ::chmod(path.c_str(), 0700);
}

os::BatteryStatus battery(std::optional<float> percent, os::BatteryState state,
                          std::optional<std::chrono::seconds> time_to_empty = std::nullopt) {
  os::BatteryStatus b;
  b.name = "BAT0";
  b.percent = percent;
  b.state = state;
  b.time_to_empty = time_to_empty;
  return b;
}

// Readings as fixed /proc-like texts give them.
SystemReadings fixed_readings() {
  // Worked numbers: the three processors share physical id 0 with core ids 0, 0 and 1, giving 2
  // physical and 3 logical cores. The 2999.998 MHz reading is cut to 2999. Memory is kB times
  // 1024: 16384 kB becomes 16777216 bytes, used is 16384 - 4096 = 12288 kB = 12582912, and swap
  // used is 2048 - 1536 = 512 kB = 524288.
  SystemReadings r;
  r.os.release = os::parse_os_release(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
      "VERSION=\"12 (bookworm)\"\nID=debian\n");
  r.os.kernel_release = "6.1.0-18-amd64";
  r.cpu = os::parse_cpuinfo(
      "processor\t: 0\nmodel name\t: Fake CPU @ 3.00GHz\ncpu MHz\t\t: 2999.998\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Fake CPU @ 3.00GHz\ncpu MHz\t\t: 1200.000\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 2\nmodel name\t: Fake CPU @ 3.00GHz\ncpu MHz\t\t: 1200.000\nphysical id\t: 0\ncore id\t\t: 1\n\n");
  auto before = os::parse_proc_stat(
      "cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 0 0 0 100 0 0 0 0 0 0\ncpu1 0 0 0 100 0 0 0 0 0 0\ncpu2 0 0 0 100 0 0 0 0 0 0\n");
  auto after = os::parse_proc_stat(
      "cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 50 0 0 150 0 0 0 0 0 0\ncpu1 10 0 0 190 0 0 0 0 0 0\ncpu2 0 0 0 200 0 0 0 0 0 0\n");
  // EXPECT plus a guard is used instead of ASSERT, because gtest's ASSERT macros return void and
  // this helper returns a value.
  EXPECT_TRUE(before && after);
  if (before && after) r.cpu_usage = os::cpu_usage_between(*before, *after);
  auto memory = os::parse_meminfo(
      "MemTotal:       16384 kB\nMemFree:         1024 kB\nMemAvailable:    4096 kB\n"
      "SwapTotal:       2048 kB\nSwapFree:        1536 kB\n");
  EXPECT_TRUE(memory) << memory.error();
  if (memory) r.memory = *memory;
  r.host_name = "bench-box";
  // 3723999 ms appears as uptimeSeconds 3723; the partial second is dropped.
  r.uptime = 3723999ms;
  r.adapters = os::parse_wmic_video_controllers(
      "AdapterRAM=1073741824\r\nDriverVersion=31.0.1\r\nName=Fake GPU\r\n\r\n");
  // The mount point's escaped bytes test text handling. The expected JSON keeps the earlier pair
  // but shows the last escaped byte rewritten as a different sequence. The unset removable flag of
  // the second disk becomes null.
  r.disks.push_back({"/dev/sda1", "/media/caf\xC3\xA9 \xFF", "ext4", 1000, 250, true});
  r.disks.push_back({"/dev/sdb", "/srv", "xfs", 0, 0, std::nullopt});
  // On mains with a charging battery and no remaining time, the expected battery member is
  // charging true and timeToEmptyMinutes null.
  r.power = os::PowerStatus{.ac_online = true, .batteries = {battery(87.5f, os::BatteryState::charging)}};
  return r;
}

TEST(SystemReport, WritesEveryMemberInOrderFromFixedReadings) {
  // The whole report is compared as one compact string, so member order, number formats such as
  // 20.0 and 16777216.0, and null placement all count.
  const auto text = core::json::write_compact(to_json(make_report(fixed_readings())));
  const std::string expected = std::string(R"({"hostname":"bench-box","appVersion":"1.5.3","shellVersion":"0.1.0",)") +
                               R"("buildTarget":")" + std::string(os::HostPlatform::build_target) +
                               R"(","uptimeSeconds":3723,)" +
                               R"("os":{"name":"Debian GNU/Linux","version":"12","kernelVersion":"6.1.0-18-amd64","arch":")" +
                               std::string(os::HostPlatform::machine) + R"("},)" +
                               // (50/100 + 10/100 + 0) / 3 as a 32-bit float
                               R"("cpu":{"brand":"Fake CPU @ 3.00GHz","physicalCores":2,"logicalCores":3,"frequencyMhz":2999,"usagePercent":20.0},)" +
                               R"("memory":{"totalBytes":16777216.0,"availableBytes":4194304.0,"usedBytes":12582912.0,)" +
                               R"("swapTotalBytes":2097152.0,"swapUsedBytes":524288.0},)" +
                               R"("gpus":[{"name":"Fake GPU","vendor":null,"driverVersion":"31.0.1","vramBytes":1073741824.0}],)" +
                               "\"disks\":[{\"name\":\"/dev/sda1\",\"mountPoint\":\"/media/caf\xC3\xA9 \xEF\xBF\xBD\","
                               R"("totalBytes":1000.0,"availableBytes":250.0,"fileSystem":"ext4","isRemovable":true},)" +
                               R"({"name":"/dev/sdb","mountPoint":"/srv","totalBytes":0.0,"availableBytes":0.0,"fileSystem":"xfs","isRemovable":null}],)" +
                               R"("battery":{"levelPercent":87.5,"charging":true,"timeToEmptyMinutes":null}})";
  EXPECT_EQ(text, expected);
}

TEST(SystemReport, FailedSourcesLeaveOnlyTheirOwnMembersEmpty) {
  // Each member falls back independently: strings become null (os version "Unknown"), counts and
  // byte totals become 0, lists become empty, and battery becomes null. The fixed app version is
  // still present.
  SystemReadings empty;  // every source failed or listed nothing
  const auto report = to_json(make_report(empty));
  EXPECT_EQ(report["hostname"], nullptr);
  EXPECT_EQ(report["appVersion"], "1.5.3");
  EXPECT_EQ(report["uptimeSeconds"], 0);
  EXPECT_EQ(report["os"]["version"], "Unknown");
  EXPECT_EQ(report["os"]["kernelVersion"], nullptr);
  EXPECT_EQ(core::json::write_compact(report["cpu"]),
            R"({"brand":null,"physicalCores":null,"logicalCores":0,"frequencyMhz":null,"usagePercent":null})");
  EXPECT_EQ(core::json::write_compact(report["memory"]),
            R"({"totalBytes":0.0,"availableBytes":0.0,"usedBytes":0.0,"swapTotalBytes":0.0,"swapUsedBytes":0.0})");
  EXPECT_EQ(report["gpus"], ordered_json::array());
  EXPECT_EQ(report["disks"], ordered_json::array());
  EXPECT_EQ(report["battery"], nullptr);
}

// Seconds are cut, not rounded, so 999 ms gives 0. 4294967295999 ms gives 4294967295, the largest
// unsigned 32-bit value. One more second no longer fits and turns into null.
TEST(SystemReport, UptimeIsWholeSecondsAndNullPastThirtyTwoBits) {
  struct Case {
    std::chrono::milliseconds uptime;
    ordered_json seconds;
  };
  const Case cases[] = {
      {999ms, 0},
      {1000ms, 1},
      {std::chrono::milliseconds(4294967295999), 4294967295u},
      {std::chrono::milliseconds(4294967296000), nullptr},
  };
  for (const auto& c : cases) {
    SystemReadings readings;
    readings.uptime = c.uptime;
    EXPECT_EQ(to_json(make_report(readings))["uptimeSeconds"], c.seconds) << c.uptime.count();
  }
}

// From these cases, charging follows the mains flag, so a full battery on mains reports true while
// unknown mains reports false. 5459 s / 60 = 90.98 is cut to 90 minutes. No battery, or no power
// status at all, gives null.
TEST(SystemReport, BatteryFromThePowerStatus) {
  using os::BatteryState;
  struct Case {
    const char* what;
    std::optional<os::PowerStatus> power;
    std::string battery;
  };
  const Case cases[] = {
      {"power status unreadable", std::nullopt, "null"},
      {"desktop without battery", os::PowerStatus{.ac_online = true, .batteries = {}}, "null"},
      {"laptop on mains, remaining time unknown",
       os::PowerStatus{.ac_online = true, .batteries = {battery(100.0f, BatteryState::full)}},
       R"({"levelPercent":100.0,"charging":true,"timeToEmptyMinutes":null})"},
      {"discharging, seconds cut to whole minutes",
       os::PowerStatus{.ac_online = false,
                       .batteries = {battery(42.3f, BatteryState::discharging, std::chrono::seconds(5459))}},
       R"({"levelPercent":42.3,"charging":false,"timeToEmptyMinutes":90})"},
      {"no mains supply listed, level unknown",
       os::PowerStatus{.ac_online = std::nullopt, .batteries = {battery(std::nullopt, BatteryState::unknown)}},
       R"({"levelPercent":null,"charging":false,"timeToEmptyMinutes":null})"},
  };
  for (const auto& c : cases) {
    SystemReadings readings;
    readings.power = c.power;
    EXPECT_EQ(core::json::write_compact(to_json(make_report(readings))["battery"]), c.battery) << c.what;
  }
}

// The CPU sample interval is shortened to 20 ms to keep the test quick. The fake listing has an
// empty AdapterRAM, which yields null vram, and a last block with only a name and no closing blank
// line, which is still reported. The battery folder mimics a power-supply tree, and
// time_to_empty_now 600 appears as 10 minutes.
TEST(SystemReport, LiveCollectionUsesTheAdapterQueryAndPowerSources) {
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);
  write_fake_wmic(dir->path(), R"(AdapterRAM=\r\nDriverVersion=1.2\r\nName=Fake One\r\n\r\nName=Fake Two)");
  write_text(dir->path() / "power" / "BAT0" / "type", "Battery\n");
  write_text(dir->path() / "power" / "BAT0" / "capacity", "55\n");
  write_text(dir->path() / "power" / "BAT0" / "status", "Discharging\n");
  write_text(dir->path() / "power" / "BAT0" / "time_to_empty_now", "600\n");

  DiagnosticSources sources;
  sources.cpu_sample_interval = 20ms;
  sources.adapter_query.program = (dir->path() / "wmic").string();
  sources.power_supply_root = dir->path() / "power";
  const auto report = to_json(collect_system_info(sources));
  EXPECT_EQ(core::json::write_compact(report["gpus"]),
            R"([{"name":"Fake One","vendor":null,"driverVersion":"1.2","vramBytes":null},)"
            R"({"name":"Fake Two","vendor":null,"driverVersion":null,"vramBytes":null}])");
  EXPECT_EQ(core::json::write_compact(report["battery"]),
            R"({"levelPercent":55.0,"charging":false,"timeToEmptyMinutes":10})");
  // Memory and CPU come from the real machine, so only bounds are checked.
  EXPECT_GT(report["memory"]["totalBytes"].get<double>(), 0);
  EXPECT_GE(report["cpu"]["logicalCores"].get<int>(), 1);

  // No such program on this machine: no adapters, the rest still filled.
  sources.adapter_query.program = (dir->path() / "absent" / "wmic").string();
  sources.power_supply_root = dir->path() / "no-power";
  const auto without = to_json(collect_system_info(sources));
  EXPECT_EQ(without["gpus"], ordered_json::array());
  EXPECT_EQ(without["battery"], nullptr);
  EXPECT_TRUE(without["os"]["name"].is_string());
  EXPECT_GT(without["memory"]["totalBytes"].get<double>(), 0);
}

// Every character outside ASCII letters, digits, '.', '-' and '_' becomes exactly one underscore,
// including each multi-byte sequence. A name of only dots, such as "..", is left as is.
TEST(DiagnosticFileName, KeepsOnlyPortableCharactersOnePerCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"diagnostic-2024_01.txt", "diagnostic-2024_01.txt"},
      {"../report 1.txt", ".._report_1.txt"},
      {"/etc/passwd", "_etc_passwd"},
      {"a\\b:c*?\"<>|", "a_b_c______"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "___"},  // three non-ASCII letters
      {"na\xC3\xAFve \xF0\x9F\x8E\xAC.log", "na_ve__.log"},
      {"bad\xFF\xFE", "bad__"},  // bytes that are no UTF-8 count one each
      {"tab\tnl\n", "tab_nl_"},
      {"..", ".."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_diagnostic_file_name(c.in), c.out) << c.in;
}

TEST(DiagnosticFile, WritesOnlyInsideTheDownloadFolder) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs);
  const shell::PathResolver paths("zelk", lookup(*dirs));
  const auto downloads = dirs->download_dir();
  // Removing the folder first checks that the write creates it.
  std::filesystem::remove_all(downloads);  // made on demand

  // The sanitized name keeps the file inside downloads, and nothing appears at the root.
  auto written = write_diagnostic_file(paths, "../report 1.txt", "line one\nünïcode\n");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, downloads / ".._report_1.txt");
  EXPECT_EQ(read_text(*written), "line one\nünïcode\n");
  EXPECT_FALSE(std::filesystem::exists(dirs->root() / "report 1.txt"));

  // Writing the same name again must replace the earlier content rather than append to it.
  auto rewritten = write_diagnostic_file(paths, "../report 1.txt", "short");
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_EQ(read_text(*rewritten), "short");  // truncated, not appended

  // A link planted under the name is replaced by the new file, never written through.
  const auto outside = dirs->root() / "outside.txt";
  write_text(outside, "keep");
  // A symbolic link and a hard link to a file outside downloads are planted under names the write
  // will use.
  std::filesystem::create_symlink(outside, downloads / "linked.txt");
  std::filesystem::create_hard_link(outside, downloads / "hard.txt");
  const auto reference = downloads / "reference.txt";
  // A file made with O_CREAT|O_EXCL and mode 0644 records what permissions a plain create gets
  // under the current umask, for the comparison below.
  const int fd = ::open(reference.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const char* planted : {"linked.txt", "hard.txt"}) {
    auto replaced = write_diagnostic_file(paths, planted, "report");
    ASSERT_TRUE(replaced) << planted << ": " << replaced.error();
    EXPECT_FALSE(std::filesystem::is_symlink(*replaced)) << planted;
    // A link count of 1 shows the new file is a separate inode, so the hard link to outside.txt
    // was detached rather than written through.
    EXPECT_EQ(std::filesystem::hard_link_count(*replaced), 1u) << planted;
    EXPECT_EQ(read_text(*replaced), "report") << planted;
    // The mode a plain create gives, as before.
    EXPECT_EQ(std::filesystem::status(*replaced).permissions(), std::filesystem::status(reference).permissions())
        << planted;
  }
  EXPECT_EQ(read_text(outside), "keep");

  ::mkfifo((downloads / "pipe.txt").c_str(), 0600);
  std::filesystem::create_directory(downloads / "folder.txt");
  struct Refusal {
    std::string filename;
    std::string error;
  };
  // An empty name, "." and ".." resolve to the download folder itself or its parent, so they fail
  // as directories. The FIFO fails as not a regular file and stays in place, and the planted
  // directory stays empty.
  const Refusal refusals[] = {
      {"", "write failed: Is a directory"},
      {".", "write failed: Is a directory"},
      {"..", "write failed: Is a directory"},
      {"pipe.txt", "write failed: not a regular file"},
      {"folder.txt", "write failed: Is a directory"},
  };
  for (const auto& r : refusals) {
    auto refused = write_diagnostic_file(paths, r.filename, "x");
    // The failure message is only streamed when the ASSERT fails, which is when refused holds a
    // path, so refused-> is valid there.
    ASSERT_FALSE(refused) << r.filename << " wrote " << refused->string();
    EXPECT_EQ(refused.error(), r.error) << r.filename;
  }
  EXPECT_EQ(std::filesystem::status(downloads / "pipe.txt").type(), std::filesystem::file_type::fifo);
  EXPECT_TRUE(std::filesystem::is_empty(downloads / "folder.txt"));
  // No temporary file is left behind by a write or a refusal.
  std::set<std::string> names;
  // The listing must hold exactly the written, planted and reference names, so any extra name
  // would be a leftover temporary.
  for (const auto& entry : std::filesystem::directory_iterator(downloads)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{".._report_1.txt", "folder.txt", "hard.txt", "linked.txt", "pipe.txt",
                                          "reference.txt"}));
}

TEST(DiagnosticFile, ReportsAnUnusableDownloadFolder) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs);
  // With no variables at all, the resolver has no download folder, and the write fails with that
  // prefix before touching the disk.
  auto none = write_diagnostic_file(shell::PathResolver("zelk", lookup({})), "a.txt", "x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("download dir unavailable: ")) << none.error();

  write_text(dirs->root() / "file", "not a folder");
  // The download folder is placed under a regular file, so creating it fails with ENOTDIR.
  auto blocked = write_diagnostic_file(
      shell::PathResolver("zelk", lookup({{"XDG_DOWNLOAD_DIR", (dirs->root() / "file" / "downloads").string()}})),
      "a.txt", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "mkdir failed: Not a directory");
}

// Runs the diagnostic commands through the app's dispatcher and a headless runner. The environment
// comes from the temporary XDG folders, so written files land in the test's download folder.
class DiagnosticCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dirs = testing::TempXdgDirs::create();
    ASSERT_TRUE(dirs);
    // Held by the fixture, the temporary folders live until the fixture is destroyed, after every
    // call has run.
    dirs_ = std::make_unique<testing::TempXdgDirs>(std::move(*dirs));
    auto created = os::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(created) << created.error();
    runtime_ = std::move(*created);
    app_ = std::make_unique<shell::App>(runtime_->executor(), shell::AppOptions{.environment = lookup(*dirs_)});
    ASSERT_TRUE(app_->add_commands(commands::app_commands()));
    runner_ = std::make_unique<shell::HeadlessRunner>(*app_);
    ASSERT_TRUE(runner_->wait_ready());
  }
  // The runner is built on *app_, so it must go first. The runtime and folders are released
  // afterwards with the other members.
  void TearDown() override {
    runner_.reset();
    app_.reset();
  }
  shell::CommandResult call(std::string cmd, ordered_json args = ordered_json::object()) {
    return runner_->invoke(shell::InvokeRequest{std::move(cmd), std::move(args)});
  }

  std::unique_ptr<testing::TempXdgDirs> dirs_;
  std::unique_ptr<os::Runtime> runtime_;
  std::unique_ptr<shell::App> app_;
  std::unique_ptr<shell::HeadlessRunner> runner_;
};

// Keys are checked one at a time, filename before content. A wrong type names the JSON kind and
// value. A valid call answers the written path, with the space in the name turned into an
// underscore.
TEST_F(DiagnosticCommands, WriteNeedsBothTextsAndAnswersThePath) {
  struct Case {
    ordered_json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"content", "x"}},
       "invalid args `filename` for command `write_diagnostic_file`: command write_diagnostic_file missing required "
       "key filename"},
      {{{"filename", "a.txt"}},
       "invalid args `content` for command `write_diagnostic_file`: command write_diagnostic_file missing required "
       "key content"},
      {{{"filename", 7}, {"content", "x"}},
       "invalid args `filename` for command `write_diagnostic_file`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto reply = call("write_diagnostic_file", c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    EXPECT_EQ(reply.error(), c.error);
  }
  auto written = call("write_diagnostic_file", {{"filename", "zelk diag.txt"}, {"content", "report"}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (dirs_->download_dir() / "zelk_diag.txt").string());
  EXPECT_EQ(read_text(dirs_->download_dir() / "zelk_diag.txt"), "report");
}

// The reply keeps the report's member order. usagePercent is a number because the live path takes
// a CPU sample.
TEST_F(DiagnosticCommands, CollectAnswersTheWholeReport) {
  auto reply = call("collect_system_diagnostic");
  ASSERT_TRUE(reply) << reply.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "appVersion", "shellVersion", "buildTarget", "uptimeSeconds",
                                            "os", "cpu", "memory", "gpus", "disks", "battery"}));
  EXPECT_EQ((*reply)["buildTarget"], std::string(os::HostPlatform::build_target));
  EXPECT_TRUE((*reply)["cpu"]["usagePercent"].is_number()) << (*reply)["cpu"].dump();
}

// The real program with a fake "wmic" first on its PATH.
TEST(DiagnosticsBridge, ReportsTheAdaptersOfAWmicOnPathAndWritesTheFile) {
  // Checks the same two commands through the real program, with a fake wmic first on its PATH.
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs);
  auto bin = testing::TempDir::create();
  ASSERT_TRUE(bin);
  // This listing uses a different key order and \n line ends. The RAM value 256 comes back as
  // 256.0.
  write_fake_wmic(bin->path(), R"(DriverVersion=5.0\nName=Bridge GPU\nAdapterRAM=256\n)");

  testing::BridgeOptions options;
  // The program binary is looked up next to this test binary, found through /proc/self/exe.
  options.executable = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelk";
  options.env = dirs->env();
  const char* path = std::getenv("PATH");
  // The fake folder goes first on PATH, so the program's adapter query runs the script. A fallback
  // PATH is used when none is set.
  options.env.push_back("PATH=" + bin->path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  auto started = testing::BridgeProcess::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& zelk = **started;

  auto report = zelk.request("collect_system_diagnostic");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(core::json::write_compact((*report)["ok"]["gpus"]),
            R"([{"name":"Bridge GPU","vendor":null,"driverVersion":"5.0","vramBytes":256.0}])")
      << report->dump();

  // A hard link planted under the name the write will take: the write must not reach its target.
  const auto outside = dirs->root() / "outside.txt";
  write_text(outside, "keep");
  // The download folder must exist before a hard link can be planted in it.
  std::filesystem::create_directories(dirs->download_dir());
  std::filesystem::create_hard_link(outside, dirs->download_dir() / ".._out.txt");
  auto written = zelk.request("write_diagnostic_file", {{"filename", "../out.txt"}, {"content", "hi"}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["ok"], (dirs->download_dir() / ".._out.txt").string()) << written->dump();
  EXPECT_EQ(read_text(dirs->download_dir() / ".._out.txt"), "hi");
  EXPECT_EQ(read_text(outside), "keep");

  // After stdin is closed, the test expects the program to exit on its own with code 0 within 10
  // s.
  zelk.close_stdin();
  auto code = zelk.wait_exit(10s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace zelk::host::diagnostics

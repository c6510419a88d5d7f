#pragma once
// System diagnostics for the interface's diagnostics page: a report of the machine gathered
// fresh on every call, and saving a text the interface composed into the user's download
// folder.
//
// The report is built in two steps so that tests can feed fixed readings: `read_system`
// takes the platform layer's readings (blocking: a 200 ms processor sample and up to 2 s for
// the adapter query), `make_report` turns them into the record. Every failing source leaves
// only its own member null, empty or zero. Any thread, but `read_system` and
// `collect_system_info` block: the commands run them on the main thread, as synchronous
// commands do.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/os/graphics.hpp"
#include "zelk/os/power.hpp"
#include "zelk/os/system_info.hpp"
#include "zelk/shell/invoke.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::host::diagnostics {

// ---- The report, as the interface receives it (camelCase, keys in declaration order). ----

struct OsInfo {
  std::string name;                           // os-release NAME, e.g. "Debian GNU/Linux"
  std::optional<std::string> version;         // VERSION_ID, else VERSION, else "Unknown"
  std::optional<std::string> kernel_version;  // the kernel release (our build number); none when empty
  std::string arch;                           // the build's machine name, "x86_64"
};

struct CpuInfo {
  std::optional<std::string> brand;
  std::optional<std::uint32_t> physical_cores;
  std::optional<std::uint32_t> logical_cores;
  std::optional<std::uint32_t> frequency_mhz;
  std::optional<float> usage_percent;  // mean over the logical processors; none when none sampled
};

struct MemoryInfo {  // bytes; written as double-precision numbers
  double total_bytes = 0;
  double available_bytes = 0;
  double used_bytes = 0;
  double swap_total_bytes = 0;
  double swap_used_bytes = 0;
};

struct GpuInfo {  // "vendor" is always written as null
  std::string name;
  std::optional<std::string> driver_version;
  std::optional<double> vram_bytes;
};

struct DiskInfo {
  std::string name;
  std::string mount_point;
  double total_bytes = 0;
  double available_bytes = 0;
  std::optional<std::string> file_system;
  std::optional<bool> is_removable;
};

struct BatteryInfo {
  std::optional<float> level_percent;  // none above 100
  bool charging = false;               // mains online
  std::optional<std::uint64_t> time_to_empty_minutes;
};

struct SystemInfoReport {
  std::optional<std::string> hostname;
  std::string app_version;
  std::string shell_version;
  std::string build_target;
  std::optional<std::uint32_t> uptime_seconds;  // none when it does not fit 32 bits
  OsInfo os;
  CpuInfo cpu;
  MemoryInfo memory;
  std::vector<GpuInfo> gpus;
  std::vector<DiskInfo> disks;
  std::optional<BatteryInfo> battery;  // none without a system battery
};

[[nodiscard]] nlohmann::ordered_json to_json(const SystemInfoReport& report);

// ---- Gathering. ----

// What the report is made of: the platform layer's readings, unchanged.
struct SystemReadings {
  os::OsInfo os;
  os::CpuInfo cpu;
  std::optional<os::CpuUsage> cpu_usage;  // none when /proc/stat could not be sampled
  std::optional<os::MemoryInfo> memory;   // none when unreadable
  std::optional<std::string> host_name;
  std::chrono::milliseconds uptime{0};
  std::vector<os::GraphicsAdapter> adapters;
  std::vector<os::DiskInfo> disks;
  std::optional<os::PowerStatus> power;  // none when the power status cannot be read
};

// Where the readings come from; the defaults are the live system. Tests shorten the times
// and point the sources at fakes.
struct DiagnosticSources {
  std::chrono::milliseconds cpu_sample_interval{200};
  os::GraphicsAdapterQuery adapter_query{};  // "wmic", 2 s
  std::filesystem::path mounts_file = "/proc/self/mounts";
  std::filesystem::path power_supply_root = "/sys/class/power_supply";
};

// Reads every source in the order that fixes the call's duration: operating system,
// processor (sampled over the interval), memory, host name, uptime, adapters, disks, power.
[[nodiscard]] SystemReadings read_system(const DiagnosticSources& sources = {});

// Pure: the report for `readings`, with this build's fixed texts. Texts from the system are
// made valid UTF-8 (invalid bytes replaced).
[[nodiscard]] SystemInfoReport make_report(const SystemReadings& readings);

// The gatherer behind `collect_system_diagnostic`: read_system then make_report.
[[nodiscard]] SystemInfoReport collect_system_info(const DiagnosticSources& sources = {});

// ---- The diagnostic file. ----

// ASCII letters, digits, '-', '.' and '_' stay; every other character (one UTF-8 sequence, or
// one byte that is not part of one) becomes one '_'. So the name has no separator, but may
// still be "", "." or "..", which write_diagnostic_file refuses.
[[nodiscard]] std::string sanitize_diagnostic_file_name(std::string_view filename);

// Writes `content` to the sanitised name inside the download folder (created when missing) as
// a new file renamed over whatever file stood there: a planted hard link or symlink is
// replaced, never written through; a folder or a FIFO under the name is refused. Returns the
// written path. Errors: "download dir unavailable: {}", "mkdir failed: {}", "write failed: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_diagnostic_file(
    const shell::PathResolver& paths, std::string_view filename, std::string_view content);

}  // namespace zelk::host::diagnostics

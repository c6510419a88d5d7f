/*
 * Builds the diagnostics report and saves diagnostic files. Gathering calls each platform reader
 * once in read_system, then make_report turns the raw readings into the record through small
 * per-section helpers (system, processor, memory, battery), passing every system text through
 * UTF-8 repair. to_json then writes that record with the interface's camelCase keys in a fixed
 * order. Saving is separate: the requested name is sanitised, checked against folder names and
 * written by replacement into the download folder.
 */
#include "diagnostics/diagnostics.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "zelk/core/debug_list.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/os/files.hpp"
#include "zelk/os/platform.hpp"
#include "zelk/os/text.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host::diagnostics {
namespace {

using nlohmann::ordered_json;
using core::json::write_f32;
using core::json::write_f64;

// Our own shell layer stands where a web-view application shell would be.
constexpr std::string_view kShellVersion = "0.1.0";

// An empty optional becomes JSON null rather than a dropped key, so every key of the report is
// always present.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// An absent text stays absent; only a present one goes through the UTF-8 repair.
std::optional<std::string> lossy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return os::to_utf8_lossy(*text);
}

OsInfo os_info_of(const os::OsInfo& info) {
  OsInfo out;
  out.name = os::to_utf8_lossy(info.release.name);
  // VERSION_ID wins over VERSION; with neither, the literal "Unknown" is stored, so this path
  // never leaves the version empty.
  if (info.release.version_id) {
    out.version = os::to_utf8_lossy(*info.release.version_id);
  } else if (info.release.version) {
    out.version = os::to_utf8_lossy(*info.release.version);
  } else {
    out.version = "Unknown";
  }
  // An empty kernel release leaves kernel_version none, which is written as null.
  if (!info.kernel_release.empty()) out.kernel_version = os::to_utf8_lossy(info.kernel_release);
  // The architecture is the build's machine name, not a value read from the running system.
  out.arch = std::string(os::HostPlatform::machine);
  return out;
}

CpuInfo cpu_info_of(const os::CpuInfo& cpu, const std::optional<os::CpuUsage>& usage) {
  CpuInfo out;
  out.brand = lossy(cpu.brand);
  out.physical_cores = cpu.physical_cores;
  out.logical_cores = cpu.logical_cores;
  out.frequency_mhz = cpu.frequency_mhz;
  // Mean of the per-processor percentages: samples 10, 30 and 50 give 30. With no sample or an
  // empty list the division is skipped and usage stays none.
  if (usage && !usage->per_cpu_percent.empty()) {
    float sum = 0;
    for (const float percent : usage->per_cpu_percent) sum += percent;
    out.usage_percent = sum / static_cast<float>(usage->per_cpu_percent.size());
  }
  return out;
}

// A missing memory reading yields all zeros rather than nulls, because MemoryInfo holds plain
// doubles.
MemoryInfo memory_info_of(const std::optional<os::MemoryInfo>& memory) {
  if (!memory) return {};
  return MemoryInfo{static_cast<double>(memory->total_memory_bytes),
                    static_cast<double>(memory->available_memory_bytes),
                    static_cast<double>(memory->used_memory_bytes()), static_cast<double>(memory->total_swap_bytes),
                    static_cast<double>(memory->used_swap_bytes())};
}

std::optional<BatteryInfo> battery_info_of(const std::optional<os::PowerStatus>& power) {
  // No readable power status, or no battery present, gives none, which is written as a null
  // "battery".
  if (!power || !power->battery_present()) return std::nullopt;
  BatteryInfo out;
  // A level above 100 is dropped and left none; exactly 100 is kept.
  if (const auto level = power->battery_percent(); level && *level <= 100.0f) out.level_percent = *level;
  // Charging is true only when ac_online compares equal to true; any other state counts as not
  // charging.
  out.charging = power->ac_online == true;
  // The first battery reporting a time to empty supplies it and later ones are ignored. Its count
  // is divided by 60 and truncated: 5430 gives 90.
  for (const auto& battery : power->batteries) {
    if (battery.time_to_empty) {
      out.time_to_empty_minutes = static_cast<std::uint64_t>(battery.time_to_empty->count()) / 60;
      break;
    }
  }
  return out;
}

}  // namespace

// Float fields go through write_f32 or write_f64, every GPU's "vendor" is null, and nested objects
// keep their key order because ordered_json is used throughout.
ordered_json to_json(const SystemInfoReport& report) {
  ordered_json gpus = ordered_json::array();
  for (const auto& gpu : report.gpus) {
    gpus.push_back(ordered_json{{"name", gpu.name},
                                {"vendor", nullptr},
                                {"driverVersion", or_null(gpu.driver_version)},
                                {"vramBytes", gpu.vram_bytes ? write_f64(*gpu.vram_bytes) : ordered_json(nullptr)}});
  }
  ordered_json disks = ordered_json::array();
  for (const auto& disk : report.disks) {
    disks.push_back(ordered_json{{"name", disk.name},
                                 {"mountPoint", disk.mount_point},
                                 {"totalBytes", write_f64(disk.total_bytes)},
                                 {"availableBytes", write_f64(disk.available_bytes)},
                                 {"fileSystem", or_null(disk.file_system)},
                                 {"isRemovable", or_null(disk.is_removable)}});
  }
  // Null unless the report holds a battery, in which case it becomes an object of three keys.
  ordered_json battery = nullptr;
  if (report.battery) {
    const auto& b = *report.battery;
    battery = ordered_json{{"levelPercent", b.level_percent ? write_f32(*b.level_percent) : ordered_json(nullptr)},
                           {"charging", b.charging},
                           {"timeToEmptyMinutes", or_null(b.time_to_empty_minutes)}};
  }
  const auto& cpu = report.cpu;
  const auto& memory = report.memory;
  return ordered_json{
      {"hostname", or_null(report.hostname)},
      {"appVersion", report.app_version},
      {"shellVersion", report.shell_version},
      {"buildTarget", report.build_target},
      {"uptimeSeconds", or_null(report.uptime_seconds)},
      {"os",
       {{"name", report.os.name},
        {"version", or_null(report.os.version)},
        {"kernelVersion", or_null(report.os.kernel_version)},
        {"arch", report.os.arch}}},
      {"cpu",
       {{"brand", or_null(cpu.brand)},
        {"physicalCores", or_null(cpu.physical_cores)},
        {"logicalCores", or_null(cpu.logical_cores)},
        {"frequencyMhz", or_null(cpu.frequency_mhz)},
        {"usagePercent", cpu.usage_percent ? write_f32(*cpu.usage_percent) : ordered_json(nullptr)}}},
      {"memory",
       {{"totalBytes", write_f64(memory.total_bytes)},
        {"availableBytes", write_f64(memory.available_bytes)},
        {"usedBytes", write_f64(memory.used_bytes)},
        {"swapTotalBytes", write_f64(memory.swap_total_bytes)},
        {"swapUsedBytes", write_f64(memory.swap_used_bytes)}}},
      {"gpus", std::move(gpus)},
      {"disks", std::move(disks)},
      {"battery", std::move(battery)},
  };
}

// Each reader runs once, in sequence. A failed processor sample or memory read leaves its optional
// empty; the other results are stored as returned. The processor sample blocks for the configured
// interval.
SystemReadings read_system(const DiagnosticSources& sources) {
  SystemReadings readings;
  readings.os = os::read_os_info();
  readings.cpu = os::read_cpu_info();
  if (auto usage = os::sample_cpu_usage(sources.cpu_sample_interval)) readings.cpu_usage = std::move(*usage);
  if (auto memory = os::read_memory_info()) readings.memory = *memory;
  readings.host_name = os::host_name();
  readings.uptime = os::time_since_boot();
  readings.adapters = os::query_graphics_adapters(sources.adapter_query);
  readings.disks = os::read_disks(sources.mounts_file);
  readings.power = os::read_power_status(sources.power_supply_root);
  return readings;
}

SystemInfoReport make_report(const SystemReadings& readings) {
  SystemInfoReport report;
  report.os = os_info_of(readings.os);
  report.cpu = cpu_info_of(readings.cpu, readings.cpu_usage);
  report.memory = memory_info_of(readings.memory);
  report.hostname = lossy(readings.host_name);
  // The app version comes from a default-constructed AppMetadata, not from the readings.
  report.app_version = shell::AppMetadata{}.version;
  report.shell_version = std::string(kShellVersion);
  report.build_target = std::string(os::HostPlatform::build_target);
  // Milliseconds are divided by 1000 and truncated: 90500 ms gives 90 s. A negative result or one
  // above the 32-bit maximum leaves uptime_seconds none.
  const auto seconds = readings.uptime.count() / 1000;
  if (seconds >= 0 && seconds <= std::numeric_limits<std::uint32_t>::max())
    report.uptime_seconds = static_cast<std::uint32_t>(seconds);
  for (const auto& adapter : readings.adapters)
    report.gpus.push_back({os::to_utf8_lossy(adapter.name), lossy(adapter.driver_version), adapter.memory_bytes});
  // Disk byte counts are converted to double, matching the report's number type.
  for (const auto& disk : readings.disks) {
    report.disks.push_back({os::to_utf8_lossy(disk.name), os::to_utf8_lossy(disk.mount_point),
                            static_cast<double>(disk.total_bytes), static_cast<double>(disk.available_bytes),
                            os::to_utf8_lossy(disk.file_system), disk.is_removable});
  }
  report.battery = battery_info_of(readings.power);
  return report;
}

SystemInfoReport collect_system_info(const DiagnosticSources& sources) { return make_report(read_system(sources)); }

// The walk advances one UTF-8 sequence at a time and judges it by its first byte. A multi-byte
// character therefore never survives and becomes a single '_': "a/é.txt" gives "a__.txt".
std::string sanitize_diagnostic_file_name(std::string_view filename) {
  std::string out;
  out.reserve(filename.size());
  std::size_t at = 0;
  while (at < filename.size()) {
    const char c = filename[at];
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    out += kept ? c : '_';
    // A sequence length of zero is raised to 1, so the loop always advances and an unpaired byte
    // becomes its own '_'.
    at += std::max<std::size_t>(core::utf8_sequence_length(filename, at), 1);
  }
  return out;
}

// Steps in order: resolve the download folder, create it with any parents, sanitise the name,
// refuse folder names, then write. The first failure returns its prefixed text and stops the rest.
std::expected<std::filesystem::path, std::string> write_diagnostic_file(const shell::PathResolver& paths,
                                                                        std::string_view filename,
                                                                        std::string_view content) {
  auto dir = paths.download_dir();
  if (!dir) return std::unexpected(fmt::format("download dir unavailable: {}", dir.error()));
  std::error_code ec;
  // The error_code overload reports failure instead of throwing; an already existing folder is not
  // an error.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(fmt::format("mkdir failed: {}", ec.message()));

  const auto name = sanitize_diagnostic_file_name(filename);
  // These name the folder itself or its parent: never opened.
  if (name.empty() || name == "." || name == "..") return std::unexpected(fmt::format("write failed: {}", std::strerror(EISDIR)));
  // The sanitised name has no separator, so the path always lies directly inside the download
  // folder.
  const auto path = *dir / name;

  // A fresh file renamed into place: a link planted under this name in the shared downloads
  // folder is replaced, never written through.
  if (auto written = os::write_file_replacing(path, content, 0644); !written)
    return std::unexpected(fmt::format("write failed: {}", written.error()));
  return path;
}

}  // namespace zelk::host::diagnostics

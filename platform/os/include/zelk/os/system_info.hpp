#pragma once

// What the machine is: processor, memory, volumes, operating system, host
// name and time since boot, read from /proc, statvfs, uname and os-release.
//
// Each source has a parse function over the file's text (so fixed text can
// be fed in) and a live reader. Readers block briefly on file reads (and the
// CPU usage sample sleeps for its interval): call them off the event loop.
// Any thread; nothing is cached.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::os {

// ---- memory (/proc/meminfo) ----

struct MemoryInfo {
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t available_memory_bytes = 0;  // MemAvailable, estimated on old kernels
  std::uint64_t free_memory_bytes = 0;
  std::uint64_t total_swap_bytes = 0;
  std::uint64_t free_swap_bytes = 0;

  [[nodiscard]] std::uint64_t used_memory_bytes() const noexcept {
    return total_memory_bytes > available_memory_bytes ? total_memory_bytes - available_memory_bytes : 0;
  }
  [[nodiscard]] std::uint64_t used_swap_bytes() const noexcept {
    return total_swap_bytes > free_swap_bytes ? total_swap_bytes - free_swap_bytes : 0;
  }
};

// Fails when MemTotal is missing.
[[nodiscard]] std::expected<MemoryInfo, std::string> parse_meminfo(std::string_view text);
[[nodiscard]] std::expected<MemoryInfo, std::string> read_memory_info();

// ---- processor (/proc/cpuinfo, /proc/stat) ----

struct CpuInfo {
  std::optional<std::string> brand;             // "model name" of the first processor
  std::uint32_t logical_cores = 0;              // processors listed
  std::optional<std::uint32_t> physical_cores;  // distinct (package, core) pairs; none when not listed
  std::optional<std::uint32_t> frequency_mhz;   // first processor's current clock, truncated
};

[[nodiscard]] CpuInfo parse_cpuinfo(std::string_view text);
// Falls back to cpufreq for the clock where cpuinfo has none (most ARM).
[[nodiscard]] CpuInfo read_cpu_info();

struct CpuTimes {
  std::uint64_t busy_ticks = 0;
  std::uint64_t total_ticks = 0;
};

struct CpuStat {
  CpuTimes all;
  std::vector<CpuTimes> per_cpu;  // in the order of cpu0, cpu1, ...
};

[[nodiscard]] std::expected<CpuStat, std::string> parse_proc_stat(std::string_view text);

struct CpuUsage {
  float mean_percent = 0;  // mean of the per-processor values
  std::vector<float> per_cpu_percent;
};

// Usage over the time between two samples; a processor with no ticks in
// between counts as idle.
[[nodiscard]] CpuUsage cpu_usage_between(const CpuStat& before, const CpuStat& after);
// Samples /proc/stat twice, `interval` apart; blocks for the interval.
[[nodiscard]] std::expected<CpuUsage, std::string> sample_cpu_usage(std::chrono::milliseconds interval);

// ---- volumes (/proc/self/mounts, statvfs) ----

struct MountEntry {
  std::string device;
  std::string mount_point;
  std::string file_system;
  std::string options;
};

// Octal escapes (\040 for a blank) are decoded; malformed lines are skipped.
[[nodiscard]] std::vector<MountEntry> parse_mounts(std::string_view text);
// Kernel and memory file systems that hold no user data (proc, sysfs, tmpfs, cgroup, ...).
[[nodiscard]] bool is_pseudo_file_system(std::string_view file_system);

struct DiskInfo {
  std::string name;         // the mounted device, e.g. "/dev/sda1"
  std::string mount_point;
  std::string file_system;  // e.g. "ext4"
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // free space usable without privileges
  std::optional<bool> is_removable;   // none when the device has no block entry
};

// Whether `device` (a /dev path) is a removable block device, looked up under
// `sys_class_block` (normally /sys/class/block); a partition answers for
// its disk.
[[nodiscard]] std::optional<bool> is_removable_device(
    std::string_view device, const std::filesystem::path& sys_class_block = "/sys/class/block");

// Mounted volumes in mount order, pseudo file systems and mounted files left
// out; a mount point mounted over keeps only its visible mount.
[[nodiscard]] std::vector<DiskInfo> read_disks(
    const std::filesystem::path& mounts_file = "/proc/self/mounts");

// ---- operating system (os-release, uname) ----

struct OsRelease {
  std::string name = "Linux";  // NAME; the os-release default when absent
  std::optional<std::string> version;  // VERSION, e.g. "12 (bookworm)"
  std::optional<std::string> version_id;  // VERSION_ID, e.g. "12"
  std::optional<std::string> pretty_name;
  std::optional<std::string> id;
};

[[nodiscard]] OsRelease parse_os_release(std::string_view text);

struct OsInfo {
  OsRelease release;
  std::string kernel_name;     // uname sysname, "Linux"
  std::string kernel_release;  // uname release, e.g. "6.1.0-18-amd64"
  std::string kernel_version;  // uname version (build text)
  std::string machine;         // uname machine, e.g. "x86_64"
};

// Reads /etc/os-release, else /usr/lib/os-release; defaults when neither exists.
[[nodiscard]] OsInfo read_os_info();

// ---- host and time ----

// None when the system call fails.
[[nodiscard]] std::optional<std::string> host_name();

// Seconds-with-fraction text of /proc/uptime as milliseconds.
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> parse_uptime(std::string_view text);
// Time since boot, suspend included (CLOCK_BOOTTIME): the system tick count.
[[nodiscard]] std::chrono::milliseconds time_since_boot() noexcept;

// ---- snapshot ----

struct SystemInfoOptions {
  // When set, CPU usage is sampled over this interval (the call blocks for it).
  std::optional<std::chrono::milliseconds> cpu_usage_interval;
};

struct SystemInfo {
  std::optional<std::string> host_name;
  OsInfo os;
  CpuInfo cpu;
  std::optional<CpuUsage> cpu_usage;  // none unless asked for or when /proc/stat is unreadable
  std::optional<MemoryInfo> memory;   // none when /proc/meminfo is unreadable
  std::vector<DiskInfo> disks;
  std::chrono::milliseconds uptime{0};
};

// Every source read fresh; a failing source leaves its member empty.
[[nodiscard]] SystemInfo read_system_info(const SystemInfoOptions& options = {});

}  // namespace zelk::os

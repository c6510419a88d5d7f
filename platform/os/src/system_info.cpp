/*
 * Gathers a snapshot of a Linux host from /proc, /sys, statvfs, uname and the clocks. Each area
 * has a parse_* function that works on file text alone and a read_* wrapper that loads the file
 * through read_text_file and passes the text on, so the parsers can be fed fixed text. Missing or
 * unreadable sources leave optional fields empty or return an error string; nothing here throws.
 * read_system_info calls every reader in turn, and when a usage interval is given it blocks the
 * caller for that long between two /proc/stat samples.
 */
#include "zelk/os/system_info.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace zelk::os {

namespace {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  // /proc files report size 0, so read to the end instead of by size.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::unexpected("cannot read " + path.string());
  }
  std::ostringstream text;
  text << file.rdbuf();
  return std::move(text).str();
}

// Returns a view into the input, so the result lives only as long as text; input made only of
// blanks gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Splits on '\n' without copying. A trailing newline yields no empty last line, but blank lines
  // in the middle are passed on as empty views.
  while (!text.empty()) {
    const auto end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Rejects empty or non-numeric text and values beyond 64 bits, but trailing characters after the
  // digits are accepted, so "12x" parses as 12.
  if (ec != std::errc{} || ptr == text.data()) {
    return std::nullopt;
  }
  return value;
}

// "key<blanks>:<blanks>value" as in meminfo and cpuinfo.
std::pair<std::string_view, std::string_view> split_key_value(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    // A line without a colon is returned whole as the key with an empty value.
    return {trim(line), {}};
  }
  return {trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

std::optional<std::uint32_t> narrow_u32(std::uint64_t value) {
  if (value > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// ---- memory ----

std::expected<MemoryInfo, std::string> parse_meminfo(std::string_view text) {
  MemoryInfo info;
  std::optional<std::uint64_t> total, available, free, buffers, cached;
  for_each_line(text, [&](std::string_view line) {
    auto [key, value] = split_key_value(line);
    // Values are in KiB despite the "kB" unit.
    std::uint64_t multiplier = 1;
    if (value.ends_with("kB")) {
      multiplier = 1024;
      value = trim(value.substr(0, value.size() - 2));
    }
    const auto number = parse_u64(value);
    if (!number) {
      // Lines whose value is not a number are skipped.
      return;
    }
    const std::uint64_t bytes = *number * multiplier;
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") free = bytes;
    else if (key == "Buffers") buffers = bytes;
    else if (key == "Cached") cached = bytes;
    else if (key == "SwapTotal") info.total_swap_bytes = bytes;
    else if (key == "SwapFree") info.free_swap_bytes = bytes;
  });
  // Only MemTotal is required; the other fields fall back to 0 or, for available memory, to an
  // estimate, and the swap fields keep MemoryInfo's own defaults when absent.
  if (!total) {
    return std::unexpected(std::string("meminfo has no MemTotal"));
  }
  info.total_memory_bytes = *total;
  info.free_memory_bytes = free.value_or(0);
  // Kernels before 3.14 lack MemAvailable; free plus page cache is the old estimate.
  info.available_memory_bytes =
      available.value_or(info.free_memory_bytes + buffers.value_or(0) + cached.value_or(0));
  return info;
}

std::expected<MemoryInfo, std::string> read_memory_info() {
  auto text = read_text_file("/proc/meminfo");
  if (!text) {
    return std::unexpected(text.error());
  }
  return parse_meminfo(*text);
}

// ---- processor ----

CpuInfo parse_cpuinfo(std::string_view text) {
  CpuInfo info;
  std::uint64_t processors = 0;
  // Keyed by the pair (physical id, core id), so logical processors sharing one core collapse into
  // one entry while equal core ids on different sockets stay apart.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id;
  bool any_core_id = false;
  for_each_line(text, [&](std::string_view line) {
    const auto [key, value] = split_key_value(line);
    if (key == "processor") {
      ++processors;
      // Cleared for each processor block so a block lacking "physical id" does not inherit the
      // previous block's socket.
      physical_id.clear();
    } else if (key == "model name" && processors == 1 && !info.brand) {
      info.brand = std::string(value);
    } else if (key == "cpu MHz" && processors == 1 && !info.frequency_mhz) {
      // The fraction is cut off, not rounded: "2394.998" becomes 2394.
      if (const auto mhz = parse_u64(value.substr(0, value.find('.')))) {
        info.frequency_mhz = narrow_u32(*mhz);
      }
    } else if (key == "physical id") {
      physical_id = std::string(value);
    } else if (key == "core id") {
      any_core_id = true;
      cores.emplace(physical_id, std::string(value));
    }
  });
  // Saturates at UINT32_MAX instead of failing.
  info.logical_cores = narrow_u32(processors).value_or(UINT32_MAX);
  // physical_cores stays empty when no block reports a core id.
  if (any_core_id) {
    info.physical_cores = narrow_u32(cores.size());
  }
  return info;
}

CpuInfo read_cpu_info() {
  CpuInfo info;
  if (auto text = read_text_file("/proc/cpuinfo")) {
    info = parse_cpuinfo(*text);
  }
  if (!info.frequency_mhz) {
    if (auto khz = read_text_file("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")) {
      if (const auto value = parse_u64(trim(*khz))) {
        // The value is in kHz: 2400000 becomes 2400 MHz.
        info.frequency_mhz = narrow_u32(*value / 1000);
      }
    }
  }
  return info;
}

std::expected<CpuStat, std::string> parse_proc_stat(std::string_view text) {
  CpuStat stat;
  bool found_all = false;
  for_each_line(text, [&](std::string_view line) {
    // Matches both the aggregate "cpu" line and the per-core "cpuN" lines.
    if (!line.starts_with("cpu")) {
      return;
    }
    std::istringstream fields{std::string(line)};
    std::string label;
    fields >> label;
    // user nice system idle iowait irq softirq steal; guest time is already
    // part of user time, so the guest columns are not added again.
    std::array<std::uint64_t, 8> ticks{};
    std::size_t read = 0;
    while (read < ticks.size() && fields >> ticks[read]) {
      ++read;
    }
    // User, nice, system and idle must all be present. Only the columns present are summed, and
    // ticks[4] stays zero when iowait is missing.
    if (read < 4) {
      return;
    }
    CpuTimes times;
    for (std::size_t i = 0; i < read; ++i) {
      times.total_ticks += ticks[i];
    }
    // Example: "cpu 10 0 5 80 5" gives total 100, idle 80 + 5 = 85 and busy 15.
    const std::uint64_t idle = ticks[3] + ticks[4];
    times.busy_ticks = times.total_ticks - idle;
    if (label == "cpu") {
      stat.all = times;
      found_all = true;
    } else {
      stat.per_cpu.push_back(times);
    }
  });
  if (!found_all) {
    return std::unexpected(std::string("/proc/stat has no cpu line"));
  }
  return stat;
}

namespace {

float usage_percent(const CpuTimes& before, const CpuTimes& after) {
  // A counter that did not advance or went backwards yields 0 instead of a negative value or a
  // division by zero.
  if (after.total_ticks <= before.total_ticks || after.busy_ticks < before.busy_ticks) {
    return 0.0f;
  }
  const auto total = static_cast<double>(after.total_ticks - before.total_ticks);
  const auto busy = static_cast<double>(after.busy_ticks - before.busy_ticks);
  // Example: busy going from 200 to 300 while total goes from 1000 to 1400 gives 100 / 400 * 100 =
  // 25.
  return static_cast<float>(std::min(100.0, busy / total * 100.0));
}

}  // namespace

CpuUsage cpu_usage_between(const CpuStat& before, const CpuStat& after) {
  CpuUsage usage;
  // Only CPUs present in both samples are compared, matched by position.
  const std::size_t count = std::min(before.per_cpu.size(), after.per_cpu.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    usage.per_cpu_percent.push_back(usage_percent(before.per_cpu[i], after.per_cpu[i]));
    sum += usage.per_cpu_percent.back();
  }
  // The mean is the unweighted average of the per-CPU values; the aggregate line is used only when
  // neither sample has per-CPU lines.
  usage.mean_percent = count > 0 ? sum / static_cast<float>(count) : usage_percent(before.all, after.all);
  return usage;
}

std::expected<CpuUsage, std::string> sample_cpu_usage(std::chrono::milliseconds interval) {
  auto read_stat = []() -> std::expected<CpuStat, std::string> {
    auto text = read_text_file("/proc/stat");
    if (!text) {
      return std::unexpected(text.error());
    }
    return parse_proc_stat(*text);
  };
  auto before = read_stat();
  if (!before) {
    return std::unexpected(before.error());
  }
  // Blocks the calling thread for the whole interval; the result covers the activity between the
  // two reads.
  std::this_thread::sleep_for(interval);
  auto after = read_stat();
  if (!after) {
    return std::unexpected(after.error());
  }
  return cpu_usage_between(*before, *after);
}

// ---- volumes ----

namespace {

// The kernel writes blank, tab, newline and backslash in mount fields as \ooo.
std::string decode_mount_field(std::string_view field) {
  std::string decoded;
  decoded.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash and all must be octal digits; otherwise the
    // backslash is copied literally.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // Example: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank, so "/mnt/my\040disk" becomes
        // "/mnt/my disk".
        decoded.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    decoded.push_back(field[i]);
  }
  return decoded;
}

}  // namespace

std::vector<MountEntry> parse_mounts(std::string_view text) {
  std::vector<MountEntry> entries;
  for_each_line(text, [&](std::string_view line) {
    std::array<std::string_view, 4> fields;
    std::size_t count = 0;
    // Takes at most four blank-separated fields (device, mount point, file system type and one
    // more) and ignores the rest of the line.
    while (count < fields.size()) {
      const auto start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) {
        break;
      }
      line.remove_prefix(start);
      const auto end = line.find_first_of(" \t");
      fields[count++] = line.substr(0, end);
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    // Lines with fewer than three fields are dropped, and a missing fourth field becomes an empty
    // string.
    if (count < 3) {
      return;
    }
    entries.push_back({decode_mount_field(fields[0]), decode_mount_field(fields[1]),
                       decode_mount_field(fields[2]), count > 3 ? decode_mount_field(fields[3]) : std::string()});
  });
  return entries;
}

bool is_pseudo_file_system(std::string_view file_system) {
  static constexpr std::array<std::string_view, 26> pseudo = {
      "autofs",   "binfmt_misc", "bpf",      "cgroup",     "cgroup2",  "configfs", "debugfs",
      "devpts",   "devtmpfs",    "efivarfs", "fusectl",    "hugetlbfs", "mqueue",  "nsfs",
      "proc",     "pstore",      "ramfs",    "rpc_pipefs", "securityfs", "selinuxfs", "squashfs",
      "sysfs",    "tmpfs",       "tracefs",  "fuse.gvfsd-fuse", "fuse.portal"};
  // The match is exact and case-sensitive, so fuse types other than the two listed are kept.
  return std::find(pseudo.begin(), pseudo.end(), file_system) != pseudo.end();
}

// Returns empty whenever the answer cannot be determined: names outside /dev, devices unknown to
// the block class, or a missing or unexpected removable flag.
std::optional<bool> is_removable_device(std::string_view device, const std::filesystem::path& sys_class_block) {
  if (!device.starts_with("/dev/")) {
    return std::nullopt;
  }
  std::error_code ec;
  // /dev/disk/by-*/ and /dev/mapper/ names are links to the kernel's name.
  std::filesystem::path node(device);
  // If the link cannot be resolved, the name is used as given.
  if (auto resolved = std::filesystem::canonical(node, ec); !ec) {
    node = resolved;
  }
  const auto entry = sys_class_block / node.filename();
  // The class entry is resolved to the device's own directory so that parent_path below reaches
  // the whole disk.
  auto directory = std::filesystem::canonical(entry, ec);
  if (ec) {
    return std::nullopt;
  }
  // Partitions carry a "partition" file, and the removable flag belongs to their parent disk, e.g.
  // sda1 reads it from sda.
  if (std::filesystem::exists(directory / "partition", ec)) {
    directory = directory.parent_path();
  }
  auto text = read_text_file(directory / "removable");
  if (!text) {
    return std::nullopt;
  }
  const auto flag = trim(*text);
  if (flag == "1") return true;
  if (flag == "0") return false;
  return std::nullopt;
}

std::vector<DiskInfo> read_disks(const std::filesystem::path& mounts_file) {
  std::vector<DiskInfo> disks;
  auto text = read_text_file(mounts_file);
  if (!text) {
    // An unreadable mounts file yields an empty list, not an error.
    return disks;
  }
  for (const auto& mount : parse_mounts(*text)) {
    if (is_pseudo_file_system(mount.file_system)) {
      continue;
    }
    std::error_code ec;
    // Bind-mounted files (container /etc/hosts and the like) are no volumes.
    if (!std::filesystem::is_directory(mount.mount_point, ec)) {
      continue;
    }
    // A mount point that statvfs cannot query is skipped.
    struct statvfs stats {};
    if (statvfs(mount.mount_point.c_str(), &stats) != 0) {
      continue;
    }
    // Sizes are block counts times the fragment size, so 1000 blocks of 4096 bytes give 4096000.
    // Free space uses f_bavail, the blocks available to unprivileged users.
    DiskInfo disk{mount.device,
                  mount.mount_point,
                  mount.file_system,
                  static_cast<std::uint64_t>(stats.f_blocks) * stats.f_frsize,
                  static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize,
                  is_removable_device(mount.device)};
    auto same = std::find_if(disks.begin(), disks.end(),
                             [&](const DiskInfo& d) { return d.mount_point == disk.mount_point; });
    if (same != disks.end()) {
      *same = std::move(disk);  // a later mount hides the earlier one
    } else {
      disks.push_back(std::move(disk));
    }
  }
  return disks;
}

// ---- operating system ----

namespace {

// Shell-like value: "double" (with \ escapes), 'single' or bare.
std::string unquote_os_release_value(std::string_view value) {
  // Single quotes are stripped with no escape handling.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    std::string result;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the next character kept literally, so "a\"b" becomes a"b; a
      // lone backslash at the end is kept.
      if (value[i] == '\\' && i + 1 < value.size()) {
        ++i;
      }
      result.push_back(value[i]);
    }
    return result;
  }
  return std::string(value);
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
  OsRelease release;
  for_each_line(text, [&](std::string_view line) {
    line = trim(line);
    // Comment lines and blank lines are skipped; unknown keys are read but ignored.
    if (line.empty() || line.front() == '#') {
      return;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      return;
    }
    const auto key = line.substr(0, equals);
    // A key that appears again overwrites the earlier value.
    std::string value = unquote_os_release_value(line.substr(equals + 1));
    if (key == "NAME") release.name = std::move(value);
    else if (key == "VERSION") release.version = std::move(value);
    else if (key == "VERSION_ID") release.version_id = std::move(value);
    else if (key == "PRETTY_NAME") release.pretty_name = std::move(value);
    else if (key == "ID") release.id = std::move(value);
  });
  return release;
}

OsInfo read_os_info() {
  OsInfo info;
  // The first readable file wins; /usr/lib is read only when /etc has none.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = read_text_file(path)) {
      info.release = parse_os_release(*text);
      break;
    }
  }
  utsname names{};
  // If uname fails, the kernel fields keep their defaults.
  if (uname(&names) == 0) {
    info.kernel_name = names.sysname;
    info.kernel_release = names.release;
    info.kernel_version = names.version;
    info.machine = names.machine;
  }
  return info;
}

// ---- host and time ----

std::optional<std::string> host_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  // One byte is held back so the zero-filled buffer stays terminated even if the name is
  // truncated.
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) {
    return std::nullopt;
  }
  return std::string(buffer.data());
}

std::expected<std::chrono::milliseconds, std::string> parse_uptime(std::string_view text) {
  text = trim(text);
  // Only the first field counts, so "123.4567 456.0" reads 123.4567 seconds.
  const auto seconds_text = text.substr(0, text.find_first_of(" \t"));
  double seconds = 0;
  auto [ptr, ec] = std::from_chars(seconds_text.data(), seconds_text.data() + seconds_text.size(), seconds);
  // An empty field, trailing characters in the field and negative values are rejected.
  if (ec != std::errc{} || ptr != seconds_text.data() + seconds_text.size() || seconds < 0) {
    return std::unexpected("unreadable uptime: " + std::string(seconds_text));
  }
  // Rounded to the nearest millisecond: 123.4567 s gives 123457 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.5));
}

std::chrono::milliseconds time_since_boot() noexcept {
  timespec now{};
  // CLOCK_BOOTTIME includes time spent suspended; the CLOCK_MONOTONIC fallback does not.
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
    clock_gettime(CLOCK_MONOTONIC, &now);
  }
  return std::chrono::seconds(now.tv_sec) +
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

// ---- snapshot ----

SystemInfo read_system_info(const SystemInfoOptions& options) {
  // Each source is read on its own, and a failing one leaves its field at the default instead of
  // failing the snapshot.
  SystemInfo info;
  info.host_name = host_name();
  info.os = read_os_info();
  info.cpu = read_cpu_info();
  // Without an interval no CPU usage is sampled and the call does not sleep.
  if (options.cpu_usage_interval) {
    if (auto usage = sample_cpu_usage(*options.cpu_usage_interval)) {
      info.cpu_usage = std::move(*usage);
    }
  }
  if (auto memory = read_memory_info()) {
    info.memory = *memory;
  }
  info.disks = read_disks();
  info.uptime = time_since_boot();
  return info;
}

}  // namespace zelk::os

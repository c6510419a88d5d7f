/*
 * Checks the Linux system-information readers in two ways. Each parser is fed fixed text shaped
 * like meminfo, cpuinfo, /proc/stat, a mounts table, os-release or /proc/uptime, and its result is
 * compared with values worked out by hand. read_disks and is_removable_device are pointed at files
 * and symlinks that TempDir builds in a throwaway directory. The last test takes a live snapshot
 * with read_system_info and compares it with what uname, sysconf and /proc/uptime report, so it
 * depends on the host machine rather than on fixed text.
 */
#include "zelk/os/system_info.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zelk::os {
namespace {

using namespace std::chrono_literals;

// Makes a uniquely named directory under the system temp path and removes it with all its contents
// on destruction, so each test gets an empty tree that does not outlive it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the six trailing X characters in the buffer it is given, so the pattern
    // must live in a writable string rather than a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "zelk-os-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  // Missing parent directories are created first, because the stream cannot open a file in a
  // directory that does not exist yet; the temporary stream closes the file at the end of the
  // statement.
  void write(const std::filesystem::path& relative, std::string_view text) const {
    std::filesystem::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative) << text;
  }

 private:
  std::filesystem::path path_;
};

// kB values are multiplied by 1024. Used memory is total minus available, (16314520 - 8000000) *
// 1024, and used swap is SwapTotal minus SwapFree, 2097148 - 1048574 = 1048574 kB.
TEST(Meminfo, ReadsKibibytesAsBytesAndEstimatesAvailableOnOldKernels) {
  auto current = parse_meminfo(
      "MemTotal:       16314520 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n"
      "Buffers:           20000 kB\nCached:          3000000 kB\nSwapTotal:       2097148 kB\n"
      "SwapFree:        1048574 kB\nHugePages_Total:       0\n");
  ASSERT_TRUE(current.has_value()) << current.error();
  EXPECT_EQ(current->total_memory_bytes, 16314520ull * 1024);
  EXPECT_EQ(current->available_memory_bytes, 8000000ull * 1024);
  EXPECT_EQ(current->used_memory_bytes(), (16314520ull - 8000000ull) * 1024);
  EXPECT_EQ(current->total_swap_bytes, 2097148ull * 1024);
  EXPECT_EQ(current->used_swap_bytes(), 1048574ull * 1024);

  // Without MemAvailable, available memory is MemFree + Buffers + Cached = 1000 + 200 + 300 = 1500
  // kB, and a missing SwapTotal reads as zero swap.
  auto old = parse_meminfo("MemTotal: 4000 kB\nMemFree: 1000 kB\nBuffers: 200 kB\nCached: 300 kB\n");
  ASSERT_TRUE(old.has_value()) << old.error();
  EXPECT_EQ(old->available_memory_bytes, 1500ull * 1024);
  EXPECT_EQ(old->total_swap_bytes, 0u);

  // A text without MemTotal is an error rather than a zero-sized snapshot.
  EXPECT_FALSE(parse_meminfo("MemFree: 1000 kB\n").has_value());
}

// Builds one blank-line-terminated processor block in x86 layout. The model name and cpu MHz carry
// the index, so a test can tell which block they were read from; the .875 fraction shows how
// fractions are treated.
std::string x86_processor(int index, int package, int core) {
  std::ostringstream text;
  text << "processor\t: " << index << "\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU " << index
       << " @ 3.00GHz\ncpu MHz\t\t: " << 2900 + index << ".875\nphysical id\t: " << package
       << "\nsiblings\t: 4\ncore id\t\t: " << core << "\ncpu cores\t: 2\n\n";
  return text.str();
}

TEST(Cpuinfo, CountsLogicalAndPhysicalCoresAndReadsTheFirstProcessor) {
  // Two packages of two cores with two hyper-threads each.
  std::string text;
  int index = 0;
  // For each package, core ids 0 and 1 each appear twice, giving eight logical processors but only
  // four distinct (package, core) pairs.
  for (int package = 0; package < 2; ++package) {
    for (int thread = 0; thread < 2; ++thread) {
      for (int core = 0; core < 2; ++core) {
        text += x86_processor(index++, package, core);
      }
    }
  }
  auto info = parse_cpuinfo(text);
  EXPECT_EQ(info.logical_cores, 8u);
  EXPECT_EQ(info.physical_cores, 4u);
  // Brand and frequency come from block 0: "Test CPU 0" and 2900.875 MHz, expected as 2900, so the
  // fraction is dropped, not rounded.
  EXPECT_EQ(info.brand, "Test CPU 0 @ 3.00GHz");
  EXPECT_EQ(info.frequency_mhz, 2900u);

  // Blocks without physical id, core id, model name or cpu MHz still count as logical cores, but
  // the other fields stay empty instead of being guessed.
  auto arm = parse_cpuinfo(
      "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n\n"
      "processor\t: 1\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n");
  EXPECT_EQ(arm.logical_cores, 2u);
  EXPECT_EQ(arm.physical_cores, std::nullopt);
  EXPECT_EQ(arm.brand, std::nullopt);
  EXPECT_EQ(arm.frequency_mhz, std::nullopt);

  // Empty input yields zero logical cores, not an error.
  EXPECT_EQ(parse_cpuinfo("").logical_cores, 0u);
}

TEST(ProcStat, UsageIsBusyShareOfTicksPerProcessorAndTheirMean) {
  auto before = parse_proc_stat(
      "cpu  200 0 100 1700 0 0 0 0 0 0\ncpu0 100 0 50 850 0 0 0 0 0 0\n"
      "cpu1 100 0 50 850 0 0 0 0 0 0\nintr 12345\nctxt 999\n");
  // cpu0: 75 busy of 100 ticks; cpu1: 20 busy (incl. irq) of 80, 10 of them iowait idle.
  auto after = parse_proc_stat(
      "cpu  295 0 125 1765 10 5 0 0 0 0\ncpu0 160 0 65 875 0 0 0 0 0 0\n"
      "cpu1 115 0 50 900 10 5 0 0 0 0\n");
  ASSERT_TRUE(before.has_value() && after.has_value());
  // Only the cpuN lines become per_cpu entries; the aggregate line and the intr/ctxt lines do not.
  ASSERT_EQ(before->per_cpu.size(), 2u);
  // Busy share is non-idle ticks over all ticks gained, with iowait counted as idle. cpu1 gains 15
  // user, 5 irq, 50 idle and 10 iowait, so 20 of 80 gives 25%. The expected mean of 50 is the
  // average of 75 and 25, whereas the aggregate cpu line would give 125 of 200, or 62.5%.
  auto usage = cpu_usage_between(*before, *after);
  ASSERT_EQ(usage.per_cpu_percent.size(), 2u);
  EXPECT_FLOAT_EQ(usage.per_cpu_percent[0], 75.0f);
  EXPECT_FLOAT_EQ(usage.per_cpu_percent[1], 25.0f);
  EXPECT_FLOAT_EQ(usage.mean_percent, 50.0f);

  // No time passed: idle, not a division by zero.
  EXPECT_FLOAT_EQ(cpu_usage_between(*before, *before).mean_percent, 0.0f);
  // Text with no cpu lines fails to parse.
  EXPECT_FALSE(parse_proc_stat("intr 1\n").has_value());
}

TEST(Mounts, DecodesEscapesAndSkipsShortLines) {
  // The octal escape \040 decodes to a space, the single-field line is skipped, and the last line
  // counts even without a trailing newline.
  auto mounts = parse_mounts(
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /media/my\\040disk vfat rw 0 0\n"
      "garbage\n"
      "proc /proc proc rw 0 0");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[1].device, "/dev/sdb1");
  EXPECT_EQ(mounts[1].mount_point, "/media/my disk");
  EXPECT_EQ(mounts[1].file_system, "vfat");
  EXPECT_EQ(mounts[2].mount_point, "/proc");
}

TEST(Mounts, DisksLeaveOutPseudoSystemsFilesAndHiddenMounts) {
  TempDir dir;
  dir.write("volume/file", "x");
  const auto volume = dir.path() / "volume";
  // Of proc, tmpfs, a mount over a regular file, and two devices mounted on the same directory,
  // only the later of the two is expected to remain.
  dir.write("mounts", "proc /proc proc rw 0 0\n"
                      "tmpfs /dev/shm tmpfs rw 0 0\n"
                      "/dev/first " + volume.string() + " ext4 rw 0 0\n" +
                      "/dev/file-bind " + (volume / "file").string() + " ext4 rw 0 0\n" +
                      "/dev/second " + volume.string() + " xfs rw 0 0\n");
  auto disks = read_disks(dir.path() / "mounts");
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].name, "/dev/second");
  EXPECT_EQ(disks[0].file_system, "xfs");
  EXPECT_EQ(disks[0].mount_point, volume.string());
  // Sizes come from the real file system under the temp directory, so only their relation is
  // checked.
  EXPECT_GT(disks[0].total_bytes, 0u);
  EXPECT_LE(disks[0].available_bytes, disks[0].total_bytes);
  EXPECT_EQ(disks[0].is_removable, std::nullopt);

  // A mounts file that does not exist gives an empty list, not an error.
  EXPECT_TRUE(read_disks(dir.path() / "missing").empty());
}

TEST(Mounts, RemovableFlagComesFromTheWholeDisk) {
  TempDir sys;
  // In this fake sysfs the partition sdz1 has no removable file of its own, so a true answer can
  // only come from its parent directory sdz, reached through the relative class/block symlink.
  sys.write("devices/usb/sdz/removable", "1\n");
  sys.write("devices/usb/sdz/sdz1/partition", "1\n");
  sys.write("devices/pci/nvme9n1/removable", "0\n");
  std::filesystem::create_directories(sys.path() / "class/block");
  std::filesystem::create_directory_symlink("../../devices/usb/sdz/sdz1", sys.path() / "class/block/sdz1");
  std::filesystem::create_directory_symlink("../../devices/pci/nvme9n1", sys.path() / "class/block/nvme9n1");
  const auto block = sys.path() / "class/block";

  EXPECT_EQ(is_removable_device("/dev/sdz1", block), true);
  EXPECT_EQ(is_removable_device("/dev/nvme9n1", block), false);
  // A device with no class/block entry, or a source that is not a /dev path, gives no answer
  // rather than false.
  EXPECT_EQ(is_removable_device("/dev/sdy1", block), std::nullopt);
  EXPECT_EQ(is_removable_device("overlay", block), std::nullopt);
}

TEST(OsRelease, UnquotesValuesAndDefaultsTheName) {
  // Comments, blank lines and the line without '=' are skipped; single and double quotes are
  // removed and backslash escapes inside double quotes are undone.
  auto release = parse_os_release(
      "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME='Debian GNU/Linux'\n"
      "VERSION_ID=\"12\"\nVERSION=\"12 \\\"bookworm\\\"\"\nID=debian\n\nBROKEN LINE\n");
  EXPECT_EQ(release.name, "Debian GNU/Linux");
  EXPECT_EQ(release.pretty_name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(release.version_id, "12");
  EXPECT_EQ(release.version, "12 \"bookworm\"");
  EXPECT_EQ(release.id, "debian");

  // With nothing to read, the name falls back to "Linux" and optional fields stay empty.
  auto empty = parse_os_release("");
  EXPECT_EQ(empty.name, "Linux");
  EXPECT_EQ(empty.version, std::nullopt);
}

TEST(Uptime, ParsesSecondsWithFraction) {
  // 4202.31 s becomes 4202310 ms; only the first number is reflected in the result.
  EXPECT_EQ(parse_uptime("4202.31 33291.39\n"), std::chrono::milliseconds(4202310));
  EXPECT_EQ(parse_uptime("0.00 0.00"), std::chrono::milliseconds(0));
  EXPECT_FALSE(parse_uptime("soon").has_value());
  EXPECT_FALSE(parse_uptime("").has_value());
}

TEST(SystemInfo, LiveSnapshotIsConsistentWithTheKernel) {
  auto info = read_system_info({.cpu_usage_interval = 50ms});

  // Each field is checked against an independent kernel source read here: uname for host and
  // kernel release, sysconf for online processors and physical memory, and /proc/uptime.
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(info.host_name, std::string(names.nodename));
  EXPECT_EQ(info.os.kernel_release, names.release);
  EXPECT_FALSE(info.os.release.name.empty());

  EXPECT_EQ(info.cpu.logical_cores, static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  ASSERT_TRUE(info.cpu_usage.has_value());
  // One usage entry per logical core ties the /proc/stat sampling to the processor count.
  EXPECT_EQ(info.cpu_usage->per_cpu_percent.size(), info.cpu.logical_cores);
  EXPECT_GE(info.cpu_usage->mean_percent, 0.0f);
  EXPECT_LE(info.cpu_usage->mean_percent, 100.0f);

  ASSERT_TRUE(info.memory.has_value());
  EXPECT_EQ(info.memory->total_memory_bytes,
            static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_LE(info.memory->available_memory_bytes, info.memory->total_memory_bytes);

  // The root mount must survive the disk filters with a nonzero size.
  EXPECT_TRUE(std::any_of(info.disks.begin(), info.disks.end(),
                          [](const DiskInfo& d) { return d.mount_point == "/" && d.total_bytes > 0; }));

  std::ifstream file("/proc/uptime");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto proc_uptime = parse_uptime(text);
  ASSERT_TRUE(proc_uptime.has_value());
  // The two uptime readings are taken at different moments, so they may differ by up to two
  // seconds.
  EXPECT_LT(std::chrono::abs(info.uptime - *proc_uptime), 2s);
}

}  // namespace
}  // namespace zelk::os

/*
 * Lists graphics adapters by running the Windows wmic tool on win32_VideoController in list format
 * and parsing its Key=Value output. Blank lines end records; each record with a Name becomes one
 * adapter, with driver version and adapter memory when present. A failed run, a timeout or a
 * non-zero exit gives an empty list.
 */
#include "zelk/os/graphics.hpp"

#include <charconv>
#include <system_error>

#include "zelk/os/process.hpp"
#include "zelk/os/text.hpp"

namespace zelk::os {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Accepts a leading '+', which from_chars alone rejects; the whole text must be a number, so "" or
// "12 MB" give none.
std::optional<double> parse_double(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
  return value;
}

struct Pending {
  std::optional<std::string> name;
  std::optional<std::string> driver_version;
  std::optional<double> memory_bytes;

  void flush_into(std::vector<GraphicsAdapter>& adapters) {
    // Only a record with a Name becomes an adapter; after one is added every field is cleared for
    // the next record.
    if (!name) return;
    adapters.push_back({std::move(*name), std::move(driver_version), memory_bytes});
    *this = {};
  }
};

}  // namespace

std::vector<GraphicsAdapter> parse_wmic_video_controllers(std::string_view text) {
  constexpr std::string_view name_key = "Name=";
  constexpr std::string_view memory_key = "AdapterRAM=";
  constexpr std::string_view driver_key = "DriverVersion=";
  std::vector<GraphicsAdapter> adapters;
  Pending pending;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is consumed whole.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) {
      pending.flush_into(adapters);
    } else if (line.starts_with(name_key)) {
      pending.name = std::string(line.substr(name_key.size()));
    } else if (line.starts_with(memory_key)) {
      // An empty or non-numeric AdapterRAM leaves the memory unknown.
      pending.memory_bytes = parse_double(trim(line.substr(memory_key.size())));
    } else if (line.starts_with(driver_key)) {
      pending.driver_version = std::string(line.substr(driver_key.size()));
    }
  }
  pending.flush_into(adapters);
  return adapters;
}

std::vector<GraphicsAdapter> query_graphics_adapters(const GraphicsAdapterQuery& query) {
  ProcessRequest request;
  request.program = query.program;
  request.args = {"path", "win32_VideoController", "get", "Name,AdapterRAM,DriverVersion", "/format:list"};
  request.time_limit = query.time_limit;
  request.kill_grace = std::chrono::milliseconds(100);
  auto result = run_process(request);
  if (!result || result->timed_out || result->exit_code != 0) return {};
  return parse_wmic_video_controllers(to_utf8_lossy(result->stdout_text));
}

}  // namespace zelk::os

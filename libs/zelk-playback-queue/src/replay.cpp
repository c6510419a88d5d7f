/*
 * Turns one scenario line into at most one output line by driving the queue core in core_. The
 * word snapshot writes the core's state, restore followed by JSON replaces that state, and any
 * other line is read as an event whose effects come back as a compact JSON array. Read failures
 * come back as a one-key error object instead.
 */
#include "zelk/playback_queue/replay.hpp"

#include "zelk/core/json/parser.hpp"
#include "zelk/core/json/writer.hpp"

namespace zelk::playback_queue {
namespace {

// Builds the one-key object, e.g. the prefix "queue restore parse: " followed by the reader's
// message.
std::string error_line(std::string_view prefix, const std::string& message) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["error"] = std::string(prefix) + message;
  return core::json::write_compact(out);
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

std::optional<std::string> QueueReplay::feed(std::string_view line) {
  // Drops one trailing carriage return, so files with CRLF endings give the same results as plain
  // ones.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // blank runs first, so front() is never reached on an empty line.
  if (blank(line) || line.front() == '#' || line.front() == '=') return std::nullopt;

  if (line == "snapshot") return core::json::write_compact(nlohmann::ordered_json(core_.snapshot()));

  constexpr std::string_view restore_word = "restore ";
  if (line.substr(0, restore_word.size()) == restore_word) {
    auto tree = core::json::parse(line.substr(restore_word.size()));
    if (!tree) return error_line("queue restore parse: ", tree.error());
    auto snapshot = read_queue_snapshot(*tree);
    if (!snapshot) return error_line("queue restore parse: ", snapshot.error());
    core_.restore(std::move(*snapshot));
    // A successful restore yields the JSON text null, so a scenario can check it with = null.
    return "null";
  }

  // Read as `queue_dispatch` reads its argument: a parsed value on the event road.
  auto tree = core::json::parse(line);
  if (!tree) return error_line("queue dispatch parse: ", tree.error());
  auto event = read_queue_event(*tree);
  if (!event) return error_line("queue dispatch parse: ", event.error());
  return core::json::write_compact(effects_to_json(core_.reduce(std::move(*event))));
}

}  // namespace zelk::playback_queue

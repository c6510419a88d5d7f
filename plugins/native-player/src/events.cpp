#include "zelk/native_player/events.hpp"

#include "zelk/core/json/parser.hpp"
#include "zelk/core/json/reader.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::native_player {

namespace json = core::json;

namespace {

const core::Logger& events_log() {
  static const core::Logger log = core::logger(core::target("native_player::events"));
  return log;
}

// The plain wording (null as "unit value") would also take a numeric tag as
// a variant index; an Event's tag must be a string, so a tag of any other
// kind is read in the value wording, which refuses it.
json::Dialect dialect_for(const json::Value& v) {
  const json::Value* tag = nullptr;
  if (v.is_object()) {
    for (const json::Value::Member& m : v.members) {
      if (m.key == "type") {
        tag = &m.value;
        break;
      }
    }
  } else if (v.is_array() && !v.items.empty()) {
    tag = &v.items.front();
  }
  return tag != nullptr && !tag->is_string() ? json::Dialect::value : json::Dialect::plain;
}

core::expected<playback::Event, std::string> decode_tree(const json::Value& v) {
  return json::read_tree<playback::Event>(v, playback::zelk_json_reader(std::type_identity<playback::Event>{}),
                                          dialect_for(v));
}

bool is_engine_ended(const nlohmann::ordered_json& v) {
  if (!v.is_object()) return false;
  const auto it = v.find("type");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "engineEnded";
}

}  // namespace

core::expected<playback::Event, std::string> decode_event(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return core::unexpected(std::move(tree.error()));
  return decode_tree(*tree);
}

core::expected<playback::Event, std::string> decode_event(const nlohmann::ordered_json& value) {
  auto tree = json::from_ordered_json(value);
  if (!tree) return core::unexpected(std::move(tree.error()));
  return decode_tree(*tree);
}

std::optional<playback::Event> event_from_native(std::string_view name, std::string_view payload) {
  if (name == engine_event_name) {
    auto event = decode_event(payload);
    if (!event) return std::nullopt;
    return std::move(*event);
  }
  if (name == playlist_advanced_event_name) return playback::Event{playback::events::AdoptEngineClock{}};
  return std::nullopt;
}

void emit_engine_event(const shell::AppHandle& app, const HostEventReceiver& host, std::string_view name,
                       std::string_view payload) {
  if (host) host(app, name, payload);
  // The interface gets the payload with its key order; repeated keys keep the last.
  auto parsed = json::parse_ordered(payload);
  if (!parsed) {
    events_log()->warn("[native-player] invalid event json for {}: {}", name, parsed.error());
    return;
  }
  // The end of the media is the host's business alone.
  if (is_engine_ended(*parsed)) return;
  if (auto sent = app.emit(name, *parsed); !sent) {
    events_log()->warn("[native-player] emit {} failed: {}", name, sent.error());
  }
}

}  // namespace zelk::native_player

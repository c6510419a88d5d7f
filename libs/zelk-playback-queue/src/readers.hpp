#pragma once
// The readers of the queue's records, found by `reader_of<T>()` through
// argument-dependent lookup; shared by the record and event sources.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "zelk/core/json/reader.hpp"
#include "zelk/playback_queue/records.hpp"

namespace zelk::playback_queue {

namespace json = core::json;

const json::Reader<PlayableKind>& zelk_json_reader(std::type_identity<PlayableKind>);
const json::Reader<EntryOrigin>& zelk_json_reader(std::type_identity<EntryOrigin>);
const json::Reader<Repeat>& zelk_json_reader(std::type_identity<Repeat>);
const json::Reader<ItemRef>& zelk_json_reader(std::type_identity<ItemRef>);
const json::Reader<Artwork>& zelk_json_reader(std::type_identity<Artwork>);
const json::Reader<CreditRef>& zelk_json_reader(std::type_identity<CreditRef>);
const json::Reader<ItemCard>& zelk_json_reader(std::type_identity<ItemCard>);
const json::Reader<QueueEntry>& zelk_json_reader(std::type_identity<QueueEntry>);
const json::Reader<QueueContext>& zelk_json_reader(std::type_identity<QueueContext>);
const json::Reader<Order>& zelk_json_reader(std::type_identity<Order>);
const json::Reader<QueueSnapshot>& zelk_json_reader(std::type_identity<QueueSnapshot>);

// Indexes and positions: u64 with the size type's name in the texts.
const json::Reader<std::uint64_t>& index_reader();

// A record reader whose wrong-type text names the record's length, as in
// "expected struct ItemRef with 6 elements". Text reads go to `inner` as they are.
template <class T>
class ShapedReader final : public json::ReaderImpl<T> {
 public:
  ShapedReader(json::Reader<T> inner, std::string expecting)
      : inner_(std::move(inner)),
        not_string_(json::string_reader(expecting)),
        string_(json::u64_reader(std::move(expecting))) {}
  json::detail::Status read(json::detail::Stream& s, T& out) const override { return inner_.impl().read(s, out); }
  json::detail::Status read(const json::Value& v, json::Dialect d, T& out) const override {
    if (v.is_object() || v.is_array()) return inner_.impl().read(v, d, out);
    // Both fail on such a value, with the kit's own rendering of what was met.
    std::string text;
    std::uint64_t number = 0;
    return v.is_string() ? string_.impl().read(v, d, number) : not_string_.impl().read(v, d, text);
  }

 private:
  json::Reader<T> inner_;
  json::Reader<std::string> not_string_;
  json::Reader<std::uint64_t> string_;
};

template <class T>
json::Reader<T> shaped(json::Reader<T> inner, std::size_t members, std::string_view name) {
  return json::Reader<T>(std::make_shared<ShapedReader<T>>(
      std::move(inner), "struct " + std::string(name) + " with " + std::to_string(members) + " elements"));
}

// The kit's dialect of each road.
inline json::Dialect dialect_of(Road road) {
  return road == Road::event ? json::Dialect::buffered : json::Dialect::value;
}

// A std::optional written as null when absent.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace zelk::playback_queue

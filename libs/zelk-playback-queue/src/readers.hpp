#pragma once
// The readers of the queue's records, found by `reader_of<T>()` through
// argument-dependent lookup; shared by the record and event sources.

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

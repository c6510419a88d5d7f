#pragma once
// One table per record, read by its three users: the strict reader, the JSON
// writer and the debug rendering of logs. A table lists the record's members
// in declaration order, which is the order of the keys on writing and of the
// values in the array form, so reading and writing cannot drift apart.
//
//   constexpr auto kScanStarted = table<ScanStartedEvent>("ScanStartedEvent",
//       field("libraryId", &ScanStartedEvent::library_id).named("library_id"));
//
// Presence is the JSON kit's (reader.hpp): `required`; `optional` (absent or
// null is none, but the array form must hold the value); `defaulted` (absent,
// or left off at the end of the array form, keeps the member's initial value).
// `when_set()` leaves an empty optional or an empty list out when writing.
//
// Tables are constant data; everything here is a pure function (any thread).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelk/core/json/debug.hpp"
#include "zelk/core/json/parser.hpp"
#include "zelk/core/json/reader.hpp"
#include "zelk/core/json/writer.hpp"

// For the sources that describe records with the tables below.
namespace zelk::client {
namespace json = core::json;
using Json = nlohmann::ordered_json;
}  // namespace zelk::client

namespace zelk::client::detail {

using json::detail::IsOptional;
using json::detail::IsVector;

template <class Rec, class M>
struct Field {
  std::string_view key;
  std::string_view name;  // the member's own name in debug renderings; the key when empty
  M Rec::*member;
  json::Presence presence = json::Presence::required;
  bool omit_empty = false;
  json::Reader<M> (*reader)() = nullptr;  // nullptr: reader_of<M>()

  constexpr Field named(std::string_view n) const {
    Field f = *this;
    f.name = n;
    return f;
  }
  constexpr Field optional() const {
    Field f = *this;
    f.presence = json::Presence::optional;
    return f;
  }
  constexpr Field defaulted() const {
    Field f = *this;
    f.presence = json::Presence::defaulted;
    return f;
  }
  constexpr Field when_set() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
  constexpr Field read_with(json::Reader<M> (*r)()) const {
    Field f = *this;
    f.reader = r;
    return f;
  }
};

template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view key, M Rec::*member) {
  return Field<Rec, M>{key, {}, member};
}

template <class Rec, class... M>
struct Table {
  std::string_view name;  // the record's type name, as the error texts quote it
  std::tuple<Field<Rec, M>...> fields;
};

template <class Rec, class... M>
constexpr Table<Rec, M...> table(std::string_view name, Field<Rec, M>... fields) {
  return Table<Rec, M...>{name, std::tuple<Field<Rec, M>...>(fields...)};
}

// ----- reading -----

template <class Rec, class... M>
[[nodiscard]] json::Reader<Rec> build_reader(const Table<Rec, M...>& t) {
  json::RecordSpec<Rec> spec{std::string(t.name)};
  std::apply(
      [&](const auto&... f) {
        auto add = [&](const auto& one) {
          using Member = std::remove_cvref_t<decltype(std::declval<Rec&>().*(one.member))>;
          auto added =
              spec.field(std::string(one.key), one.member, one.reader ? one.reader() : json::reader_of<Member>());
          if (one.presence == json::Presence::optional) added.optional();
          if (one.presence == json::Presence::defaulted) added.defaulted();
        };
        (add(f), ...);
      },
      t.fields);
  return spec.build();
}

// The server's answers are read as a whole tree first, so the record faults
// carry no position (only syntax errors do, in the parser's own words).
template <class T>
[[nodiscard]] std::expected<T, std::string> read_document(std::string_view text, const json::Reader<T>& reader) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return json::read_tree<T>(*tree, reader);
}

// ----- writing -----

// Enumerations provide `wire_name(E)` and nested records `wire_value(const R&)`
// next to their type (found by lookup in the argument's namespace).
template <class T>
[[nodiscard]] Json wire_value(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? wire_value(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(wire_value(e));
    return out;
  } else if constexpr (std::same_as<T, float>) {
    return json::write_f32(v);
  } else if constexpr (std::same_as<T, double>) {
    return json::write_f64(v);
  } else if constexpr (std::is_enum_v<T>) {
    return Json(std::string(wire_name(v)));
  } else {
    return Json(v);
  }
}

template <class T>
[[nodiscard]] bool is_empty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else {
    return false;
  }
}

template <class Rec, class... M>
void write_fields(const Rec& rec, const Table<Rec, M...>& t, Json& out) {
  std::apply(
      [&](const auto&... f) {
        auto put = [&](const auto& one) {
          const auto& value = rec.*(one.member);
          if (one.omit_empty && is_empty(value)) return;
          out[std::string(one.key)] = wire_value(value);
        };
        (put(f), ...);
      },
      t.fields);
}

template <class Rec, class... M>
[[nodiscard]] Json write_record(const Rec& rec, const Table<Rec, M...>& t) {
  Json out = Json::object();
  write_fields(rec, t, out);
  return out;
}

// ----- debug rendering -----

// `TypeName { member: value, ... }`; enumerations provide `debug_text(E)`.
template <class Rec, class... M>
[[nodiscard]] std::string debug_record(const Rec& rec, const Table<Rec, M...>& t) {
  json::DebugStruct out(t.name);
  std::apply([&](const auto&... f) { (out.field(f.name.empty() ? f.key : f.name, rec.*(f.member)), ...); }, t.fields);
  return out.finish();
}

}  // namespace zelk::client::detail

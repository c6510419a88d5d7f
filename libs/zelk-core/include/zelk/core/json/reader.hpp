#pragma once
// Declarative strict record readers.
//
// A record is described once, as a `Reader<T>` built from its fields, and is then
// read from JSON text (with " at line L column C" in the error texts) or from an
// nlohmann value handed over by the web view (the same texts without positions).
// The reading rules are the system's single set of rules for records:
//
//   - keys match exactly; a key the record does not list is skipped with its
//     value, which must still be JSON the parser accepts: the nesting limit,
//     the number range and surrogate pairs hold inside it too;
//   - a listed key given twice fails with "duplicate field `k`" as soon as the
//     second key is read;
//   - a required key that is absent fails with "missing field `k`" (the first
//     in declaration order), an optional one reads as none (so does `null`), a
//     defaulted one takes its default (`null` there is a wrong type);
//   - a value of the wrong JSON type fails with "invalid type: <found>,
//     expected <what>", an integer out of range with "invalid value: ...",
//     and so does a number beyond f32's range for an f32 (it would read as
//     infinity, which is written back as null);
//   - a record may also be given as an array of its values in declaration
//     order; values may be left off at the end down to the last field that is
//     not defaulted ("invalid length N, expected struct X with K elements").
//
// The reader reads text in one pass, so the first fault in text order is the one
// reported, at the place where reading stopped; syntax errors inside skipped
// values count too. Nesting of 128 arrays/objects fails ("recursion limit
// exceeded"). A reader either returns the whole record or an error.
//
// Describing a record:
//
//   struct Item { std::string id; std::optional<std::int32_t> priority; bool on = false; };
//
//   const json::Reader<Item>& zelk_json_reader(std::type_identity<Item>) {
//     static const auto reader = json::RecordSpec<Item>("Item")
//         .field("id", &Item::id)
//         .field("priority", &Item::priority).optional()
//         .field("on", &Item::on).defaulted()
//         .build();
//     return reader;
//   }
//
// `zelk_json_reader`, declared next to the type, is found by `reader_of<T>()`,
// so `read_text<Item>(text)` and fields of type Item, std::vector<Item> or
// std::optional<Item> need no further wiring. A type that contains itself
// (a tree) names its own reader through `deferred<T>()`.
//
// Threading: readers are immutable once built and may be shared and used from
// any thread at once. Build them once (function-local statics) rather than per
// call. Every read returns a fresh value owned by the caller.

#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/core/expected.hpp"
#include "zelk/core/json/parser.hpp"

namespace zelk::core::json {

// The wording of faults when reading a tree rather than text.
enum class Dialect : std::uint8_t {
  value,     // a JSON value handed over whole (command arguments): null reads "null"
  buffered,  // members buffered while an enumeration's tag was looked for:
             // `{}` counts as a unit value, a tag may be a variant number
  plain,     // the generic wording of records decoded from events: null reads
             // "unit value"; otherwise as `buffered`
};

// How a field behaves when its key is absent (see the essay above).
enum class Presence : std::uint8_t { required, optional, defaulted };

namespace detail {

class Stream;

inline constexpr std::size_t no_position = static_cast<std::size_t>(-1);

// A reading failure: its message and the byte offset whose line and column the
// final text names (no_position until the enclosing value assigns one).
struct Fault {
  std::string message;
  std::size_t at = no_position;
};
using Status = std::optional<Fault>;  // empty: success

// A non-owning reference to a callable, valid for the duration of one call.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, FunctionRef> && std::invocable<F&, A...>)
  FunctionRef(F&& f) noexcept  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(o), std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

struct Number {
  NumberKind kind = NumberKind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// Primitive reads. Each follows the strict rules and produces the system's texts.
Status read_string(Stream& s, std::string_view expecting, std::string& out);
Status read_string(const Value& v, Dialect d, std::string_view expecting, std::string& out);
// The string handed to `visit` lives only during the call; a fault `visit`
// returns is placed just after the string.
Status read_string_with(Stream& s, std::string_view expecting,
                        FunctionRef<Status(std::string_view)> visit);
Status read_string_with(const Value& v, Dialect d, std::string_view expecting,
                        FunctionRef<Status(std::string_view)> visit);
Status read_bool(Stream& s, bool& out);
Status read_bool(const Value& v, Dialect d, bool& out);
// Any JSON number; integers out of [min, max] and float literals fail.
Status read_integer(Stream& s, std::string_view expecting, std::int64_t min, std::uint64_t max,
                    Number& out);
Status read_integer(const Value& v, Dialect d, std::string_view expecting, std::int64_t min,
                    std::uint64_t max, Number& out);
// Any JSON number (floats accept integers).
Status read_number(Stream& s, std::string_view expecting, Number& out);
Status read_number(const Value& v, Dialect d, std::string_view expecting, Number& out);
// `null` consumed: none is true; otherwise nothing is consumed.
Status read_null_or(Stream& s, bool& none);
Status read_seq(Stream& s, std::string_view expecting, FunctionRef<Status(Stream&)> element);
Status read_seq(const Value& v, Dialect d, std::string_view expecting,
                FunctionRef<Status(const Value&)> element);
Status read_map(Stream& s, std::string_view expecting,
                FunctionRef<Status(Stream&, std::string&&)> entry);
Status read_map(const Value& v, Dialect d, std::string_view expecting,
                FunctionRef<Status(const std::string&, const Value&)> entry);
Status read_any(Stream& s, Value& out);
// An array of exactly `size` elements ("a tuple of size N").
Status read_tuple(Stream& s, std::size_t size, FunctionRef<Status(Stream&, std::size_t)> element);
Status read_tuple(const Value& v, Dialect d, std::size_t size,
                  FunctionRef<Status(const Value&, std::size_t)> element);
// A custom message with no position of its own: the enclosing record places it.
Fault custom(std::string message);

// Runs `body` over `text`, then requires only whitespace to follow. Returns the
// rendered error text on failure.
std::optional<std::string> run_text(std::string_view text, FunctionRef<Status(Stream&)> body);
std::string render(const Fault& fault);

class FieldCore {
 public:
  explicit FieldCore(std::string key_) : key(std::move(key_)) {}
  FieldCore(const FieldCore&) = delete;
  FieldCore& operator=(const FieldCore&) = delete;
  virtual ~FieldCore() = default;
  virtual Status read(Stream& s, void* record) const = 0;
  virtual Status read(const Value& v, Dialect d, void* record) const = 0;
  virtual void absent(void* record) const = 0;

  std::string key;
  std::vector<std::string> aliases;
  Presence presence = Presence::required;
};

// The field table of one record type and the reading of objects and arrays.
class RecordCore {
 public:
  explicit RecordCore(std::string name);
  Status read(Stream& s, void* record) const;
  Status read(const Value& v, Dialect d, void* record) const;
  void seal();

  std::string name;
  std::vector<std::unique_ptr<FieldCore>> fields;
  bool deny_unknown = false;
  bool array_form = true;

 private:
  [[nodiscard]] int lookup(std::string_view key) const;
  Status visit_map(Stream& s, void* record) const;
  Status visit_seq(Stream& s, void* record) const;
  using Seen = std::bitset<256>;  // fields met so far; records hold at most 256
  Status finish_absent(const Seen& seen, void* record) const;

  std::string expecting_;
  std::string length_text_;
  std::vector<std::string_view> expected_names_;
  std::vector<std::pair<std::string_view, int>> index_;  // sorted by key
};

// The names of an enumeration's variants, aliases included.
class VariantTable {
 public:
  void add(std::string name, std::vector<std::string> aliases);
  void seal();
  [[nodiscard]] int lookup(std::string_view name) const;
  [[nodiscard]] std::size_t size() const { return names_.size(); }
  [[nodiscard]] Fault unknown(std::string_view name) const;
  // The variant identifier at the stream: a string naming a variant.
  Status read_identifier(Stream& s, std::size_t& index) const;
  Status read_identifier(const Value& v, Dialect d, std::size_t& index) const;

 private:
  std::vector<std::vector<std::string>> names_;  // per variant, sorted
  std::vector<std::string_view> expected_;
  std::vector<std::pair<std::string_view, int>> index_;
};

// Unit and newtype variants given as "name" or {"name": payload}.
class EnumCore {
 public:
  explicit EnumCore(std::string name_) : name(std::move(name_)) {}
  Status read(Stream& s, std::size_t& index,
              FunctionRef<Status(Stream&, std::size_t)> payload) const;
  Status read(const Value& v, Dialect d, std::size_t& index,
              FunctionRef<Status(const Value&, std::size_t)> payload) const;

  std::string name;
  VariantTable table;
  std::vector<bool> has_payload;
};

// Objects tagged by one member ("type", "kind", ...), or arrays whose first
// element is the tag. The other members are buffered into `content`.
class TaggedCore {
 public:
  TaggedCore(std::string name, std::string tag);
  Status read(Stream& s, std::size_t& index, Value& content) const;
  Status read(const Value& v, Dialect d, std::size_t& index, Value& content) const;
  // The payload of a variant that carries nothing.
  static Status check_unit(const Value& content);

  std::string name;
  std::string tag;
  VariantTable table;

 private:
  std::string expecting_;
};

}  // namespace detail

// A reader of T values: a cheap, shareable handle to an immutable description.
template <class T>
class ReaderImpl {
 public:
  ReaderImpl() = default;
  ReaderImpl(const ReaderImpl&) = delete;
  ReaderImpl& operator=(const ReaderImpl&) = delete;
  virtual ~ReaderImpl() = default;
  virtual detail::Status read(detail::Stream& s, T& out) const = 0;
  virtual detail::Status read(const Value& v, Dialect d, T& out) const = 0;
};

template <class T>
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::shared_ptr<const ReaderImpl<T>> impl) : impl_(std::move(impl)) {}
  [[nodiscard]] const ReaderImpl<T>& impl() const { return *impl_; }
  [[nodiscard]] explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<const ReaderImpl<T>> impl_;
};

// Built-in readers. `expecting` is what a wrong-type text says was expected.
[[nodiscard]] Reader<std::string> string_reader(std::string expecting = "a string");
[[nodiscard]] Reader<bool> bool_reader();
[[nodiscard]] Reader<std::uint8_t> u8_reader();
[[nodiscard]] Reader<std::uint16_t> u16_reader();
[[nodiscard]] Reader<std::uint32_t> u32_reader();
[[nodiscard]] Reader<std::uint64_t> u64_reader(std::string expecting = "u64");  // "usize" too
[[nodiscard]] Reader<std::int8_t> i8_reader();
[[nodiscard]] Reader<std::int16_t> i16_reader();
[[nodiscard]] Reader<std::int32_t> i32_reader();
[[nodiscard]] Reader<std::int64_t> i64_reader(std::string expecting = "i64");
[[nodiscard]] Reader<float> f32_reader();   // nearest single-precision value
[[nodiscard]] Reader<double> f64_reader();
// Any JSON value, kept whole (repeated keys: the last wins).
[[nodiscard]] Reader<nlohmann::ordered_json> raw_reader();
// Any JSON value as a tree with positions and repeated members.
[[nodiscard]] Reader<Value> value_reader();

template <class T>
[[nodiscard]] Reader<T> reader_of();

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
class OptionalReader final : public ReaderImpl<std::optional<T>> {
 public:
  explicit OptionalReader(Reader<T> inner) : inner_(std::move(inner)) {}
  Status read(Stream& s, std::optional<T>& out) const override {
    bool none = false;
    if (auto f = read_null_or(s, none)) return f;
    if (none) {
      out.reset();
      return {};
    }
    return inner_.impl().read(s, out.emplace());
  }
  Status read(const Value& v, Dialect d, std::optional<T>& out) const override {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    return inner_.impl().read(v, d, out.emplace());
  }

 private:
  Reader<T> inner_;
};

template <class T>
class ListReader final : public ReaderImpl<std::vector<T>> {
 public:
  explicit ListReader(Reader<T> element) : element_(std::move(element)) {}
  Status read(Stream& s, std::vector<T>& out) const override {
    out.clear();
    return read_seq(s, "a sequence", [&](Stream& es) -> Status {
      return element_.impl().read(es, out.emplace_back());
    });
  }
  Status read(const Value& v, Dialect d, std::vector<T>& out) const override {
    out.clear();
    return read_seq(v, d, "a sequence", [&](const Value& e) -> Status {
      return element_.impl().read(e, d, out.emplace_back());
    });
  }

 private:
  Reader<T> element_;
};

template <class T>
class MapReader final : public ReaderImpl<std::map<std::string, T>> {
 public:
  explicit MapReader(Reader<T> element) : element_(std::move(element)) {}
  Status read(Stream& s, std::map<std::string, T>& out) const override {
    out.clear();
    return read_map(s, "a map", [&](Stream& es, std::string&& key) -> Status {
      T value{};
      if (auto f = element_.impl().read(es, value)) return f;
      out.insert_or_assign(std::move(key), std::move(value));
      return {};
    });
  }
  Status read(const Value& v, Dialect d, std::map<std::string, T>& out) const override {
    out.clear();
    return read_map(v, d, "a map", [&](const std::string& key, const Value& e) -> Status {
      T value{};
      if (auto f = element_.impl().read(e, d, value)) return f;
      out.insert_or_assign(key, std::move(value));
      return {};
    });
  }

 private:
  Reader<T> element_;
};

template <class A, class B>
class PairReader final : public ReaderImpl<std::pair<A, B>> {
 public:
  PairReader(Reader<A> first, Reader<B> second) : first_(std::move(first)), second_(std::move(second)) {}
  Status read(Stream& s, std::pair<A, B>& out) const override {
    return read_tuple(s, 2, [&](Stream& es, std::size_t i) {
      return i == 0 ? first_.impl().read(es, out.first) : second_.impl().read(es, out.second);
    });
  }
  Status read(const Value& v, Dialect d, std::pair<A, B>& out) const override {
    return read_tuple(v, d, 2, [&](const Value& e, std::size_t i) {
      return i == 0 ? first_.impl().read(e, d, out.first) : second_.impl().read(e, d, out.second);
    });
  }

 private:
  Reader<A> first_;
  Reader<B> second_;
};

template <class T>
class DeferredReader final : public ReaderImpl<T> {
 public:
  Status read(Stream& s, T& out) const override { return reader_of<T>().impl().read(s, out); }
  Status read(const Value& v, Dialect d, T& out) const override {
    return reader_of<T>().impl().read(v, d, out);
  }
};

template <class T, class F>
class StringParsedReader final : public ReaderImpl<T> {
 public:
  StringParsedReader(std::string expecting, F parse)
      : expecting_(std::move(expecting)), parse_(std::move(parse)) {}
  Status read(Stream& s, T& out) const override {
    return read_string_with(s, expecting_, [&](std::string_view text) { return apply(text, out); });
  }
  Status read(const Value& v, Dialect d, T& out) const override {
    return read_string_with(v, d, expecting_,
                            [&](std::string_view text) { return apply(text, out); });
  }

 private:
  Status apply(std::string_view text, T& out) const {
    core::expected<T, std::string> r = parse_(text);
    if (!r) return custom(std::move(r.error()));
    out = std::move(*r);
    return {};
  }
  std::string expecting_;
  F parse_;
};

template <class T, class U, class F>
class MappedReader final : public ReaderImpl<T> {
 public:
  MappedReader(Reader<U> inner, F map) : inner_(std::move(inner)), map_(std::move(map)) {}
  Status read(Stream& s, T& out) const override {
    U raw{};
    if (auto f = inner_.impl().read(s, raw)) return f;
    return apply(std::move(raw), out);
  }
  Status read(const Value& v, Dialect d, T& out) const override {
    U raw{};
    if (auto f = inner_.impl().read(v, d, raw)) return f;
    return apply(std::move(raw), out);
  }

 private:
  Status apply(U&& raw, T& out) const {
    core::expected<T, std::string> r = map_(std::move(raw));
    if (!r) return custom(std::move(r.error()));
    out = std::move(*r);
    return {};
  }
  Reader<U> inner_;
  F map_;
};

}  // namespace detail

template <class T>
[[nodiscard]] Reader<std::optional<T>> optional_of(Reader<T> inner) {
  return Reader<std::optional<T>>(std::make_shared<detail::OptionalReader<T>>(std::move(inner)));
}
template <class T>
[[nodiscard]] Reader<std::vector<T>> list_of(Reader<T> element) {
  return Reader<std::vector<T>>(std::make_shared<detail::ListReader<T>>(std::move(element)));
}
// An object read as a map; a repeated key: the last wins.
template <class T>
[[nodiscard]] Reader<std::map<std::string, T>> map_of(Reader<T> element) {
  return Reader<std::map<std::string, T>>(std::make_shared<detail::MapReader<T>>(std::move(element)));
}
// A two-element array.
template <class A, class B>
[[nodiscard]] Reader<std::pair<A, B>> pair_of(Reader<A> first, Reader<B> second) {
  return Reader<std::pair<A, B>>(std::make_shared<detail::PairReader<A, B>>(std::move(first), std::move(second)));
}
// The reader `reader_of<T>()` finds, looked up at each read: for types that
// contain themselves.
template <class T>
[[nodiscard]] Reader<T> deferred() {
  return Reader<T>(std::make_shared<detail::DeferredReader<T>>());
}
// A JSON string turned into T by `parse` (std::string_view ->
// core::expected<T, std::string>); its error text is placed just after the string.
template <class T, class F>
[[nodiscard]] Reader<T> string_parsed(std::string expecting, F parse) {
  return Reader<T>(
      std::make_shared<detail::StringParsedReader<T, F>>(std::move(expecting), std::move(parse)));
}
// A U read by `inner`, then turned into T by `map` (U -> core::expected<T,
// std::string>); its error text takes the position of the enclosing record.
template <class T, class U, class F>
[[nodiscard]] Reader<T> mapped(Reader<U> inner, F map) {
  return Reader<T>(std::make_shared<detail::MappedReader<T, U, F>>(std::move(inner), std::move(map)));
}

// ----- records -----

template <class Rec>
class RecordSpec;

template <class Rec, class M>
class FieldSpec {
 public:
  FieldSpec(RecordSpec<Rec>& owner, detail::FieldCore& field) : owner_(&owner), field_(&field) {}

  // Absent: none (the member is reset to M{}); for a std::optional member
  // null reads as none too. In the array form the value is still needed.
  FieldSpec& optional() {
    field_->presence = Presence::optional;
    return *this;
  }
  // Absent (also at the end of the array form): the member keeps the value
  // it was constructed with. `null` is a wrong type unless M is std::optional.
  FieldSpec& defaulted() {
    field_->presence = Presence::defaulted;
    return *this;
  }
  // Absent: `value`.
  FieldSpec& defaulted(M value);
  // Another key that reads into this field (never written).
  FieldSpec& alias(std::string key) {
    field_->aliases.push_back(std::move(key));
    return *this;
  }

  template <class N>
  FieldSpec<Rec, N> field(std::string key, N Rec::* member) {
    return owner_->field(std::move(key), member);
  }
  template <class N>
  FieldSpec<Rec, N> field(std::string key, N Rec::* member, Reader<N> reader) {
    return owner_->field(std::move(key), member, std::move(reader));
  }
  RecordSpec<Rec>& deny_unknown_fields() { return owner_->deny_unknown_fields(); }
  RecordSpec<Rec>& without_array_form() { return owner_->without_array_form(); }
  [[nodiscard]] Reader<Rec> build() { return owner_->build(); }

 private:
  RecordSpec<Rec>* owner_;
  detail::FieldCore* field_;
};

namespace detail {

template <class Rec, class M>
class FieldImpl final : public FieldCore {
 public:
  FieldImpl(std::string key_, M Rec::* member, Reader<M> reader)
      : FieldCore(std::move(key_)), member_(member), reader_(std::move(reader)) {}
  Status read(Stream& s, void* record) const override {
    return reader_.impl().read(s, static_cast<Rec*>(record)->*member_);
  }
  Status read(const Value& v, Dialect d, void* record) const override {
    return reader_.impl().read(v, d, static_cast<Rec*>(record)->*member_);
  }
  void absent(void* record) const override {
    if (presence == Presence::optional) {
      static_cast<Rec*>(record)->*member_ = M{};
    } else if (default_) {
      static_cast<Rec*>(record)->*member_ = *default_;
    }
  }
  std::optional<M> default_;

 private:
  M Rec::* member_;
  Reader<M> reader_;
};

template <class Rec>
class RecordReader final : public ReaderImpl<Rec> {
 public:
  explicit RecordReader(std::shared_ptr<const RecordCore> core) : core_(std::move(core)) {}
  Status read(Stream& s, Rec& out) const override { return core_->read(s, &out); }
  Status read(const Value& v, Dialect d, Rec& out) const override { return core_->read(v, d, &out); }

 private:
  std::shared_ptr<const RecordCore> core_;
};

}  // namespace detail

template <class Rec, class M>
FieldSpec<Rec, M>& FieldSpec<Rec, M>::defaulted(M value) {
  field_->presence = Presence::defaulted;
  static_cast<detail::FieldImpl<Rec, M>*>(field_)->default_ = std::move(value);
  return *this;
}

// Describes record Rec (default-constructible) under its type name `name`,
// which the texts quote ("struct <name>").
template <class Rec>
class RecordSpec {
 public:
  explicit RecordSpec(std::string name) : core_(std::make_shared<detail::RecordCore>(std::move(name))) {}

  // A required field read by `reader_of<M>()` (or `reader`).
  template <class M>
  FieldSpec<Rec, M> field(std::string key, M Rec::* member) {
    return field(std::move(key), member, reader_of<M>());
  }
  template <class M>
  FieldSpec<Rec, M> field(std::string key, M Rec::* member, Reader<M> reader) {
    auto f = std::make_unique<detail::FieldImpl<Rec, M>>(std::move(key), member, std::move(reader));
    detail::FieldCore& ref = *f;
    core_->fields.push_back(std::move(f));
    return FieldSpec<Rec, M>(*this, ref);
  }
  // An unlisted key fails with "unknown field `k`, expected ...".
  RecordSpec& deny_unknown_fields() {
    core_->deny_unknown = true;
    return *this;
  }
  // An array is refused as a wrong type instead of read by position.
  RecordSpec& without_array_form() {
    core_->array_form = false;
    return *this;
  }
  [[nodiscard]] Reader<Rec> build() {
    core_->seal();
    return Reader<Rec>(std::make_shared<detail::RecordReader<Rec>>(core_));
  }

 private:
  std::shared_ptr<detail::RecordCore> core_;
};

// ----- enumerations -----

namespace detail {

template <class E>
struct VariantPayload {
  virtual ~VariantPayload() = default;
  virtual Status read(Stream& s, E& out) const = 0;
  virtual Status read(const Value& v, Dialect d, E& out) const = 0;
};

template <class E, class P, class F>
class VariantPayloadImpl final : public VariantPayload<E> {
 public:
  VariantPayloadImpl(Reader<P> reader, F make) : reader_(std::move(reader)), make_(std::move(make)) {}
  Status read(Stream& s, E& out) const override {
    P p{};
    if (auto f = reader_.impl().read(s, p)) return f;
    out = make_(std::move(p));
    return {};
  }
  Status read(const Value& v, Dialect d, E& out) const override {
    P p{};
    if (auto f = reader_.impl().read(v, d, p)) return f;
    out = make_(std::move(p));
    return {};
  }

 private:
  Reader<P> reader_;
  F make_;
};

template <class E>
struct VariantEntry {
  std::optional<E> unit;  // set for a variant without payload
  std::shared_ptr<const VariantPayload<E>> payload;
};

template <class E>
class EnumReader final : public ReaderImpl<E> {
 public:
  EnumReader(std::shared_ptr<const EnumCore> core, std::vector<VariantEntry<E>> variants)
      : core_(std::move(core)), variants_(std::move(variants)) {}
  Status read(Stream& s, E& out) const override {
    std::size_t index = 0;
    if (auto f = core_->read(s, index, [&](Stream& ps, std::size_t i) {
          return variants_[i].payload->read(ps, out);
        }))
      return f;
    if (variants_[index].unit) out = *variants_[index].unit;
    return {};
  }
  Status read(const Value& v, Dialect d, E& out) const override {
    std::size_t index = 0;
    if (auto f = core_->read(v, d, index, [&](const Value& pv, std::size_t i) {
          return variants_[i].payload->read(pv, d, out);
        }))
      return f;
    if (variants_[index].unit) out = *variants_[index].unit;
    return {};
  }

 private:
  std::shared_ptr<const EnumCore> core_;
  std::vector<VariantEntry<E>> variants_;
};

template <class E>
class TaggedReader final : public ReaderImpl<E> {
 public:
  TaggedReader(std::shared_ptr<const TaggedCore> core, std::vector<VariantEntry<E>> variants)
      : core_(std::move(core)), variants_(std::move(variants)) {}
  Status read(Stream& s, E& out) const override {
    std::size_t index = 0;
    Value content;
    if (auto f = core_->read(s, index, content)) return f;
    return payload(index, content, Dialect::buffered, out);
  }
  Status read(const Value& v, Dialect d, E& out) const override {
    std::size_t index = 0;
    Value content;
    if (auto f = core_->read(v, d, index, content)) return f;
    return payload(index, content, d == Dialect::plain ? d : Dialect::buffered, out);
  }

 private:
  Status payload(std::size_t index, const Value& content, Dialect d, E& out) const {
    const VariantEntry<E>& v = variants_[index];
    if (v.unit) {
      if (auto f = TaggedCore::check_unit(content)) return f;
      out = *v.unit;
      return {};
    }
    return v.payload->read(content, d, out);
  }
  std::shared_ptr<const TaggedCore> core_;
  std::vector<VariantEntry<E>> variants_;
};

}  // namespace detail

// Unit variants read from "name" (or {"name": null}), and newtype variants from
// {"name": payload}. Names list in the texts in declaration order, each
// variant's own names (aliases included) sorted.
template <class E>
class EnumSpec {
 public:
  explicit EnumSpec(std::string name) : core_(std::make_shared<detail::EnumCore>(std::move(name))) {}

  EnumSpec& unit(std::string name, E value, std::initializer_list<std::string> aliases = {}) {
    core_->table.add(std::move(name), std::vector<std::string>(aliases));
    core_->has_payload.push_back(false);
    variants_.push_back({std::move(value), nullptr});
    return *this;
  }
  // `make` turns the payload into E (default: E's constructor from P).
  template <class P, class F>
  EnumSpec& newtype(std::string name, Reader<P> payload, F make) {
    core_->table.add(std::move(name), {});
    core_->has_payload.push_back(true);
    variants_.push_back(
        {std::nullopt, std::make_shared<detail::VariantPayloadImpl<E, P, F>>(std::move(payload), std::move(make))});
    return *this;
  }
  template <class P>
  EnumSpec& newtype(std::string name, Reader<P> payload) {
    return newtype(std::move(name), std::move(payload), [](P&& p) { return E(std::move(p)); });
  }
  [[nodiscard]] Reader<E> build() {
    core_->table.seal();
    return Reader<E>(std::make_shared<detail::EnumReader<E>>(core_, variants_));
  }

 private:
  std::shared_ptr<detail::EnumCore> core_;
  std::vector<detail::VariantEntry<E>> variants_;
};

// Variants tagged by the member `tag` of an object, which may stand anywhere in
// it (or by the first element of an array); the other members are the variant's
// record. Texts name "internally tagged enum <name>".
template <class E>
class TaggedSpec {
 public:
  explicit TaggedSpec(std::string name, std::string tag = "type")
      : core_(std::make_shared<detail::TaggedCore>(std::move(name), std::move(tag))) {}

  // A variant that carries nothing: other members are ignored.
  TaggedSpec& unit(std::string tag_value, E value) {
    core_->table.add(std::move(tag_value), {});
    variants_.push_back({std::move(value), nullptr});
    return *this;
  }
  template <class P, class F>
  TaggedSpec& variant(std::string tag_value, Reader<P> payload, F make) {
    core_->table.add(std::move(tag_value), {});
    variants_.push_back(
        {std::nullopt, std::make_shared<detail::VariantPayloadImpl<E, P, F>>(std::move(payload), std::move(make))});
    return *this;
  }
  template <class P>
  TaggedSpec& variant(std::string tag_value, Reader<P> payload) {
    return variant(std::move(tag_value), std::move(payload), [](P&& p) { return E(std::move(p)); });
  }
  template <class P>
  TaggedSpec& variant(std::string tag_value) {
    return variant(std::move(tag_value), reader_of<P>());
  }
  [[nodiscard]] Reader<E> build() {
    core_->table.seal();
    return Reader<E>(std::make_shared<detail::TaggedReader<E>>(core_, variants_));
  }

 private:
  std::shared_ptr<detail::TaggedCore> core_;
  std::vector<detail::VariantEntry<E>> variants_;
};

// ----- lookup and entry points -----

// The reader of T: built-in for strings, bool, u8..u64, i8..i64, float, double,
// nlohmann::ordered_json, Value, std::optional, std::vector, std::pair and
// std::map with string keys; otherwise `zelk_json_reader(std::type_identity<T>)` found by
// argument-dependent lookup.
template <class T>
Reader<T> reader_of() {
  if constexpr (std::same_as<T, std::string>) {
    return string_reader();
  } else if constexpr (std::same_as<T, bool>) {
    return bool_reader();
  } else if constexpr (std::same_as<T, std::uint8_t>) {
    return u8_reader();
  } else if constexpr (std::same_as<T, std::uint16_t>) {
    return u16_reader();
  } else if constexpr (std::same_as<T, std::uint32_t>) {
    return u32_reader();
  } else if constexpr (std::same_as<T, std::uint64_t>) {
    return u64_reader();
  } else if constexpr (std::same_as<T, std::int8_t>) {
    return i8_reader();
  } else if constexpr (std::same_as<T, std::int16_t>) {
    return i16_reader();
  } else if constexpr (std::same_as<T, std::int32_t>) {
    return i32_reader();
  } else if constexpr (std::same_as<T, std::int64_t>) {
    return i64_reader();
  } else if constexpr (std::same_as<T, float>) {
    return f32_reader();
  } else if constexpr (std::same_as<T, double>) {
    return f64_reader();
  } else if constexpr (std::same_as<T, nlohmann::ordered_json>) {
    return raw_reader();
  } else if constexpr (std::same_as<T, Value>) {
    return value_reader();
  } else if constexpr (detail::IsOptional<T>::value) {
    return optional_of(reader_of<typename T::value_type>());
  } else if constexpr (detail::IsVector<T>::value) {
    return list_of(reader_of<typename T::value_type>());
  } else if constexpr (detail::IsStringMap<T>::value) {
    return map_of(reader_of<typename T::mapped_type>());
  } else if constexpr (detail::IsPair<T>::value) {
    return pair_of(reader_of<typename T::first_type>(), reader_of<typename T::second_type>());
  } else {
    return zelk_json_reader(std::type_identity<T>{});
  }
}

// One T from JSON text: exactly one value, whitespace around it.
template <class T>
[[nodiscard]] core::expected<T, std::string> read_text(std::string_view text, const Reader<T>& reader) {
  T out{};
  if (auto error = detail::run_text(text, [&](detail::Stream& s) { return reader.impl().read(s, out); }))
    return core::unexpected(std::move(*error));
  return out;
}
template <class T>
[[nodiscard]] core::expected<T, std::string> read_text(std::string_view text) {
  return read_text<T>(text, reader_of<T>());
}

// One T from a parsed tree; texts carry no position.
template <class T>
[[nodiscard]] core::expected<T, std::string> read_tree(const Value& value, const Reader<T>& reader,
                                                      Dialect dialect = Dialect::value) {
  T out{};
  if (auto f = reader.impl().read(value, dialect, out)) return core::unexpected(detail::render(*f));
  return out;
}

// One T from an nlohmann value (web-view arguments); texts carry no position.
// The nesting limit counts from `value` itself, as it would in its text.
template <class T>
[[nodiscard]] core::expected<T, std::string> read_value(const nlohmann::ordered_json& value,
                                                       const Reader<T>& reader,
                                                       Dialect dialect = Dialect::value) {
  auto tree = from_ordered_json(value);
  if (!tree) return core::unexpected(std::move(tree.error()));
  return read_tree<T>(*tree, reader, dialect);
}
template <class T>
[[nodiscard]] core::expected<T, std::string> read_value(const nlohmann::ordered_json& value) {
  return read_value<T>(value, reader_of<T>());
}

// A callable `const nlohmann::ordered_json& -> core::expected<T, std::string>`,
// the shape command handlers take their argument readers in.
template <class T>
[[nodiscard]] auto reader_for(Reader<T> reader = reader_of<T>()) {
  return [reader = std::move(reader)](const nlohmann::ordered_json& value) {
    return read_value<T>(value, reader);
  };
}

}  // namespace zelk::core::json

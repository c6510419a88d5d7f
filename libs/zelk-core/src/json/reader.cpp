/*
 * Reads typed values from JSON either directly from text through a Stream or from an already
 * parsed Value tree, with one overload per source for each primitive. Stream readers peek the next
 * non-space character, dispatch on it, and pass the Status through s.fix before returning. Value
 * readers check the kind and report mismatches through invalid_type in the given Dialect.
 * RecordCore and VariantTable must be sealed once their fields or variants are added, because
 * lookup binary-searches the index seal builds. EnumCore and TaggedCore build tagged-enum reading
 * on a VariantTable, and the built-in readers wrap these functions as shared ReaderImpl objects.
 */
#include "zelk/core/json/reader.hpp"

#include <algorithm>
#include <bitset>
#include <cassert>
#include <cmath>
#include <concepts>
#include <limits>

#include "json/stream.hpp"

namespace zelk::core::json {
namespace detail {
namespace {

// Upper bound on the fields of one record, enforced by the assert in seal.
constexpr std::size_t max_fields = 256;

// Copies all three numeric slots whatever the kind; consumers use the slot that kind selects.
Number number_of(const Value& v) {
  Number n;
  n.kind = v.number_kind;
  n.u = v.unsigned_value;
  n.i = v.signed_value;
  n.d = v.float_value;
  return n;
}

// min and max are the target type's limits in 64 bits. A negative value passes only when min is
// negative, so -1 read as u8 (min 0) fails as an invalid value. A floating number is refused as an
// invalid type, not as out of range.
Status check_integer(const Number& n, Dialect d, std::string_view expecting, std::int64_t min,
                     std::uint64_t max) {
  switch (n.kind) {
    case NumberKind::unsigned_integer:
      if (n.u <= max) return {};
      return invalid_value(found_number(n), expecting, d);
    case NumberKind::negative_integer:
      if (min < 0 && n.i >= min) return {};
      return invalid_value(found_number(n), expecting, d);
    case NumberKind::floating:
      break;
  }
  return invalid_type(found_number(n), expecting, d);
}

Found unit_variant() {
  Found f;
  f.kind = Found::Kind::unit_variant;
  return f;
}

// index must be sorted by name, as seal leaves it. When a name maps to several indices the lowest
// index is found, because the pairs are sorted by name and then by index. Returns -1 when the name
// is absent.
int find_index(const std::vector<std::pair<std::string_view, int>>& index, std::string_view key) {
  const auto it = std::lower_bound(index.begin(), index.end(), key,
                                   [](const auto& entry, std::string_view k) { return entry.first < k; });
  if (it == index.end() || it->first != key) return -1;
  return it->second;
}

}  // namespace

// ----- primitives -----

Status read_string(Stream& s, std::string_view expecting, std::string& out) {
  return read_string_with(s, expecting, [&](std::string_view text) -> Status {
    out.assign(text);
    return {};
  });
}

Status read_string(const Value& v, Dialect d, std::string_view expecting, std::string& out) {
  if (!v.is_string()) return invalid_type(found_value(v), expecting, d);
  out = v.text;
  return {};
}

Status read_string_with(Stream& s, std::string_view expecting, FunctionRef<Status(std::string_view)> visit) {
  // A negative peek result means end of input, reported as eof_value.
  const int c = s.peek_ws();
  if (c < 0) return s.peek_error(msg::eof_value);
  Status f;
  if (c == '"') {
    s.eat();
    std::string_view text;
    f = s.parse_str(text);
    // visit runs only when the string token itself parsed without error.
    if (!f) f = visit(text);
  } else {
    f = s.peek_invalid_type(expecting);
  }
  s.fix(f);
  return f;
}

Status read_string_with(const Value& v, Dialect d, std::string_view expecting,
                        FunctionRef<Status(std::string_view)> visit) {
  if (!v.is_string()) return invalid_type(found_value(v), expecting, d);
  return visit(v.text);
}

Status read_bool(Stream& s, bool& out) {
  const int c = s.peek_ws();
  if (c < 0) return s.peek_error(msg::eof_value);
  Status f;
  // Only the first letter is dispatched on, and parse_ident checks the rest. out is set even when
  // that check fails, so callers must look at the Status.
  if (c == 't') {
    s.eat();
    f = s.parse_ident("rue");
    out = true;
  } else if (c == 'f') {
    s.eat();
    f = s.parse_ident("alse");
    out = false;
  } else {
    f = s.peek_invalid_type("a boolean");
  }
  s.fix(f);
  return f;
}

Status read_bool(const Value& v, Dialect d, bool& out) {
  if (v.kind != ValueKind::boolean) return invalid_type(found_value(v), "a boolean", d);
  out = v.boolean;
  return {};
}

Status read_number(Stream& s, std::string_view expecting, Number& out) {
  const int c = s.peek_ws();
  if (c < 0) return s.peek_error(msg::eof_value);
  Status f;
  // A JSON number starts only with '-' or a digit; a leading '+' or '.' falls to the type error.
  if (c == '-' || (c >= '0' && c <= '9')) {
    f = s.parse_number(out);
  } else {
    f = s.peek_invalid_type(expecting);
  }
  s.fix(f);
  return f;
}

Status read_number(const Value& v, Dialect d, std::string_view expecting, Number& out) {
  if (!v.is_number()) return invalid_type(found_value(v), expecting, d);
  out = number_of(v);
  return {};
}

Status read_integer(Stream& s, std::string_view expecting, std::int64_t min, std::uint64_t max, Number& out) {
  if (auto f = read_number(s, expecting, out)) return f;
  // The text path always reports range errors in the value dialect.
  Status f = check_integer(out, Dialect::value, expecting, min, max);
  s.fix(f);
  return f;
}

Status read_integer(const Value& v, Dialect d, std::string_view expecting, std::int64_t min, std::uint64_t max,
                    Number& out) {
  if (auto f = read_number(v, d, expecting, out)) return f;
  return check_integer(out, d, expecting, min, max);
}

Status read_null_or(Stream& s, bool& none) {
  // none starts false and nothing is eaten unless 'n' is next, so a caller that gets none == false
  // reads the value normally.
  none = false;
  if (s.peek_ws() == 'n') {
    s.eat();
    none = true;
    return s.parse_ident("ull");
  }
  return {};
}

Status read_seq(Stream& s, std::string_view expecting, FunctionRef<Status(Stream&)> element) {
  const int c = s.peek_ws();
  if (c < 0) return s.peek_error(msg::eof_value);
  Status f;
  if (c == '[') {
    // enter runs before the bracket is eaten, so hitting the depth limit returns at once, skipping
    // s.fix and end_seq.
    if (auto e = s.enter()) return e;
    s.eat();
    bool first = true;
    for (;;) {
      bool has = false;
      f = s.next_element(first, has);
      // next_element uses first to decide whether a comma is required; has false means the closing
      // bracket comes next.
      if (f || !has) break;
      f = element(s);
      if (f) break;
    }
    // leave and end_seq run even after an element failed, so the depth count stays balanced and
    // the closing bracket is still sought. An element's fault takes precedence over one from
    // end_seq.
    s.leave();
    Status end = s.end_seq();
    if (!f) f = std::move(end);
  } else {
    f = s.peek_invalid_type(expecting);
  }
  s.fix(f);
  return f;
}

Status read_seq(const Value& v, Dialect d, std::string_view expecting, FunctionRef<Status(const Value&)> element) {
  if (!v.is_array()) return invalid_type(found_value(v), expecting, d);
  for (const Value& e : v.items) {
    if (auto f = element(e)) return f;
  }
  return {};
}

Status read_map(Stream& s, std::string_view expecting, FunctionRef<Status(Stream&, std::string&&)> entry) {
  const int c = s.peek_ws();
  if (c < 0) return s.peek_error(msg::eof_value);
  Status f;
  if (c == '{') {
    if (auto e = s.enter()) return e;
    s.eat();
    bool first = true;
    for (;;) {
      bool has = false;
      std::string_view key;
      f = s.next_key(first, has, key);
      if (f || !has) break;
      // The key is copied into an owned string before the colon and value are parsed, and that
      // string is handed to entry.
      std::string owned(key);
      f = s.parse_object_colon();
      if (!f) f = entry(s, std::move(owned));
      if (f) break;
    }
    s.leave();
    Status end = s.end_map();
    if (!f) f = std::move(end);
  } else {
    f = s.peek_invalid_type(expecting);
  }
  s.fix(f);
  return f;
}

Status read_map(const Value& v, Dialect d, std::string_view expecting,
                FunctionRef<Status(const std::string&, const Value&)> entry) {
  if (!v.is_object()) return invalid_type(found_value(v), expecting, d);
  for (const Value::Member& m : v.members) {
    if (auto f = entry(m.key, m.value)) return f;
  }
  return {};
}

Status read_tuple(Stream& s, std::size_t size, FunctionRef<Status(Stream&, std::size_t)> element) {
  // For size 2 the message reads "a tuple of size 2".
  const std::string expecting = "a tuple of size " + std::to_string(size);
  const int c = s.peek_ws();
  if (c < 0) return s.peek_error(msg::eof_value);
  Status f;
  if (c == '[') {
    if (auto e = s.enter()) return e;
    s.eat();
    bool first = true;
    // Reads exactly size elements. Running short reports invalid_length with the count read so
    // far, and any extra elements are left to end_seq.
    for (std::size_t i = 0; i < size && !f; ++i) {
      bool has = false;
      f = s.next_element(first, has);
      if (!f) f = has ? element(s, i) : invalid_length(i, expecting);
    }
    s.leave();
    Status end = s.end_seq();
    if (!f) f = std::move(end);
  } else {
    f = s.peek_invalid_type(expecting);
  }
  s.fix(f);
  return f;
}

Status read_tuple(const Value& v, Dialect d, std::size_t size,
                  FunctionRef<Status(const Value&, std::size_t)> element) {
  const std::string expecting = "a tuple of size " + std::to_string(size);
  if (!v.is_array()) return invalid_type(found_value(v), expecting, d);
  for (std::size_t i = 0; i < size; ++i) {
    // Too few items: the length reported is the index reached, so a one-item array read as a pair
    // reports 1.
    if (i >= v.items.size()) return invalid_length(i, expecting);
    if (auto f = element(v.items[i], i)) return f;
  }
  if (v.items.size() > size) {
    // Too many items: the value dialect asks for "fewer elements in array", and other dialects
    // state the expected count.
    return invalid_length(v.items.size(), d == Dialect::value ? "fewer elements in array" : elements_in_sequence(size));
  }
  return {};
}

Status read_any(Stream& s, Value& out) {
  Status f = s.parse_value(out);
  s.fix(f);
  return f;
}

std::optional<std::string> run_text(std::string_view text, FunctionRef<Status(Stream&)> body) {
  Stream s(text);
  Status f = body(s);
  // The end check runs only after the body succeeded. A fault with no_position gets no suffix; any
  // other gets " at line L column C" from position_of.
  if (!f) f = s.end();
  if (!f) return std::nullopt;
  std::string out = std::move(f->message);
  if (f->at != no_position) {
    const Position p = position_of(text, f->at);
    out += " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
  }
  return out;
}

std::string render(const Fault& fault) { return fault.message; }

// ----- records -----

RecordCore::RecordCore(std::string name_) : name(std::move(name_)) {}

// Must run after the last field is added, since lookup searches index_ and the messages use the
// final field count. Re-sealing clears and rebuilds both lists.
void RecordCore::seal() {
  assert(fields.size() <= max_fields);
  expecting_ = "struct " + name;
  // For struct Point with two fields this gives "struct Point with 2 elements"; exactly one field
  // takes the singular "element".
  length_text_ = expecting_ + " with " + std::to_string(fields.size()) +
                 (fields.size() == 1 ? " element" : " elements");
  expected_names_.clear();
  index_.clear();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // expected_names_ lists each field's key with its aliases, sorted within the field, and fields
    // stay in declaration order. index_ holds the same names and is then sorted as a whole for
    // binary search.
    std::vector<std::string_view> names{fields[i]->key};
    for (const std::string& a : fields[i]->aliases) names.emplace_back(a);
    std::sort(names.begin(), names.end());
    for (std::string_view n : names) {
      expected_names_.push_back(n);
      index_.emplace_back(n, static_cast<int>(i));
    }
  }
  std::sort(index_.begin(), index_.end());
}

int RecordCore::lookup(std::string_view key) const { return find_index(index_, key); }

// Fields are handled in order, so absent may already have run for earlier fields by the time a
// later required field is reported missing.
Status RecordCore::finish_absent(const Seen& seen, void* record) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    if (fields[i]->presence == Presence::required) return missing_field(fields[i]->key);
    fields[i]->absent(record);
  }
  return {};
}

Status RecordCore::visit_map(Stream& s, void* record) const {
  Seen seen;
  bool first = true;
  for (;;) {
    bool has = false;
    std::string_view key;
    if (auto f = s.next_key(first, has, key)) return f;
    if (!has) break;
    const int i = lookup(key);
    // With deny_unknown an unknown key fails and lists every accepted name, or says there are
    // none. Otherwise its colon and value are skipped and reading goes on.
    if (i < 0) {
      if (deny_unknown) {
        if (expected_names_.empty()) return custom("unknown field `" + std::string(key) + "`, there are no fields");
        return custom("unknown field `" + std::string(key) + "`, expected " + one_of(expected_names_));
      }
      if (auto f = s.parse_object_colon()) return f;
      if (auto f = s.ignore_value()) return f;
      continue;
    }
    const auto at = static_cast<std::size_t>(i);
    // A key and its aliases map to the same index, so giving a field twice under any of its names
    // is a duplicate. The message names the primary key.
    if (seen[at]) return duplicate_field(fields[at]->key);
    if (auto f = s.parse_object_colon()) return f;
    if (auto f = fields[at]->read(s, record)) return f;
    seen[at] = true;
  }
  return finish_absent(seen, record);
}

// Array form reads fields by position. Missing trailing elements are allowed only for defaulted
// fields. Surplus elements are not checked here and are left to the end_seq call in read.
Status RecordCore::visit_seq(Stream& s, void* record) const {
  bool first = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool has = false;
    if (auto f = s.next_element(first, has)) return f;
    if (!has) {
      // Any presence other than defaulted makes a short array fail, with the index reached as the
      // length.
      if (fields[i]->presence != Presence::defaulted) return invalid_length(i, length_text_);
      fields[i]->absent(record);
      continue;
    }
    if (auto f = fields[i]->read(s, record)) return f;
  }
  return {};
}

Status RecordCore::read(Stream& s, void* record) const {
  const int c = s.peek_ws();
  if (c < 0) return s.peek_error(msg::eof_value);
  Status f;
  // '[' is taken only when array_form is set. Anything else fails against expecting_, e.g. "struct
  // Point".
  if (c == '{' || (c == '[' && array_form)) {
    if (auto e = s.enter()) return e;
    s.eat();
    f = c == '{' ? visit_map(s, record) : visit_seq(s, record);
    s.leave();
    // The closing bracket is looked for even after a fault: a fault of the
    // record itself is placed after it.
    Status end = c == '{' ? s.end_map() : s.end_seq();
    if (!f) f = std::move(end);
  } else {
    f = s.peek_invalid_type(expecting_);
  }
  s.fix(f);
  return f;
}

Status RecordCore::read(const Value& v, Dialect d, void* record) const {
  if (v.is_object()) {
    Seen seen;
    for (const Value::Member& m : v.members) {
      const int i = lookup(m.key);
      if (i < 0) {
        // Unknown keys are ignored when deny_unknown is off, with no parsing needed since the
        // value is already a tree.
        if (!deny_unknown) continue;
        if (expected_names_.empty()) return custom("unknown field `" + m.key + "`, there are no fields");
        return custom("unknown field `" + m.key + "`, expected " + one_of(expected_names_));
      }
      const auto at = static_cast<std::size_t>(i);
      if (seen[at]) return duplicate_field(fields[at]->key);
      if (auto f = fields[at]->read(m.value, d, record)) return f;
      seen[at] = true;
    }
    return finish_absent(seen, record);
  }
  if (v.is_array() && array_form) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < v.items.size()) {
        if (auto f = fields[i]->read(v.items[i], d, record)) return f;
      } else if (fields[i]->presence == Presence::defaulted) {
        fields[i]->absent(record);
      } else {
        return invalid_length(i, length_text_);
      }
    }
    // Surplus items fail here, with the same dialect-dependent message as read_tuple.
    if (v.items.size() > fields.size()) {
      return invalid_length(v.items.size(),
                            d == Dialect::value ? "fewer elements in array" : elements_in_sequence(fields.size()));
    }
    return {};
  }
  return invalid_type(found_value(v), expecting_, d);
}

// ----- enumerations -----

void VariantTable::add(std::string name, std::vector<std::string> aliases) {
  // The primary name joins its aliases and the group is sorted, so a variant's names appear
  // alphabetically in messages. Variant indices follow the order of add calls.
  aliases.push_back(std::move(name));
  std::sort(aliases.begin(), aliases.end());
  names_.push_back(std::move(aliases));
}

// Must follow the last add, because lookup searches index_ and unknown lists expected_.
void VariantTable::seal() {
  expected_.clear();
  index_.clear();
  for (std::size_t i = 0; i < names_.size(); ++i) {
    for (const std::string& n : names_[i]) {
      expected_.emplace_back(n);
      index_.emplace_back(n, static_cast<int>(i));
    }
  }
  std::sort(index_.begin(), index_.end());
}

int VariantTable::lookup(std::string_view name) const { return find_index(index_, name); }

Fault VariantTable::unknown(std::string_view name) const {
  if (expected_.empty()) return custom("unknown variant `" + std::string(name) + "`, there are no variants");
  return custom("unknown variant `" + std::string(name) + "`, expected " + one_of(expected_));
}

// In text only a string can name a variant; numeric indices are accepted only by the Value
// overload.
Status VariantTable::read_identifier(Stream& s, std::size_t& index) const {
  const int c = s.peek_ws();
  if (c < 0) return s.peek_error(msg::eof_value);
  Status f;
  if (c == '"') {
    s.eat();
    std::string_view name;
    // A malformed string returns directly, without going through s.fix.
    if (auto e = s.parse_str(name)) return e;
    const int i = lookup(name);
    if (i < 0) {
      f = unknown(name);
    } else {
      index = static_cast<std::size_t>(i);
    }
  } else {
    f = s.peek_invalid_type("variant identifier");
  }
  s.fix(f);
  return f;
}

Status VariantTable::read_identifier(const Value& v, Dialect d, std::size_t& index) const {
  if (v.is_string()) {
    const int i = lookup(v.text);
    if (i < 0) return unknown(v.text);
    index = static_cast<std::size_t>(i);
    return {};
  }
  // A buffered tag may name its variant by number.
  if (d != Dialect::value && v.is_number() && v.number_kind == NumberKind::unsigned_integer) {
    if (v.unsigned_value < names_.size()) {
      index = static_cast<std::size_t>(v.unsigned_value);
      return {};
    }
    // With three variants, 5 fails as an invalid value expecting "variant index 0 <= i < 3".
    return invalid_value(found_value(v), "variant index 0 <= i < " + std::to_string(names_.size()), d);
  }
  return invalid_type(found_value(v), "variant identifier", d);
}

// Externally tagged form in text is either {"Name": payload} or a bare "Name" for a variant
// without payload. has_payload is indexed by variant index, so it needs one entry per variant in
// the table.
Status EnumCore::read(Stream& s, std::size_t& index, FunctionRef<Status(Stream&, std::size_t)> payload) const {
  const int c = s.peek_ws();
  if (c == '{') {
    if (auto f = s.enter()) return f;
    s.eat();
    if (auto f = table.read_identifier(s, index)) return f;
    if (auto f = s.parse_object_colon()) return f;
    // A payload-free variant in map form still has a value after the colon, and read_unit reads
    // it.
    if (has_payload[index]) {
      if (auto f = payload(s, index)) return f;
    } else {
      if (auto f = s.read_unit()) return f;
    }
    s.leave();
    // After the single entry only the closing brace may follow. A comma or a second key reports
    // expected_value.
    const int e = s.peek_ws();
    if (e == '}') {
      s.eat();
      return {};
    }
    if (e >= 0) return s.error(msg::expected_value);
    return s.error(msg::eof_object);
  }
  if (c == '"') {
    if (auto f = table.read_identifier(s, index)) return f;
    // A bare name for a variant that carries a payload is a type error: a unit variant found where
    // a newtype variant was expected.
    if (has_payload[index]) return invalid_type(unit_variant(), "newtype variant", Dialect::value);
    return {};
  }
  if (c >= 0) return s.peek_error(msg::expected_value);
  return s.peek_error(msg::eof_value);
}

Status EnumCore::read(const Value& v, Dialect d, std::size_t& index,
                      FunctionRef<Status(const Value&, std::size_t)> payload) const {
  const Value* inner = nullptr;
  if (v.is_object()) {
    // The map form must hold exactly one key, which names the variant.
    if (v.members.size() != 1) return invalid_value(found_value(v), "map with a single key", d);
    const int i = table.lookup(v.members[0].key);
    if (i < 0) return table.unknown(v.members[0].key);
    index = static_cast<std::size_t>(i);
    inner = &v.members[0].value;
  } else if (v.is_string()) {
    if (auto f = table.read_identifier(v, d, index)) return f;
  } else {
    return invalid_type(found_value(v), "string or map", d);
  }
  if (has_payload[index]) {
    if (inner == nullptr) return invalid_type(unit_variant(), "newtype variant", d);
    return payload(*inner, index);
  }
  // A payload-free variant accepts a missing or null inner value. In non-value dialects an empty
  // object is also accepted, and anything else is refused as not a unit.
  if (inner == nullptr || inner->is_null()) return {};
  if (d != Dialect::value && inner->is_object() && inner->members.empty()) return {};
  return invalid_type(found_value(*inner), "unit", d);
}

TaggedCore::TaggedCore(std::string name_, std::string tag_)
    : name(std::move(name_)), tag(std::move(tag_)), expecting_("internally tagged enum " + name) {}

// Internally tagged form. In an object, the tag key's value picks the variant and every other
// member is parsed into content in order, so the tag may appear anywhere. In an array, the first
// element is the tag and the remaining elements become content.items.
Status TaggedCore::read(Stream& s, std::size_t& index, Value& content) const {
  const int c = s.peek_ws();
  if (c < 0) return s.peek_error(msg::eof_value);
  Status f;
  if (c == '{') {
    if (auto e = s.enter()) return e;
    s.eat();
    content.kind = ValueKind::object;
    bool first = true;
    bool seen = false;
    for (;;) {
      bool has = false;
      std::string_view key;
      f = s.next_key(first, has, key);
      if (f || !has) break;
      if (key == tag) {
        if (seen) {
          f = duplicate_field(tag);
          break;
        }
        f = s.parse_object_colon();
        if (!f) f = table.read_identifier(s, index);
        if (f) break;
        seen = true;
      } else {
        // The tag may come later, so the variant is not yet known; other members are parsed as
        // generic Values for the caller to read once index is set.
        Value::Member& m = content.members.emplace_back();
        m.key.assign(key);
        f = s.parse_object_colon();
        if (!f) f = s.parse_value(m.value);
        if (f) break;
      }
    }
    // A missing tag is reported only when the object itself read without error.
    if (!f && !seen) f = missing_field(tag);
    s.leave();
    Status end = s.end_map();
    if (!f) f = std::move(end);
  } else if (c == '[') {
    if (auto e = s.enter()) return e;
    s.eat();
    content.kind = ValueKind::array;
    bool first = true;
    bool has = false;
    f = s.next_element(first, has);
    // An empty array has no tag to read.
    if (!f && !has) f = missing_field(tag);
    if (!f) f = table.read_identifier(s, index);
    while (!f) {
      f = s.next_element(first, has);
      if (f || !has) break;
      f = s.parse_value(content.items.emplace_back());
    }
    s.leave();
    Status end = s.end_seq();
    if (!f) f = std::move(end);
  } else {
    f = s.peek_invalid_type(expecting_);
  }
  s.fix(f);
  return f;
}

Status TaggedCore::read(const Value& v, Dialect d, std::size_t& index, Value& content) const {
  if (v.is_object()) {
    content.kind = ValueKind::object;
    bool seen = false;
    for (const Value::Member& m : v.members) {
      if (m.key == tag) {
        if (seen) return duplicate_field(tag);
        if (auto f = table.read_identifier(m.value, d, index)) return f;
        seen = true;
      } else {
        // Members are copied, so content owns its data apart from v.
        content.members.push_back(m);
      }
    }
    if (!seen) return missing_field(tag);
    return {};
  }
  if (v.is_array()) {
    if (v.items.empty()) return missing_field(tag);
    if (auto f = table.read_identifier(v.items[0], d, index)) return f;
    content.kind = ValueKind::array;
    // Everything after the tag element becomes the content items, in order.
    content.items.assign(v.items.begin() + 1, v.items.end());
    return {};
  }
  return invalid_type(found_value(v), expecting_, d);
}

// A unit variant accepts any content that is not a non-empty array. Leftover array elements are
// reported by count against zero expected.
Status TaggedCore::check_unit(const Value& content) {
  if (content.is_array() && !content.items.empty()) {
    return invalid_length(content.items.size(), elements_in_sequence(0));
  }
  return {};
}

}  // namespace detail

// ----- built-in readers -----

namespace {

using detail::Number;
using detail::Status;
using detail::Stream;

// Each override forwards to the matching detail function with this reader's expecting text.
class StringReader final : public ReaderImpl<std::string> {
 public:
  explicit StringReader(std::string expecting) : expecting_(std::move(expecting)) {}
  Status read(Stream& s, std::string& out) const override { return detail::read_string(s, expecting_, out); }
  Status read(const Value& v, Dialect d, std::string& out) const override {
    return detail::read_string(v, d, expecting_, out);
  }

 private:
  std::string expecting_;
};

class BoolReader final : public ReaderImpl<bool> {
 public:
  Status read(Stream& s, bool& out) const override { return detail::read_bool(s, out); }
  Status read(const Value& v, Dialect d, bool& out) const override { return detail::read_bool(v, d, out); }
};

template <class T>
class IntegerReader final : public ReaderImpl<T> {
 public:
  explicit IntegerReader(std::string expecting) : expecting_(std::move(expecting)) {}
  Status read(Stream& s, T& out) const override {
    Number n;
    if (auto f = detail::read_integer(s, expecting_, min, max, n)) return f;
    // read_integer has already checked the range, so the cast keeps the value: n.u fits T when the
    // kind is unsigned_integer, and n.i fits otherwise.
    out = n.kind == NumberKind::unsigned_integer ? static_cast<T>(n.u) : static_cast<T>(n.i);
    return {};
  }
  Status read(const Value& v, Dialect d, T& out) const override {
    Number n;
    if (auto f = detail::read_integer(v, d, expecting_, min, max, n)) return f;
    out = n.kind == NumberKind::unsigned_integer ? static_cast<T>(n.u) : static_cast<T>(n.i);
    return {};
  }

 private:
  // For an unsigned T, min is 0, which makes check_integer refuse every negative value. For a
  // signed T, max is its positive limit, which bounds the unsigned branch.
  static constexpr std::int64_t min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  static constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  std::string expecting_;
};

template <class T>
T float_of(const Number& n) {
  // Integers convert directly to the target width, floats narrow from double.
  switch (n.kind) {
    case NumberKind::unsigned_integer:
      return static_cast<T>(n.u);
    case NumberKind::negative_integer:
      return static_cast<T>(n.i);
    case NumberKind::floating:
      break;
  }
  return static_cast<T>(n.d);
}

// Whether `n` rounds to a finite T. Every number the parser accepts fits a
// double; for a float the ones from half an ulp above its largest value round
// to infinity, which would be written back as null and then refused.
template <class T>
bool fits(const Number& n) {
  if constexpr (std::same_as<T, float>) {
    constexpr double rounds_to_infinity = 0x1.ffffffp127;  // FLT_MAX + 2^103
    return n.kind != NumberKind::floating || std::fabs(n.d) < rounds_to_infinity;
  } else {
    return true;
  }
}

template <class T>
class FloatReader final : public ReaderImpl<T> {
 public:
  explicit FloatReader(std::string expecting) : expecting_(std::move(expecting)) {}
  Status read(Stream& s, T& out) const override {
    Number n;
    if (auto f = detail::read_number(s, expecting_, n)) return f;
    Status f = take(n, Dialect::value, out);
    s.fix(f);
    return f;
  }
  Status read(const Value& v, Dialect d, T& out) const override {
    Number n;
    if (auto f = detail::read_number(v, d, expecting_, n)) return f;
    return take(n, d, out);
  }

 private:
  // Integers always pass fits and convert directly. A floating number such as 1e39 read as f32
  // fails fits and reports an invalid value instead of storing infinity.
  Status take(const Number& n, Dialect d, T& out) const {
    if (!fits<T>(n)) return detail::invalid_value(detail::found_number(n), expecting_, d);
    out = float_of<T>(n);
    return {};
  }
  std::string expecting_;
};

// Text is parsed into a Value first and then converted, so the text and tree paths build the
// ordered_json the same way.
class RawReader final : public ReaderImpl<nlohmann::ordered_json> {
 public:
  Status read(Stream& s, nlohmann::ordered_json& out) const override {
    Value v;
    if (auto f = detail::read_any(s, v)) return f;
    out = to_ordered_json(v);
    return {};
  }
  Status read(const Value& v, Dialect, nlohmann::ordered_json& out) const override {
    out = to_ordered_json(v);
    return {};
  }
};

class TreeReader final : public ReaderImpl<Value> {
 public:
  Status read(Stream& s, Value& out) const override { return detail::read_any(s, out); }
  Status read(const Value& v, Dialect, Value& out) const override {
    // The tree path copies the whole subtree into out.
    out = v;
    return {};
  }
};

template <class T>
Reader<T> integer(std::string expecting) {
  return Reader<T>(std::make_shared<IntegerReader<T>>(std::move(expecting)));
}

}  // namespace

Reader<std::string> string_reader(std::string expecting) {
  // Only the default "a string" message is shared through one static reader; any other message
  // builds a new reader on each call.
  if (expecting == "a string") {
    static const Reader<std::string> plain(std::make_shared<StringReader>("a string"));
    return plain;
  }
  return Reader<std::string>(std::make_shared<StringReader>(std::move(expecting)));
}

Reader<bool> bool_reader() {
  // A function-local static is built once, on the first call, with initialization the language
  // makes thread-safe. Later calls return it by value.
  static const Reader<bool> r(std::make_shared<BoolReader>());
  return r;
}

Reader<std::uint8_t> u8_reader() {
  // The expecting text for fixed-width integers is the type name, e.g. "u8".
  static const Reader<std::uint8_t> r = integer<std::uint8_t>("u8");
  return r;
}
Reader<std::uint16_t> u16_reader() {
  static const Reader<std::uint16_t> r = integer<std::uint16_t>("u16");
  return r;
}
Reader<std::uint32_t> u32_reader() {
  static const Reader<std::uint32_t> r = integer<std::uint32_t>("u32");
  return r;
}
// u64 and i64 take the caller's message, so they are built on each call instead of cached.
Reader<std::uint64_t> u64_reader(std::string expecting) { return integer<std::uint64_t>(std::move(expecting)); }
Reader<std::int8_t> i8_reader() {
  static const Reader<std::int8_t> r = integer<std::int8_t>("i8");
  return r;
}
Reader<std::int16_t> i16_reader() {
  static const Reader<std::int16_t> r = integer<std::int16_t>("i16");
  return r;
}
Reader<std::int32_t> i32_reader() {
  static const Reader<std::int32_t> r = integer<std::int32_t>("i32");
  return r;
}
Reader<std::int64_t> i64_reader(std::string expecting) { return integer<std::int64_t>(std::move(expecting)); }

Reader<float> f32_reader() {
  // Float readers use their type name as the expected text, e.g. "f32".
  static const Reader<float> r(std::make_shared<FloatReader<float>>("f32"));
  return r;
}
Reader<double> f64_reader() {
  static const Reader<double> r(std::make_shared<FloatReader<double>>("f64"));
  return r;
}

Reader<nlohmann::ordered_json> raw_reader() {
  static const Reader<nlohmann::ordered_json> r(std::make_shared<RawReader>());
  return r;
}

Reader<Value> value_reader() {
  static const Reader<Value> r(std::make_shared<TreeReader>());
  return r;
}

}  // namespace zelk::core::json

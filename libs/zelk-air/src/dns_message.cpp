/*
 * Converts between DNS wire bytes and DnsMessage. parse_dns_message moves a bounds-checked Reader
 * cursor through the header, the questions and then the three record sections in order.
 * read_record decodes the known data types and re-reads names inside record data against the whole
 * message so that compression works. Writing appends big-endian fields to a byte vector through
 * put16, put32, put_name and put_record, writes every name in full, and patches each record's
 * length once its data is written. In either direction the first error ends the whole call.
 */
#include "zelk/air/dns_message.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace zelk::air {

namespace {

// A whole name's wire size counts every length byte plus the final zero.
constexpr std::size_t max_name_wire = 255;
constexpr std::size_t header_size = 12;
constexpr std::size_t max_label = 63;

// Each read checks the remaining size first and fails with "truncated message" rather than moving
// past the end.
class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return pos_; }
  // pos_ is compared with the size before subtracting, so the unsigned difference cannot wrap.
  bool has(std::size_t n) const { return pos_ <= bytes_.size() && bytes_.size() - pos_ >= n; }

  std::expected<std::uint8_t, std::string> u8() {
    if (!has(1)) return std::unexpected("truncated message");
    return bytes_[pos_++];
  }
  std::expected<std::uint16_t, std::string> u16() {
    if (!has(2)) return std::unexpected("truncated message");
    // Network byte order: the bytes 0x12 0x34 give 0x1234.
    std::uint16_t v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::expected<std::uint32_t, std::string> u32() {
    if (!has(4)) return std::unexpected("truncated message");
    std::uint32_t v = (std::uint32_t{bytes_[pos_]} << 24) | (std::uint32_t{bytes_[pos_ + 1]} << 16) |
                      (std::uint32_t{bytes_[pos_ + 2]} << 8) | std::uint32_t{bytes_[pos_ + 3]};
    pos_ += 4;
    return v;
  }
  // The returned span points into the caller's buffer and is valid only while that buffer lives.
  std::expected<std::span<const std::uint8_t>, std::string> take(std::size_t n) {
    if (!has(n)) return std::unexpected("truncated message");
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // A possibly compressed name starting at the current offset. Each pointer
  // must aim before the pointer itself, so following them always makes progress
  // towards the start of the message and cannot loop.
  std::expected<std::string, std::string> name() {
    std::string out;
    // wire accumulates across jumps, so a name assembled from several pointer targets is still
    // held to 255 bytes.
    std::size_t wire = 0;
    // at follows the pointers while pos_ is set only once, after the first pointer or the
    // terminating zero, so the caller resumes right after the name as written at this spot.
    std::size_t at = pos_;
    bool jumped = false;
    for (;;) {
      if (at >= bytes_.size()) return std::unexpected("name runs past the message");
      std::uint8_t len = bytes_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return std::unexpected("name runs past the message");
        // The low 14 bits are an offset from the message start; for example, 0xC0 0x0C points to
        // offset 12, the first byte after the header.
        std::size_t target = (std::size_t{len & 0x3Fu} << 8) | bytes_[at + 1];
        // Each jump strictly lowers at, so even hostile pointers end the loop within a bounded
        // number of steps.
        if (target >= at) return std::unexpected("compression pointer does not point backwards");
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // The top-bit patterns 01 and 10 are other label types, which are refused.
      if ((len & 0xC0) != 0) return std::unexpected("unsupported label type");
      wire += std::size_t{len} + 1;
      if (wire > max_name_wire) return std::unexpected("name longer than 255 bytes");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        break;
      }
      if (at + 1 + len > bytes_.size()) return std::unexpected("name runs past the message");
      for (std::size_t i = 0; i < len; ++i) {
        char c = static_cast<char>(bytes_[at + 1 + i]);
        // Escaping lets put_name split the text back into the same labels; for example, the label
        // "a.b" becomes "a\.b.".
        if (c == '.' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('.');
      at += std::size_t{len} + 1;
    }
    // push_back, not assignment: g++ 12 at -O3 mistakes the assignment for an oversized copy.
    if (out.empty()) out.push_back('.');
    return out;
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// A key is everything before the first '=' and the value is everything after it, so "a=b=c" gives
// key "a" with value "b=c", and "=x" gives an empty key. Empty strings are skipped wherever they
// occur.
std::expected<TxtData, std::string> read_txt(std::span<const std::uint8_t> rdata) {
  TxtData entries;
  std::size_t at = 0;
  while (at < rdata.size()) {
    std::size_t len = rdata[at++];
    // The test is written as a subtraction so the sum cannot overflow; at is at most the size here
    // because the loop condition held.
    if (len > rdata.size() - at) return std::unexpected("TXT string runs past its record");
    auto s = rdata.subspan(at, len);
    at += len;
    if (s.empty()) continue;  // the lone empty string of an empty TXT record
    auto eq = std::find(s.begin(), s.end(), std::uint8_t{'='});
    TxtEntry entry;
    entry.key.assign(s.begin(), eq);
    if (eq != s.end()) entry.value.emplace(eq + 1, s.end());
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<ResourceRecord, std::string> read_record(Reader& r, std::span<const std::uint8_t> whole) {
  ResourceRecord rr;
  auto name = r.name();
  if (!name) return std::unexpected(name.error());
  rr.name = std::move(*name);
  auto type = r.u16();
  // Each read runs only if the one before it succeeded, carrying the first error forward so one
  // test covers all four.
  auto klass = type ? r.u16() : std::expected<std::uint16_t, std::string>(std::unexpected(type.error()));
  auto ttl = klass ? r.u32() : std::expected<std::uint32_t, std::string>(std::unexpected(klass.error()));
  auto rdlength = ttl ? r.u16() : std::expected<std::uint16_t, std::string>(std::unexpected(ttl.error()));
  if (!rdlength) return std::unexpected(rdlength.error());
  rr.type = *type;
  // For example, 0x8001 gives class 1 with cache_flush set.
  rr.klass = *klass & 0x7FFF;
  rr.cache_flush = (*klass & 0x8000) != 0;
  rr.ttl = *ttl;
  std::size_t start = r.offset();
  auto rdata = r.take(*rdlength);
  if (!rdata) return std::unexpected(rdata.error());
  std::size_t end = r.offset();

  // Names inside record data may use compression, so they are read against the whole message.
  auto name_in_rdata = [&](std::size_t at) -> std::expected<std::string, std::string> {
    // The sub-reader ends at this record's end, so a name may point back anywhere earlier but
    // cannot read beyond the record.
    Reader sub(whole.first(end));
    if (auto skipped = sub.take(at); !skipped) return std::unexpected(skipped.error());
    auto n = sub.name();
    if (n && sub.offset() > end) return std::unexpected("name runs past its record");
    return n;
  };

  switch (rr.type) {
    case rr_type::ptr: {
      auto target = name_in_rdata(start);
      if (!target) return std::unexpected(target.error());
      rr.data = PtrData(std::move(*target));
      break;
    }
    case rr_type::srv: {
      // The six fixed bytes plus at least a one-byte root name make seven.
      if (rdata->size() < 7) return std::unexpected("SRV record too short");
      SrvData srv;
      srv.priority = static_cast<std::uint16_t>(((*rdata)[0] << 8) | (*rdata)[1]);
      srv.weight = static_cast<std::uint16_t>(((*rdata)[2] << 8) | (*rdata)[3]);
      srv.port = static_cast<std::uint16_t>(((*rdata)[4] << 8) | (*rdata)[5]);
      // The target starts after priority, weight and port.
      auto target = name_in_rdata(start + 6);
      if (!target) return std::unexpected(target.error());
      srv.target = std::move(*target);
      rr.data = std::move(srv);
      break;
    }
    case rr_type::txt: {
      auto txt = read_txt(*rdata);
      if (!txt) return std::unexpected(txt.error());
      rr.data = std::move(*txt);
      break;
    }
    case rr_type::a: {
      if (rdata->size() != 4) return std::unexpected("A record is not 4 bytes");
      AData a{};
      std::copy(rdata->begin(), rdata->end(), a.begin());
      rr.data = a;
      break;
    }
    case rr_type::aaaa: {
      if (rdata->size() != 16) return std::unexpected("AAAA record is not 16 bytes");
      AaaaData a{};
      std::copy(rdata->begin(), rdata->end(), a.begin());
      rr.data = a;
      break;
    }
    default:
      // Unread types keep their raw data, and put_record copies those bytes back unchanged.
      rr.data = OtherData{{rdata->begin(), rdata->end()}};
  }
  return rr;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

std::expected<void, std::string> put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  // Starts at 1 for the terminating zero, matching the parser's count of wire bytes.
  std::size_t wire = 1;
  std::string label;
  auto flush = [&]() -> std::expected<void, std::string> {
    if (label.empty()) return std::unexpected(fmt::format("empty label in name {}", name));
    if (label.size() > max_label) return std::unexpected(fmt::format("label longer than 63 bytes in name {}", name));
    wire += label.size() + 1;
    if (wire > max_name_wire) return std::unexpected(fmt::format("name longer than 255 bytes: {}", name));
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
    return {};
  };
  // The root is only the zero byte; any other name is split on its unescaped dots.
  if (name != ".") {
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      // A backslash takes the next character literally; a trailing lone backslash is kept as an
      // ordinary character.
      if (c == '\\' && i + 1 < name.size()) {
        label.push_back(name[++i]);
      } else if (c == '.') {
        if (auto ok = flush(); !ok) return ok;
      } else {
        label.push_back(c);
      }
    }
    // A name without a final dot still gets its last label, while "a..b" fails on the empty label
    // between the dots.
    if (!label.empty()) {
      if (auto ok = flush(); !ok) return ok;
    }
  }
  out.push_back(0);
  return {};
}

std::expected<void, std::string> put_record(std::vector<std::uint8_t>& out, const ResourceRecord& rr) {
  if (auto ok = put_name(out, rr.name); !ok) return ok;
  put16(out, rr.type);
  put16(out, static_cast<std::uint16_t>((rr.klass & 0x7FFF) | (rr.cache_flush ? 0x8000 : 0)));
  put32(out, rr.ttl);
  std::size_t length_at = out.size();
  // A placeholder for RDLENGTH, filled in once the data's size is known.
  put16(out, 0);
  std::expected<void, std::string> ok;
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, PtrData>) {
          ok = put_name(out, d);
        } else if constexpr (std::is_same_v<D, SrvData>) {
          put16(out, d.priority);
          put16(out, d.weight);
          put16(out, d.port);
          ok = put_name(out, d.target);
        } else if constexpr (std::is_same_v<D, TxtData>) {
          // An empty TXT set is written as one empty string, which read_txt skips when reading it
          // back.
          if (d.empty()) out.push_back(0);
          for (const auto& e : d) {
            // For example, key "id" with value "42" gives 5; a bare key writes no '='.
            std::size_t len = e.key.size() + (e.value ? e.value->size() + 1 : 0);
            if (len > 255) {
              ok = std::unexpected(fmt::format("TXT entry {} longer than 255 bytes", e.key));
              return;
            }
            out.push_back(static_cast<std::uint8_t>(len));
            out.insert(out.end(), e.key.begin(), e.key.end());
            if (e.value) {
              out.push_back('=');
              out.insert(out.end(), e.value->begin(), e.value->end());
            }
          }
        } else if constexpr (std::is_same_v<D, OtherData>) {
          out.insert(out.end(), d.bytes.begin(), d.bytes.end());
        } else {
          // The only alternatives left are AData and AaaaData, written as their 4 or 16 raw bytes.
          out.insert(out.end(), d.begin(), d.end());
        }
      },
      rr.data);
  if (!ok) return ok;
  // Leaves out the two placeholder bytes themselves.
  std::size_t length = out.size() - length_at - 2;
  if (length > 0xFFFF) return std::unexpected("record data longer than 65535 bytes");
  out[length_at] = static_cast<std::uint8_t>(length >> 8);
  out[length_at + 1] = static_cast<std::uint8_t>(length & 0xFF);
  return {};
}

}  // namespace

std::expected<DnsMessage, std::string> parse_dns_message(std::span<const std::uint8_t> bytes) {
  // The size is checked before anything is read, so an oversized packet is refused at once.
  if (bytes.size() > max_message_size) return std::unexpected("message larger than 9000 bytes");
  if (bytes.size() < header_size) return std::unexpected("truncated message");
  Reader r(bytes);
  DnsMessage m;
  // These six reads cannot fail because the header size was checked above.
  m.id = *r.u16();
  m.flags = *r.u16();
  std::uint16_t counts[4];
  for (auto& c : counts) c = *r.u16();
  // Every question takes at least 5 bytes and every record at least 11: a count
  // that cannot fit is refused before anything is reserved for it.
  std::size_t least = std::size_t{counts[0]} * 5 + (std::size_t{counts[1]} + counts[2] + counts[3]) * 11;
  // For example, one question and two records need at least 5 + 22 = 27 bytes after the header.
  if (least > bytes.size() - header_size) return std::unexpected("counts exceed the message");
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    q.name = std::move(*name);
    auto type = r.u16();
    if (!type) return std::unexpected(type.error());
    auto klass = r.u16();
    if (!klass) return std::unexpected(klass.error());
    q.type = *type;
    q.klass = *klass & 0x7FFF;
    q.unicast_response = (*klass & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  // Sections are read in wire order, answers then authorities then additionals, each into its own
  // vector.
  std::vector<ResourceRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rr = read_record(r, bytes);
      if (!rr) return std::unexpected(rr.error());
      sections[s]->push_back(std::move(*rr));
    }
  }
  // Bytes after the last counted record are ignored, not refused.
  return m;
}

std::expected<std::vector<std::uint8_t>, std::string> write_dns_message(const DnsMessage& m) {
  std::vector<std::uint8_t> out;
  put16(out, m.id);
  put16(out, m.flags);
  // The counts are written first, so a section over 65535 entries fails before any name is
  // written.
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xFFFF) return std::unexpected("too many entries in a section");
    put16(out, static_cast<std::uint16_t>(n));
  }
  for (const auto& q : m.questions) {
    if (auto ok = put_name(out, q.name); !ok) return std::unexpected(ok.error());
    put16(out, q.type);
    put16(out, static_cast<std::uint16_t>((q.klass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  }
  // Names are written uncompressed, so a written message can be larger than the parsed message it
  // came from.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rr : *section) {
      if (auto ok = put_record(out, rr); !ok) return std::unexpected(ok.error());
    }
  }
  return out;
}

// The flags stay 0, a plain query, and the QU bit is clear, which asks for multicast answers.
DnsMessage make_query(std::string_view name, std::uint16_t type) {
  DnsMessage m;
  m.questions.push_back(Question{std::string(name), type, class_in, false});
  return m;
}

// ranges::equal also compares lengths; only ASCII letters are folded, and escape sequences are
// compared as plain text.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace zelk::air

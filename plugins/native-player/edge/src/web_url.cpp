/*
 * Parses absolute URLs the way a browser reads them into a Url record, serialises that record
 * back, and reads and writes form-encoded query strings. parse trims the text and strips tabs and
 * newlines. A Parser then walks the cleaned text with one cursor, filling the Url as it goes: run
 * reads the scheme and hands off to file, authority, path or opaque_path, and each of those ends
 * in rest for the query and fragment. Hosts go through parse_host, which yields IPv6, an opaque
 * host, or a lowercased ASCII domain that may turn out to be IPv4. Each component is
 * percent-encoded with its own nested encode set.
 */
#include "web_url.hpp"

#include <array>
#include <cstddef>

#include "zelk/core/percent_encoding.hpp"

namespace zelk::native_player_edge::web_url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Callers check is_hex first; 'b' and 'B' both give 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// Only the special schemes other than file have a default port, so this also serves as their list
// for is_special.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// Percent-encode sets, innermost first; each contains the ones before it.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls below 0x20, DEL and every byte of 0x80 or more are encoded in every set; each set then
// adds its own printable characters.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return any(" \"<>`");
    case EncodeSet::Query: return any(" \"#<>");
    case EncodeSet::SpecialQuery: return any(" \"#<>'");
    case EncodeSet::Path: return any(" \"#<>?^`{}");
    case EncodeSet::Userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return true;
}

// Example: a space in a path becomes "%20" and byte 0xE9 becomes "%E9"; hex digits are uppercase.
void append_encoded(std::string& out, char c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (!in_set(byte, set)) {
    out += c;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept as is, so "%41%zz" decodes to "A%zz".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// UTF-8 decode without BOM: each ill-formed sequence becomes U+FFFD.
std::string utf8_repair(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The lead byte sets how many continuation bytes follow; lo and hi narrow the second byte to
    // reject overlong forms, surrogates and values past U+10FFFF. Leads 0x80 to 0xC1 and 0xF5 and
    // up leave need at zero and are replaced alone.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // On failure, len counts the lead and the continuation bytes that were valid, so they become
    // one U+FFFD and decoding resumes at the offending byte: "\xE2\x82A" gives U+FFFD then 'A'.
    std::size_t len = 1;
    bool ok = need > 0;
    for (std::size_t k = 1; ok && k <= need; ++k) {
      if (i + k >= bytes.size()) {
        ok = false;
        break;
      }
      const auto n = static_cast<unsigned char>(bytes[i + k]);
      if (n < (k == 1 ? lo : 0x80) || n > (k == 1 ? hi : 0xBF)) {
        ok = false;
        break;
      }
      ++len;
    }
    if (ok) {
      out.append(bytes.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

// ----- hosts -----

bool is_forbidden_host(char c) {
  // These characters make any host invalid; opaque hosts of non-special schemes are checked only
  // against this set.
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool is_forbidden_domain(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Checked after percent decoding, so an encoded "%2F" still fails.
  return is_forbidden_host(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // A "0x" prefix reads hex and a leading "0" reads octal; "0x" alone reads as 0, and a digit
  // outside the radix, as in "08", fails.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The clamp keeps the value from overflowing while staying above the largest limit parse_ipv4
    // tests, 2^32.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // already out of range; stop growing
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  // Always returns at least one part: "" gives [""] and "a." gives ["a", ""].
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  // One trailing dot is ignored; a domain made only of one empty label is not numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  // A last label of digits, or one starting with "0x" that reads as hex, sends the host to IPv4;
  // "foo.09" does, then fails there because 9 is not an octal digit.
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x';
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last must fit in one byte; an empty part already failed in
  // parse_ipv4_number.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // at reads past the end as '\0', so the leading check can look two characters ahead safely.
  const auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    i = 2;
    // A leading "::" reserves piece 0 and marks compression at piece 1.
    compress = ++piece;
  }
  while (i < input.size()) {
    if (piece == 8) return std::nullopt;
    if (input[i] == ':') {
      if (compress) return std::nullopt;
      ++i;
      // Each "::" skips one piece, so it always stands for at least one zero piece; a second "::"
      // fails.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth digit then fails the separator check below.
    while (length < 4 && i < input.size() && is_hex(input[i])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[i]));
      ++i;
      ++length;
    }
    // A '.' means this piece began a dotted IPv4 tail: the cursor rewinds, and four decimal parts,
    // each at most 255 and without leading zeros, fill the next two pieces, which must exist.
    if (i < input.size() && input[i] == '.') {
      if (length == 0) return std::nullopt;
      i -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (i < input.size()) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (input[i] == '.' && seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (i >= input.size() || !is_digit(input[i])) return std::nullopt;
        while (i < input.size() && is_digit(input[i])) {
          const int digit = input[i] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = digit;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + digit;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++i;
        }
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < input.size() && input[i] == ':') {
      ++i;
      // A trailing single ':' fails.
      if (i >= input.size()) return std::nullopt;
    } else if (i < input.size()) {
      return std::nullopt;
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  // The pieces after the compression point move to the end. Example: "1::2" leaves pieces
  // {1,0,2,0,0,0,0,0} with compress 2 and piece 3; one swap moves the 2 to the last slot, giving
  // 1:0:0:0:0:0:0:2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t k = 0; k < 8;) {
    if (pieces[k] != 0) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < 8 && pieces[end] == 0) ++end;
    // The comparison is strict, so the first longest run wins, and a lone zero is never compressed
    // because best_len starts at 1.
    if (end - k > best_len) {
      best = k;
      best_len = end - k;
    }
    k = end;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore0 && pieces[k] == 0) continue;
    ignore0 = false;
    // The previous piece already wrote its ':', so only one more is added unless the run starts at
    // 0. For 1:0:0:0:0:0:0:2 this writes "1:", then ":", skips the zeros and writes "2", giving
    // "[1::2]".
    if (k == best) {
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    // Lowercase hex without leading zeros; a zero piece still writes "0".
    for (unsigned v = pieces[k]; v != 0 || digits.empty(); v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
    out += digits;
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

// The serialised host, or the failure.
std::optional<std::string> parse_host(std::string_view input, bool special, ParseFailure& failure) {
  // Every failure is Invalid except a non-ASCII domain.
  failure = ParseFailure::Invalid;
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Non-special schemes keep an opaque host: it is neither decoded nor lowercased; forbidden
  // characters are rejected, and controls and non-ASCII bytes are encoded.
  if (!special) {
    std::string out;
    for (char c : input) {
      if (is_forbidden_host(c)) return std::nullopt;
      append_encoded(out, c, EncodeSet::C0);
    }
    return out;
  }
  const std::string decoded = percent_decode(input);
  std::string domain;
  for (char c : decoded) {
    // Bytes of 0x80 or more, raw or percent-encoded such as "%C3%A9", report Unsupported rather
    // than Invalid.
    if (static_cast<unsigned char>(c) >= 0x80) {
      failure = ParseFailure::Unsupported;
      return std::nullopt;
    }
    domain += lower(c);
  }
  if (domain.empty()) return std::nullopt;
  for (char c : domain)
    if (is_forbidden_domain(c)) return std::nullopt;
  // A domain that ends in a number must be a valid IPv4 address, or the host fails as Invalid.
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// ----- paths -----

bool is_windows_drive_letter(std::string_view s, bool normalized_only) {
  // Accepts "C:" and, unless only the normalised form is wanted, "C|".
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Percent-encoded dots match in either case, so "%2E" and ".%2e" are dot segments too.
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// Makes one pass over the cleaned input: pos_ is the cursor every step reads and advances,
// special_ is fixed by run once the scheme is known, and each step writes into url_ before handing
// over to the next.
class Parser {
 public:
  // `input` must outlive the parser.
  Parser(std::string_view input, Url& url) : in_(input), url_(url) {}

  std::optional<ParseFailure> run() {
    // The scheme must start with a letter and end at the first ':', so input such as "//host/x" is
    // not absolute.
    if (in_.empty() || !is_alpha(in_[0])) return ParseFailure::Invalid;
    std::size_t colon = 0;
    while (colon < in_.size() && (is_alpha(in_[colon]) || is_digit(in_[colon]) || in_[colon] == '+' ||
                                  in_[colon] == '-' || in_[colon] == '.'))
      ++colon;
    if (colon >= in_.size() || in_[colon] != ':') return ParseFailure::Invalid;
    for (std::size_t k = 0; k < colon; ++k) url_.scheme += lower(in_[k]);
    special_ = is_special(url_.scheme);
    pos_ = colon + 1;
    if (url_.scheme == "file") return file();
    if (special_) {
      while (slash(peek())) ++pos_;
      return authority();
    }
    // For non-special schemes, "//" opens an authority, "/" opens a hierarchical path, and
    // anything else is an opaque path, as in "mailto:x".
    if (peek() == '/' && peek(1) == '/') {
      pos_ += 2;
      return authority();
    }
    if (peek() == '/') {
      ++pos_;
      return path();
    }
    return opaque_path();
  }

 private:
  // Reads past the end as '\0', so callers pair it with at_end wherever a real character matters.
  [[nodiscard]] char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0';
  }
  [[nodiscard]] bool at_end(std::size_t ahead = 0) const { return pos_ + ahead >= in_.size(); }
  // A backslash is a separator only for special schemes.
  [[nodiscard]] bool slash(char c) const { return c == '/' || (special_ && c == '\\'); }

  std::optional<ParseFailure> authority() {
    std::size_t end = pos_;
    while (end < in_.size() && !slash(in_[end]) && in_[end] != '?' && in_[end] != '#') ++end;
    std::string_view section = in_.substr(pos_, end - pos_);
    pos_ = end;
    bool credentials = false;
    // The last '@' ends the credentials, so any earlier '@' is part of them and gets encoded:
    // "a@b@h" gives username "a%40b" and host "h".
    if (const auto at = section.rfind('@'); at != std::string_view::npos) {
      credentials = true;
      const auto userinfo = section.substr(0, at);
      const auto colon = userinfo.find(':');
      for (char c : userinfo.substr(0, colon)) append_encoded(url_.username, c, EncodeSet::Userinfo);
      if (colon != std::string_view::npos)
        for (char c : userinfo.substr(colon + 1)) append_encoded(url_.password, c, EncodeSet::Userinfo);
      section.remove_prefix(at + 1);
      if (section.empty()) return ParseFailure::Invalid;
    }
    // The port follows the last colon outside brackets.
    std::optional<std::size_t> port_colon;
    bool in_brackets = false;
    // The scan stops at the first colon outside brackets, so in "h:1:2" the port text is "1:2",
    // which fails on its colon.
    for (std::size_t k = 0; k < section.size(); ++k) {
      if (section[k] == '[') in_brackets = true;
      if (section[k] == ']') in_brackets = false;
      if (section[k] == ':' && !in_brackets) {
        port_colon = k;
        break;
      }
    }
    const auto host_text = section.substr(0, port_colon.value_or(section.size()));
    if (host_text.empty()) {
      if (special_ || credentials || port_colon) return ParseFailure::Invalid;
      url_.host = "";
    } else {
      ParseFailure failure{};
      auto host = parse_host(host_text, special_, failure);
      if (!host) return failure;
      url_.host = std::move(host);
    }
    if (port_colon) {
      const auto digits = section.substr(*port_colon + 1);
      std::uint32_t port = 0;
      for (char c : digits) {
        if (!is_digit(c)) return ParseFailure::Invalid;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return ParseFailure::Invalid;
      }
      if (!digits.empty() && default_port(url_.scheme) != port) url_.port = static_cast<std::uint16_t>(port);
    }
    return path_start();
  }

  std::optional<ParseFailure> file() {
    // A file URL always has a host, empty unless one is given.
    url_.host = "";
    if (slash(peek()) && slash(peek(1))) {
      pos_ += 2;
      std::size_t end = pos_;
      while (end < in_.size() && !slash(in_[end]) && in_[end] != '?' && in_[end] != '#') ++end;
      const std::string_view host_text = in_.substr(pos_, end - pos_);
      // pos_ is left before "C:", so the drive becomes the first path segment.
      if (is_windows_drive_letter(host_text, false)) return path();  // "file://C:/x": the drive is the path
      pos_ = end;
      if (!host_text.empty()) {
        ParseFailure failure{};
        auto host = parse_host(host_text, true, failure);
        if (!host) return failure;
        // localhost is written as the empty host.
        url_.host = *host == "localhost" ? "" : std::move(*host);
      }
      return path_start();
    }
    // Without "//", one optional slash is skipped, so "file:/x" and "file:x" give the same path.
    if (slash(peek())) ++pos_;
    return path();
  }

  std::optional<ParseFailure> path_start() {
    if (special_) {
      if (slash(peek())) ++pos_;
      return path();
    }
    if (peek() == '/') {
      ++pos_;
      return path();
    }
    // A non-special URL with neither a slash nor path text ends with an empty path.
    if (!at_end() && peek() != '?' && peek() != '#') return path();
    return rest();
  }

  void shorten_path() {
    if (url_.scheme == "file" && url_.path.size() == 1 && is_windows_drive_letter(url_.path[0], true)) return;
    if (!url_.path.empty()) url_.path.pop_back();
  }

  std::optional<ParseFailure> path() {
    std::string buffer;
    for (;;) {
      const char c = peek();
      const bool end = at_end() || c == '?' || c == '#';
      if (end || slash(c)) {
        const bool more = !end;
        // A final ".." or "." still leaves an empty last segment: "/a/b/.." becomes ["a", ""],
        // serialised as "/a/".
        if (is_double_dot(buffer)) {
          shorten_path();
          if (!more) url_.path.emplace_back();
        } else if (is_single_dot(buffer)) {
          if (!more) url_.path.emplace_back();
        } else {
          // A leading drive letter in a file path is normalised to "C:" and clears any host.
          if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer, false)) {
            if (url_.host && !url_.host->empty()) url_.host = "";
            buffer[1] = ':';
          }
          url_.path.push_back(std::move(buffer));
        }
        buffer.clear();
        if (end) break;
        ++pos_;
        continue;
      }
      // The buffer holds encoded text, and '%' is not in the Path set, so "%2e" stays literal and
      // is still recognised as a dot.
      append_encoded(buffer, c, EncodeSet::Path);
      ++pos_;
    }
    return rest();
  }

  std::optional<ParseFailure> opaque_path() {
    url_.opaque = true;
    std::string text;
    while (!at_end() && peek() != '?' && peek() != '#') append_encoded(text, in_[pos_++], EncodeSet::C0);
    url_.path.push_back(std::move(text));
    return rest();
  }

  std::optional<ParseFailure> rest() {
    // A bare '?' gives an empty query, which serialises back as "?", while an absent query writes
    // nothing.
    if (peek() == '?' && !at_end()) {
      ++pos_;
      std::string query;
      // Special schemes also encode the apostrophe in queries.
      const auto set = special_ ? EncodeSet::SpecialQuery : EncodeSet::Query;
      while (!at_end() && peek() != '#') append_encoded(query, in_[pos_++], set);
      url_.query = std::move(query);
    }
    if (peek() == '#' && !at_end()) {
      ++pos_;
      std::string fragment;
      while (!at_end()) append_encoded(fragment, in_[pos_++], EncodeSet::Fragment);
      url_.fragment = std::move(fragment);
    }
    return std::nullopt;
  }

  std::string_view in_;
  Url& url_;
  bool special_ = false;
  std::size_t pos_ = 0;
};

}  // namespace

std::string Url::serialize() const {
  // Appends only: g++ 12 at -O3 warns falsely on string concatenation here.
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    // Credentials are written only when one is non-empty; a password alone gives ":pw@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  }
  if (opaque) {
    // An opaque path is its single string, written without a leading '/'.
    if (!path.empty()) out += path.front();
  } else {
    // "/." keeps a path that starts with an empty segment from reading as an authority.
    if (!host && path.size() > 1 && path.front().empty()) out += "/.";
    for (const auto& segment : path) {
      out += '/';
      out += segment;
    }
  }
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

ParseResult parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  Url url;
  // cleaned outlives parser, which keeps only a view of it.
  Parser parser(cleaned, url);
  if (auto failure = parser.run()) return {std::nullopt, *failure};
  // On success, failure keeps its default and carries no meaning.
  return {std::move(url), ParseFailure::Invalid};
}

FormPairs parse_form(std::string_view query) {
  FormPairs pairs;
  for (auto piece : split(query, '&')) {
    // Empty pieces, as from "a&&b" or a trailing '&', are skipped; a piece without '=' gets an
    // empty value.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // '+' becomes a space before decoding, so an encoded "%2B" survives as '+': "a+b=%2B" gives
    // ("a b", "+").
    for (auto* s : {&name, &value})
      for (char& c : *s)
        if (c == '+') c = ' ';
    pairs.emplace_back(utf8_repair(percent_decode(name)), utf8_repair(percent_decode(value)));
  }
  return pairs;
}

std::string serialize_form(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Every pair writes '=', even with an empty value, so out is non-empty after the first pair.
    if (!out.empty()) out += '&';
    out += core::encode_form_value(name);
    out += '=';
    out += core::encode_form_value(value);
  }
  return out;
}

}  // namespace zelk::native_player_edge::web_url

/*
 * Header lookup, target splitting, response builders and a byte-range responder for the test HTTP
 * types. serve_bytes answers a single Range header as a file server would: a satisfiable range
 * gets 206 with Content-Range, an unsatisfiable one gets 416, and anything it does not parse gets
 * the whole body.
 */
#include "zelk/testing/http_message.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>

#include <fmt/format.h>

namespace zelk::testing {
namespace {

// Case-insensitive ASCII compare, as header names need; bytes are cast to unsigned char before
// tolower.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Accepts only text made entirely of decimal digits. Empty text, a sign, trailing characters or a
// value past uint64 give nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The first header with a matching name wins.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// Returns the target up to the first '?', or the whole target when there is none.
std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

HttpResponse HttpResponse::text(unsigned status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

HttpResponse HttpResponse::json(const nlohmann::ordered_json& value, unsigned status) {
  return text(status, value.dump(), "application/json");
}

// Multi-range requests, other units, and malformed or descending ranges fall back to the full body
// with the response's default status.
HttpResponse serve_bytes(const HttpRequest& request, std::string_view data, std::string content_type) {
  const std::uint64_t size = data.size();
  HttpResponse full;
  full.body = std::string(data);
  full.headers = {{"Content-Type", content_type}, {"Accept-Ranges", "bytes"}};

  auto range = request.header("Range");
  if (!range) return full;
  std::string_view ranges = trim(*range);
  if (!ranges.starts_with("bytes=")) return full;
  ranges.remove_prefix(6);
  if (ranges.find(',') != std::string_view::npos) return full;
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return full;
  std::string_view first_text = trim(ranges.substr(0, dash));
  std::string_view last_text = trim(ranges.substr(dash + 1));

  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (first_text.empty()) {
    // Suffix form: the final n bytes.
    auto n = parse_number(last_text);
    if (!n) return full;
    // bytes=-0 cannot be satisfied, and neither can any suffix on empty data. The 416 header list
    // replaces Content-Type.
    if (*n == 0 || size == 0) {
      HttpResponse r = HttpResponse::text(416, "");
      r.headers = {{"Content-Range", fmt::format("bytes */{}", size)}, {"Accept-Ranges", "bytes"}};
      return r;
    }
    // A suffix longer than the data selects all of it: on 1000 bytes, bytes=-300 gives 700-999 and
    // bytes=-5000 gives 0-999.
    first = *n >= size ? 0 : size - *n;
    last = size - 1;
  } else {
    auto a = parse_number(first_text);
    if (!a) return full;
    std::optional<std::uint64_t> b;
    if (!last_text.empty()) {
      b = parse_number(last_text);
      if (!b || *b < *a) return full;
    }
    // The start must fall inside the data: on 1000 bytes, bytes=1000- gets 416.
    if (*a >= size) {
      HttpResponse r = HttpResponse::text(416, "");
      r.headers = {{"Content-Range", fmt::format("bytes */{}", size)}, {"Accept-Ranges", "bytes"}};
      return r;
    }
    first = *a;
    // The end is clamped: on 1000 bytes, bytes=900-5000 gives 900-999, and bytes=900- also runs to
    // 999.
    last = b ? std::min(*b, size - 1) : size - 1;
  }

  HttpResponse partial;
  partial.status = 206;
  partial.body = std::string(data.substr(first, last - first + 1));
  partial.headers = {{"Content-Type", std::move(content_type)},
                     {"Accept-Ranges", "bytes"},
                     {"Content-Range", fmt::format("bytes {}-{}/{}", first, last, size)}};
  return partial;
}

}  // namespace zelk::testing

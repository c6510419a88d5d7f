/*
 * Parses JSON text from outside the process in two passes. The first is a SAX pass that builds
 * nothing, counts nesting depth and records the parser's error text. Only when that pass is clean
 * does a normal parse build the value.
 */
#include "json_text.hpp"

namespace zelk::shell {
namespace {

using nlohmann::ordered_json;

// Counts the open arrays/objects and stops the parse at the limit; keeps nothing.
class NestingCheck final : public nlohmann::json_sax<ordered_json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Returning false stops the SAX parse; the message is kept for the caller.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Drop the library's "[json.exception...] " tag; the rest says where and why.
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with('[') && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    error = what;
    return false;
  }

  std::string error;  // empty while the text is fine

 private:
  bool enter() {
    // Pre-increment makes the first opening bracket depth 1, so depths 1 to 127 pass and the 128th
    // nested level stops the parse.
    if (++depth_ < kJsonNestingLimit) return true;
    error = "recursion limit exceeded";
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<ordered_json, std::string> parse_json_text(std::string_view text) {
  NestingCheck check;
  // Either a false return or a recorded error fails; the recorded text is used when present, else
  // "invalid JSON".
  if (!ordered_json::sax_parse(text, &check) || !check.error.empty())
    return std::unexpected(check.error.empty() ? std::string("invalid JSON") : std::move(check.error));
  // With exceptions off, a parse failure gives a discarded value instead of throwing, which maps
  // to the generic error.
  auto value = ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  return value;
}

}  // namespace zelk::shell

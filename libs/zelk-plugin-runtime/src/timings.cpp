/*
 * Reads optional millisecond overrides for the four plugin timings. Values come from an injected
 * lookup or, when none is given, from the process environment. Any unset or invalid value keeps
 * the default already in Timings.
 */
#include "zelk/plugin_runtime/timings.hpp"

#include <charconv>
#include <cstdlib>

namespace zelk::plugin_runtime {
namespace {

std::optional<std::chrono::milliseconds> read_ms(const TimingsEnvLookup& lookup, std::string_view name) {
  std::optional<std::string> text;
  // An empty lookup falls back to getenv. A lookup that is set is the only source used, even when
  // it returns nullopt for a name.
  if (lookup) {
    text = lookup(name);
  } else if (const char* raw = std::getenv(std::string(name).c_str())) {
    text = raw;
  }
  if (!text) return std::nullopt;
  long long value = 0;
  const auto* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // The whole text must parse and be positive, so "250" becomes 250ms. Inputs such as "250ms", "",
  // "0", "-5", " 7" or an overflowing number all keep the default.
  if (ec != std::errc() || ptr != end || value <= 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace

Timings timings_from_environment(const TimingsEnvLookup& lookup) {
  Timings timings;
  if (auto v = read_ms(lookup, "ZELK_PLUGIN_INVOKE_LIMIT_MS")) timings.invoke_limit = *v;
  if (auto v = read_ms(lookup, "ZELK_PLUGIN_DRAIN_LIMIT_MS")) timings.drain_limit = *v;
  if (auto v = read_ms(lookup, "ZELK_PLUGIN_DRAIN_POLL_MS")) timings.drain_poll = *v;
  if (auto v = read_ms(lookup, "ZELK_PLUGIN_SURFACE_WAIT_MS")) timings.surface_wait = *v;
  return timings;
}

}  // namespace zelk::plugin_runtime

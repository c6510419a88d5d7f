/*
 * Reads the host configuration through a getenv function passed in, so a fake environment can
 * stand in for the real one; load binds it to the process environment.
 */
#include "config/app_config.hpp"

#include <cstdlib>
#include <optional>

#include "zelk/core/debug_list.hpp"

namespace zelk::host {

namespace {

// Walks the text one UTF-8 sequence at a time. A length of 0 marks an invalid sequence and fails
// the whole text; an empty text counts as valid.
bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = core::utf8_sequence_length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::optional<std::string> utf8_variable(const AppConfig::Getenv& getenv, const char* name) {
  const char* value = getenv(name);
  if (value == nullptr || !is_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

AppConfig AppConfig::load() {
  return load_from([](const char* name) { return std::getenv(name); });
}

AppConfig AppConfig::load_from(const Getenv& getenv) {
  AppConfig config;
  config.catalogue_base_url =
      utf8_variable(getenv, "VITE_VENDURE_API_URL").value_or(std::string(kDefaultCatalogueBaseUrl));
  // Both API paths are appended verbatim to the base, so a base given with a trailing slash keeps
  // it before "/api".
  config.shop_api_url = config.catalogue_base_url + "/api";
  config.admin_api_url = config.catalogue_base_url + "/admin-api";
  // An unset or non-UTF-8 variable yields an empty optional, which compares unequal to "0", so
  // enrichment stays on; only the exact value "0" turns it off.
  config.host_enrichment_enabled = utf8_variable(getenv, "ZELK_HOST_ENRICHMENT_ENABLED") != "0";
  return config;
}

}  // namespace zelk::host

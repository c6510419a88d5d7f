#pragma once
// The host's runtime configuration, read once from the environment during
// set-up (after the `.env` file has been loaded) and immutable afterwards.

#include <functional>
#include <string>
#include <string_view>

namespace zelk::host {

inline constexpr std::string_view kDefaultCatalogueBaseUrl = "http://127.0.0.1:3100";

struct AppConfig {
  std::string catalogue_base_url;  // verbatim from VITE_VENDURE_API_URL
  std::string shop_api_url;        // catalogue_base_url + "/api"
  std::string admin_api_url;       // catalogue_base_url + "/admin-api"
  bool host_enrichment_enabled = true;

  // A variable's value, or null when it is not set; like std::getenv.
  using Getenv = std::function<const char*(const char* name)>;

  // Never fails: an absent or non-UTF-8 variable takes its fallback. Reads the
  // process environment; call it while no other thread changes it.
  [[nodiscard]] static AppConfig load();
  [[nodiscard]] static AppConfig load_from(const Getenv& getenv);
};

}  // namespace zelk::host

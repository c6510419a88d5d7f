/*
 * Checks how the app configuration is built from environment variables. A table of cases feeds a
 * map-backed lookup into load_from. A second test sets the real process environment, calls load,
 * and then removes those variables.
 */
#include "config/app_config.hpp"

#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace zelk::host {
namespace {

// A base URL that is set is used exactly as given, whether empty, padded with spaces or ending in
// a slash, and the shop and admin URLs are that base plus a suffix; for example, a base ending in
// / gives //api. The byte-escaped base falls back to the default. Of the enrichment values tried,
// only an exact 0 turns enrichment off, and unset or empty leave it on.
TEST(AppConfig, ReadsTheEnvironmentWithFallbacks) {
  struct Case {
    std::optional<std::string> base;        // VITE_VENDURE_API_URL
    std::optional<std::string> enrichment;  // ZELK_HOST_ENRICHMENT_ENABLED
    std::string want_base;
    std::string want_shop;
    std::string want_admin;
    bool want_enrichment;
  };
  const Case cases[] = {
      {{}, {}, "http://127.0.0.1:3100", "http://127.0.0.1:3100/api", "http://127.0.0.1:3100/admin-api", true},
      {"https://shop.example/", "0", "https://shop.example/", "https://shop.example//api",
       "https://shop.example//admin-api", false},
      {"", "", "", "/api", "/admin-api", true},
      {" spaced ", "false", " spaced ", " spaced /api", " spaced /admin-api", true},
      {"\xff\xfe", "no", "http://127.0.0.1:3100", "http://127.0.0.1:3100/api", "http://127.0.0.1:3100/admin-api",
       true},
      {{}, "0 ", "http://127.0.0.1:3100", "http://127.0.0.1:3100/api", "http://127.0.0.1:3100/admin-api", true},
      {{}, "00", "http://127.0.0.1:3100", "http://127.0.0.1:3100/api", "http://127.0.0.1:3100/admin-api", true},
      {{}, " 0", "http://127.0.0.1:3100", "http://127.0.0.1:3100/api", "http://127.0.0.1:3100/admin-api", true},
      {{}, "0\xff", "http://127.0.0.1:3100", "http://127.0.0.1:3100/api", "http://127.0.0.1:3100/admin-api", true},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.base) env["VITE_VENDURE_API_URL"] = *c.base;
    if (c.enrichment) env["ZELK_HOST_ENRICHMENT_ENABLED"] = *c.enrichment;
    // Unset variables are represented by answering nullptr for any name missing from the map. The
    // returned c_str stays valid because env lives until the end of this loop iteration.
    const auto config = AppConfig::load_from([&](const char* name) -> const char* {
      const auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    SCOPED_TRACE(c.base.value_or("<unset>") + " / " + c.enrichment.value_or("<unset>"));
    EXPECT_EQ(config.catalogue_base_url, c.want_base);
    EXPECT_EQ(config.shop_api_url, c.want_shop);
    EXPECT_EQ(config.admin_api_url, c.want_admin);
    EXPECT_EQ(config.host_enrichment_enabled, c.want_enrichment);
  }
}

// The variables are removed right after load so later tests in the process do not see them. The
// expectations run on the already-built config.
TEST(AppConfig, LoadReadsTheProcessEnvironment) {
  ::setenv("VITE_VENDURE_API_URL", "http://127.0.0.1:9", 1);
  ::setenv("ZELK_HOST_ENRICHMENT_ENABLED", "0", 1);
  const auto config = AppConfig::load();
  ::unsetenv("VITE_VENDURE_API_URL");
  ::unsetenv("ZELK_HOST_ENRICHMENT_ENABLED");
  EXPECT_EQ(config.shop_api_url, "http://127.0.0.1:9/api");
  EXPECT_FALSE(config.host_enrichment_enabled);
}

}  // namespace
}  // namespace zelk::host

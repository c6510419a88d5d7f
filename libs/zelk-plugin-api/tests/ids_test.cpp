/*
 * Checks validate_plugin_id and is_valid_plugin_id against one table of ids. Both must agree on
 * every case, and a refused id must carry the exact error text with the id quoted.
 */
#include "zelk/plugin_api/ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelk::plugin_api {
namespace {

TEST(ValidatePluginId, Table) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Lowercase letters, digits and hyphens pass, including trailing or doubled hyphens, up to 64
  // characters; a leading hyphen, 65 characters, empty text, uppercase, other punctuation, a space
  // or a multibyte character is refused.
  const Case cases[] = {
      {"a", true},           {"0", true},           {"media-srv-2", true}, {std::string(64, 'z'), true},
      {"ends-", true},       {"two--hyphens", true}, {"", false},          {std::string(65, 'z'), false},
      {"-lead", false},      {"Upper", false},      {"under_score", false}, {"do.t", false},
      {"caf\xc3\xa9", false}, {" a", false},        {"a/b", false},       {"..", false},
  };
  for (const auto& c : cases) {
    auto r = validate_plugin_id(c.id);
    EXPECT_EQ(r.has_value(), c.valid) << c.id;
    EXPECT_EQ(is_valid_plugin_id(c.id), c.valid) << c.id;
    if (!c.valid) {
      EXPECT_EQ(r.error(), "Invalid plugin id: '" + c.id + "'");
    }
  }
}

}  // namespace
}  // namespace zelk::plugin_api

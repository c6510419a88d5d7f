/*
 * Tests order_plugins_by_dependencies, which reorders a list of plugin ids in place so that each
 * id comes after the listed ids it depends on. Dependencies come from the stored records and from
 * a built-in table. Among ids that are free to go, ascending byte order decides, so "C" precedes
 * "a" and "a" precedes "a-2". Ids in a cycle, or waiting on one, go to the end in their given
 * order.
 */
#include "zelk/plugin_store/dependency_order.hpp"

#include <gtest/gtest.h>

namespace zelk::plugin_store {
namespace {

using Ids = std::vector<std::string>;

// Builds a store holding one record per id, with only id and dependencies set.
PluginStoreData with_dependencies(std::initializer_list<std::pair<std::string, Ids>> deps) {
  PluginStoreData data;
  for (const auto& [id, list] : deps) {
    ManagedPlugin p;
    p.id = id;
    p.dependencies = list;
    data.plugins.emplace(id, p);
  }
  return data;
}

TEST(DependencyOrder, Cases) {
  struct Case {
    const char* name;
    PluginStoreData data;
    Ids given;
    Ids expected;
  };
  // Chain trace: a has no dependencies and goes first, which frees b and d; b is smaller, and
  // placing it frees c; c is smaller than d. Cycle: a and b wait on each other, so c goes first
  // and then b, a as given. d waits on a, so it joins the tail. A self-dependency counts as a
  // cycle, a duplicate dependency counts once, and table rows or dependencies naming ids not in
  // the list are ignored.
  const Case cases[] = {
      {"no dependencies: ascending byte order", {}, {"b", "a-2", "a", "C"}, {"C", "a", "a-2", "b"}},
      {"built-in table", {}, {"zelk-moments", "vastrimo", "zelk-server"}, {"zelk-server", "vastrimo", "zelk-moments"}},
      {"built-in row without its target", {}, {"vastrimo", "alpha"}, {"alpha", "vastrimo"}},
      {"stored dependency", with_dependencies({{"a", {"z"}}}), {"a", "z", "m"}, {"m", "z", "a"}},
      {"chain frees the smallest first",
       with_dependencies({{"c", {"b"}}, {"b", {"a"}}, {"d", {"a"}}}),
       {"d", "c", "b", "a"},
       {"a", "b", "c", "d"}},
      {"cycle goes last in given order",
       with_dependencies({{"a", {"b"}}, {"b", {"a"}}}),
       {"b", "a", "c"},
       {"c", "b", "a"}},
      {"behind a cycle goes last too",
       with_dependencies({{"a", {"b"}}, {"b", {"a"}}, {"d", {"a"}}}),
       {"d", "a", "b", "c"},
       {"c", "d", "a", "b"}},
      {"self dependency", with_dependencies({{"a", {"a"}}}), {"a", "b"}, {"b", "a"}},
      {"dependency listed twice", with_dependencies({{"a", {"b", "b"}}}), {"a", "b"}, {"b", "a"}},
      {"dependency outside the list is ignored", with_dependencies({{"a", {"missing"}}}), {"b", "a"}, {"a", "b"}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because the function rewrites the vector in place.
    auto ids = c.given;
    order_plugins_by_dependencies(ids, c.data);
    EXPECT_EQ(ids, c.expected);
  }
}

}  // namespace
}  // namespace zelk::plugin_store

/*
 * Sorts plugin ids so each comes after the ids it depends on, using the records' dependencies and
 * a fixed table of built-in pairs. Only edges between listed ids count. A topological pass that
 * always takes the smallest ready id assigns positions, and a stable sort applies them.
 */
#include "zelk/plugin_store/dependency_order.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace zelk::plugin_store {

const std::vector<std::pair<std::string_view, std::string_view>>& builtin_plugin_dependencies() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table{
      {"vastrimo", "zelk-server"},
      {"zelk-moments", "zelk-server"},
  };
  return table;
}

void order_plugins_by_dependencies(std::vector<std::string>& ids, const PluginStoreData& data) {
  const std::set<std::string, std::less<>> given(ids.begin(), ids.end());

  std::vector<std::pair<std::string, std::string>> edges;  // (before, after)
  for (const auto& id : ids) {
    const auto it = data.plugins.find(id);
    if (it == data.plugins.end()) continue;
    for (const auto& dep : it->second.dependencies)
      if (given.contains(dep)) edges.emplace_back(dep, id);
  }
  for (const auto& [plugin, after] : builtin_plugin_dependencies())
    if (given.contains(plugin) && given.contains(after)) edges.emplace_back(after, plugin);

  std::map<std::string, std::size_t, std::less<>> in_degree;
  std::map<std::string, std::vector<std::string>, std::less<>> followers;
  for (const auto& id : ids) in_degree[id] = 0;
  for (const auto& [before, after] : edges) {
    followers[before].push_back(after);
    ++in_degree[after];
  }

  // The ready queue stays sorted, so its front is always the smallest id.
  std::vector<std::string> ready;
  for (const auto& [id, degree] : in_degree)
    if (degree == 0) ready.push_back(id);
  // Example: a depends on c and b stands alone. Ready starts as [b, c], so b gets 0, then c gets 1
  // and frees a, which gets 2.
  std::sort(ready.begin(), ready.end());

  std::map<std::string, std::size_t, std::less<>> position;
  while (!ready.empty()) {
    std::string next = std::move(ready.front());
    ready.erase(ready.begin());
    position.emplace(next, position.size());
    std::vector<std::string> freed;
    if (const auto f = followers.find(next); f != followers.end()) {
      for (const auto& follower : f->second)
        if (--in_degree[follower] == 0) freed.push_back(follower);
    }
    ready.insert(ready.end(), freed.begin(), freed.end());
    std::sort(ready.begin(), ready.end());
  }

  constexpr auto kUnplaced = std::numeric_limits<std::size_t>::max();
  // Ids that are never freed, in a cycle or behind one, rank last; stable_sort keeps their input
  // order.
  const auto rank = [&](const std::string& id) {
    const auto it = position.find(id);
    return it == position.end() ? kUnplaced : it->second;
  };
  std::stable_sort(ids.begin(), ids.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
}

}  // namespace zelk::plugin_store

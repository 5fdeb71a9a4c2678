// devplane's parts depend on one another in one direction only. A part is a
// header with its source file ("api/route", "db/store"); a part depends on every
// part whose header one of its files includes. A cycle among them (two surfaces
// including each other's headers, a store including what includes it) fails
// here, naming the parts around it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using Graph = std::map<std::string, std::set<std::string>>;

std::string part_of(const fs::path& relative) { return relative.parent_path() / relative.stem(); }

// Every part of the tree under `root` with the parts it depends on.
Graph include_graph(const fs::path& root) {
  static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  Graph graph;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const std::string from = part_of(fs::relative(entry.path(), root));
    graph[from];
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, include_line) || !fs::exists(root / m[1].str())) continue;
      const std::string to = part_of(m[1].str());
      if (to != from) graph[from].insert(to);
    }
  }
  return graph;
}

// One cycle of `graph` as "a -> b -> a", or "" when there is none.
std::string find_cycle(const Graph& graph) {
  std::map<std::string, int> state;  // 0 unvisited, 1 on the path, 2 done
  std::vector<std::string> path;
  std::string found;
  std::function<bool(const std::string&)> visit = [&](const std::string& node) {
    state[node] = 1;
    path.push_back(node);
    for (const std::string& next : graph.at(node)) {
      if (state[next] == 1) {
        for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) found += *it + " -> ";
        found += next;
        return true;
      }
      if (state[next] == 0 && visit(next)) return true;
    }
    path.pop_back();
    state[node] = 2;
    return false;
  };
  for (const auto& [node, _] : graph)
    if (state[node] == 0 && visit(node)) return found;
  return "";
}

TEST(IncludeGraph, TheCheckFindsACycle) {
  const Graph graph = {{"api/route", {}}, {"api/server", {"api/route", "logs/log_api"}},
                       {"logs/log_api", {"api/route", "logs/log_store"}}, {"logs/log_store", {"api/server"}}};
  EXPECT_EQ(find_cycle(graph), "api/server -> logs/log_api -> logs/log_store -> api/server");
  Graph acyclic = graph;
  acyclic["logs/log_store"].clear();
  EXPECT_EQ(find_cycle(acyclic), "");
}

TEST(IncludeGraph, DevplanesPartsHaveNoCycle) {
  const Graph graph = include_graph(fs::path(quelt::test::source_dir()) / "src/devplane");
  ASSERT_GT(graph.size(), 40u) << "the tree was not found";
  EXPECT_TRUE(graph.count("db/database") && graph.at("db/store").count("db/database")) << "includes were not read";
  EXPECT_EQ(find_cycle(graph), "");
}

}  // namespace

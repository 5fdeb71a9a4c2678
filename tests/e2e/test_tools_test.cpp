// The npm tools the tests run (tests/js) must run on the Node.js that
// scripts/install-deps provides on a fresh Debian 12: Debian's Node.js 18. A
// pinned package whose declared engines leave Node.js 18 out fails its tests on
// such a machine only, so every package of the lock file is checked here.
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace quelt::test {
namespace {

using Version = std::vector<long>;

// "18", "18.14" or "18.14.1"; the number of parts given, 0 when it is not a version.
int parse_version(std::string text, Version& out) {
  out = {0, 0, 0};
  if (!text.empty() && text[0] == 'v') text.erase(0, 1);
  std::istringstream in(text);
  std::string part;
  int parts = 0;
  while (std::getline(in, part, '.')) {
    if (parts == 3 || part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return 0;
    out[static_cast<std::size_t>(parts++)] = std::stol(part);
  }
  return parts;
}

// Whether `node` satisfies one comparator: ">=V", ">V", "<=V", "<V", "^V", "=V"
// or a bare version; nothing when it is of another form, or a partial version
// where npm reads it as a range of its own (">18" means from 19 on).
std::optional<bool> satisfies(const Version& node, const std::string& comparator) {
  static const char* const ops[] = {">=", "<=", ">", "<", "^", "="};
  std::string op;
  for (const char* o : ops) {
    if (comparator.rfind(o, 0) == 0) {
      op = o;
      break;
    }
  }
  Version v;
  const int parts = parse_version(comparator.substr(op.size()), v);
  if (parts == 0 || (parts < 3 && op != ">=" && op != "<")) return std::nullopt;
  if (op == ">=") return node >= v;
  if (op == ">") return node > v;
  if (op == "<=") return node <= v;
  if (op == "<") return node < v;
  if (op == "^") return node >= v && node[0] == v[0];
  return node == v;
}

// A range of npm's grammar in the forms lock files hold: alternatives joined by
// "||", each a list of comparators (a space after an operator is allowed).
std::optional<bool> in_range(const Version& node, const std::string& range) {
  std::string rest = range;
  bool any = false;
  while (true) {
    const auto bar = rest.find("||");
    std::istringstream words(rest.substr(0, bar));
    std::string word, pending;
    bool all = true;
    int comparators = 0;
    while (words >> word) {
      if (word.find_first_not_of("<>=^") == std::string::npos) {
        pending += word;
        continue;
      }
      auto ok = satisfies(node, pending + word);
      pending.clear();
      if (!ok) return std::nullopt;
      all = all && *ok;
      ++comparators;
    }
    if (comparators == 0 || !pending.empty()) return std::nullopt;
    any = any || all;
    if (bar == std::string::npos) return any;
    rest = rest.substr(bar + 2);
  }
}

TEST(TestTools, TheRangeReaderFollowsNpm) {
  const Version node18 = {18, 19, 0};
  struct Case {
    const char* range;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {">=18", true},       {">= 18.0.0", true},     {">=18.14.1", true},     {">=20", false},
      {">= 0.8", true},     {"^18.2.0", true},       {"^16.0.0", false},      {">=14 <18", false},
      {"^16.1.0 || ^18.1.0", true}, {"^16.0.0 || >=20", false}, {"18.19.0", true}, {"18.x", std::nullopt},
      {"<=18.19.0", true},  {">18.19.0", false},     {">18", std::nullopt},   {"~18.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(in_range(node18, c.range), c.want) << c.range;
}

TEST(TestTools, EveryPinnedPackageRunsOnDebian12sNodeJs) {
  // Debian 12 ships Node.js 18 (18.19 and later in its current releases).
  const Version debian12 = {18, 19, 0};
  auto lock = nlohmann::json::parse(read_file(source_dir() + "/tests/js/package-lock.json"));
  ASSERT_TRUE(lock.contains("packages"));
  int checked = 0;
  for (const auto& [name, package] : lock["packages"].items()) {
    if (!package.contains("engines") || !package["engines"].contains("node")) continue;
    const std::string range = package["engines"]["node"];
    auto ok = in_range(debian12, range);
    ASSERT_TRUE(ok.has_value()) << name << ": cannot read the range '" << range << "'";
    EXPECT_TRUE(*ok) << name << " " << package.value("version", "") << " needs Node.js " << range;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace quelt::test

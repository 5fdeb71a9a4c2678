// The reference document and the skill tell the truth about this program: the
// app.toml schema matches the loader, the exit codes match the error table, and
// every command the skill names exists.
#include "docs.h"

#include <functional>
#include <regex>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error.h"
#include "manifest.h"
#include "skill_document.h"
#include "test_names.h"

namespace {

// Each leaf is one key of the appToml schema, paired with the type word the schema gives it.
struct Leaf {
  std::vector<std::string> path;  // table names, then the key
  std::string type;
};

// This walks depth-first and turns every non-object value into a leaf. Such values must be
// strings, since get<std::string> throws otherwise. For example, {"http":{"port":"int"}} yields
// the path {"http","port"} with type "int". The path is copied per key so that siblings do not
// share entries.
void collect(const json& node, std::vector<std::string> path, std::vector<Leaf>& out) {
  for (const auto& [key, value] : node.items()) {
    std::vector<std::string> p = path;
    p.push_back(key);
    if (value.is_object()) {
      collect(value, p, out);
    } else {
      out.push_back({p, value.get<std::string>()});
    }
  }
}

// A manifest that sets the leaf to `value` (TOML text), with `app` given when
// the leaf is something else.
std::string manifest_setting(const Leaf& leaf, const std::string& value) {
  // Every path part but the last is joined with dots into the table name. For example,
  // {"http","checks","path"} gives "[http.checks]\npath = value". A map leaf instead becomes its
  // own table holding one A_KEY entry. app is left out when the leaf is app itself, so it is not
  // set twice.
  std::string table;
  for (std::size_t i = 0; i + 1 < leaf.path.size(); ++i) table += (table.empty() ? "" : ".") + leaf.path[i];
  std::string key = leaf.path.back();
  std::string head = leaf.path == std::vector<std::string>{"app"} ? "" : "app = \"web\"\n";
  if (leaf.type == "map") return head + "[" + key + "]\nA_KEY = " + value + "\n";
  if (table.empty()) return head + key + " = " + value + "\n";
  return head + "[" + table + "]\n" + key + " = " + value + "\n";
}

// One value of the type word that the loader must accept, and one it must refuse.
std::pair<std::string, std::string> examples(const std::string& type) {
  // The refused value is always a different TOML type from the accepted one. For a '|' list of
  // alternatives, the first alternative in quotes is the accepted value.
  if (type == "string" || type == "string?") return {"\"text\"", "7"};
  if (type == "int") return {"8080", "\"8080\""};
  if (type == "bool") return {"true", "\"yes\""};
  if (type == "dur") return {"\"30s\"", "30"};
  if (type == "cron") return {"\"0 3 * * *\"", "3"};
  if (type == "[string]") return {"[\"a\", \"b\"]", "\"a\""};
  if (type == "map") return {"\"plain value\"", "1"};
  if (type.find('|') != std::string::npos) return {"\"" + type.substr(0, type.find('|')) + "\"", "1"};
  // An unknown word fails the test. The empty pair that follows then only produces more failures.
  ADD_FAILURE() << "unknown type word " << type;
  return {"", ""};
}

}  // namespace

TEST(Docs, EveryLeafOfTheAppTomlSchemaIsWhatTheLoaderReads) {
  std::vector<Leaf> leaves;
  collect(quelt::docs_document()["appToml"], {}, leaves);
  ASSERT_FALSE(leaves.empty());
  for (const Leaf& leaf : leaves) {
    auto [good, bad] = examples(leaf.type);
    std::string accepted = manifest_setting(leaf, good);
    auto loaded = quelt::parse_app_toml(accepted);
    EXPECT_TRUE(loaded) << accepted << (loaded ? "" : loaded.error().message);
    // A value of another type is refused: the loader really reads this key with this type.
    std::string refused = manifest_setting(leaf, bad);
    auto rejected = quelt::parse_app_toml(refused);
    EXPECT_FALSE(rejected) << refused;
    // The error is read only when the load failed; an accepted value would have no error to
    // inspect.
    if (!rejected) continue;
    EXPECT_EQ(rejected.error().code, quelt::Code::Usage) << refused;
    EXPECT_THAT(rejected.error().message, StartsWith("invalid app.toml: ")) << refused;
  }
}

TEST(Docs, KindAlternativesAndTheStaticTableLoad) {
  // The schema writes kind as its alternatives separated by '|'. Each alternative must load as
  // itself, and together they must be exactly the four listed kinds.
  std::string kinds = quelt::docs_document()["appToml"]["kind"];
  std::stringstream in(kinds);
  std::set<std::string> seen;
  for (std::string kind; std::getline(in, kind, '|');) {
    auto m = quelt::parse_app_toml("app = \"web\"\nkind = \"" + kind + "\"\n");
    ASSERT_TRUE(m) << kind;
    EXPECT_EQ(m->kind, kind);
    seen.insert(kind);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"web", "worker", "cron", "static"}));

  auto m = quelt::parse_app_toml(
      "app = \"site\"\n[static]\ndir = \"dist\"\nspa = true\nnot_found = \"404.html\"\nimmutable = [\"assets/\"]\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->static_site.dir, "dist");
  EXPECT_TRUE(m->static_site.spa);
  EXPECT_EQ(m->static_site.not_found, "404.html");
  EXPECT_EQ(m->static_site.immutable, std::vector<std::string>{"assets/"});
}

TEST(Docs, ExitCodesAreTheErrorTable) {
  json codes = quelt::docs_document()["exitCodes"];
  // There must be exactly ten entries keyed "0" to "9", each matching code_name for that number.
  ASSERT_EQ(codes.size(), 10u);
  for (int c = 0; c <= 9; ++c) {
    EXPECT_EQ(codes[std::to_string(c)], quelt::code_name(static_cast<quelt::Code>(c))) << c;
  }
  EXPECT_EQ(codes["9"], "budget_exhausted");
}

TEST(Skill, FrontMatterThenBody) {
  const std::string doc(quelt::kSkillDocument);
  ASSERT_THAT(doc, StartsWith("---\nname: quelt\ndescription: "));
  // The search starts at offset 4 so that the opening "---\n" is not taken as the closing marker.
  std::size_t end = doc.find("\n---\n", 4);
  ASSERT_NE(end, std::string::npos);
  std::string front = doc.substr(0, end);
  for (const char* phrase : {"app.toml", "deploy", "logs", "secrets", "domain", "roll"}) {
    EXPECT_THAT(front, HasSubstr(phrase));
  }
  // The body's sections, in order.
  std::size_t at = end;
  for (const char* heading : {"\n# ", "\n## Where the truth lives", "\n## Contract for agents", "\n## Which project",
                              "\n## The golden path", "\n## app.toml", "\n## Tasks and commands",
                              "\n## Deploys, migrations and upgrade safety", "\n## Gotchas"}) {
    // Each heading is searched for from where the previous one was found, which checks their
    // order. A missing heading leaves at unchanged, so the headings after it are still checked.
    std::size_t next = doc.find(heading, at);
    EXPECT_NE(next, std::string::npos) << heading;
    if (next != std::string::npos) at = next;
  }
  EXPECT_EQ(doc.back(), '\n');
}

TEST(Skill, ContractListsEveryExitCode) {
  const std::string doc(quelt::kSkillDocument);
  for (int c = 0; c <= 9; ++c) {
    std::string row = "| " + std::to_string(c) + " | " + quelt::code_name(static_cast<quelt::Code>(c)) + " |";
    EXPECT_THAT(doc, HasSubstr(row));
  }
}

TEST(Skill, EveryCommandItNamesExists) {
  std::set<std::string> commands;
  const json docs = quelt::docs_document();
  for (const auto& c : docs["commands"]) commands.insert(c.get<std::string>());
  const std::string doc(quelt::kSkillDocument);
  // The pattern matches a backquote followed by "quelt " and a lowercase word that may contain
  // hyphens. The captured word must be in the documented commands.
  std::regex use("`quelt ([a-z][a-z-]*)");
  int named = 0;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), use); it != std::sregex_iterator(); ++it, ++named) {
    EXPECT_TRUE(commands.count((*it)[1])) << (*it)[0];
  }
  // More than 20 matches shows that the pattern really finds the skill's commands, rather than
  // passing because nothing matched.
  EXPECT_GT(named, 20);
}

// The command table against the parser built from it: every entry is a command
// the parser knows, with the effect and marks an agent relies on.
#include "command_table.h"

#include <map>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_tree.h"

using quelt::Command;
using quelt::CommandTree;
using quelt::Effect;

namespace {

// Every command of the parsed tree by its path ("pg create"), hidden ones and the
// built-in `help` included.
void walk(const CLI::App* app, const std::string& path, std::map<std::string, const CLI::App*>& out) {
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    std::string sub_path = path.empty() ? sub->get_name() : path + " " + sub->get_name();
    out[sub_path] = sub;
    walk(sub, sub_path, out);
  }
}

}  // namespace

TEST(CommandTable, EveryEntryIsACommandOfTheTreeAndNothingElseIs) {
  CommandTree tree;
  std::map<std::string, const CLI::App*> parsed;
  walk(&tree.app(), "", parsed);
  parsed.erase("help");

  std::set<std::string> seen;
  for (const Command& c : quelt::command_table()) {
    const std::string path(c.path);
    EXPECT_TRUE(seen.insert(path).second) << "listed twice: " << path;
    // A subcommand's parent comes before it.
    if (!c.top_level()) {
      EXPECT_TRUE(seen.count(path.substr(0, path.rfind(' ')))) << path;
    }
    ASSERT_TRUE(parsed.count(path)) << path;
    const CLI::App* app = parsed.at(path);
    EXPECT_EQ(app->get_description(), c.summary) << path;
    EXPECT_EQ(app->get_group().empty(), c.has(quelt::kHidden)) << path;
    EXPECT_NE(c.registration, nullptr) << path;
  }
  std::set<std::string> in_tree;
  for (const auto& [path, app] : parsed) in_tree.insert(path);
  EXPECT_EQ(in_tree, seen);
}

TEST(CommandTable, SubcommandsCarryTheirOwnEffect) {
  struct Case {
    const char* path;
    Effect effect;
  };
  const Case cases[] = {
      {"pg", Effect::reads},           {"pg list", Effect::reads},         {"pg create", Effect::writes},
      {"pg destroy", Effect::destroys}, {"destroy", Effect::destroys},     {"secrets list", Effect::reads},
      {"secrets set", Effect::writes}, {"secrets unset", Effect::destroys}, {"domains add", Effect::writes},
      {"domains remove", Effect::destroys},
      {"logs sql", Effect::reads},     {"deploy", Effect::writes},         {"status", Effect::reads},
  };
  for (const Case& c : cases) {
    const Command* command = quelt::find_command(c.path);
    ASSERT_NE(command, nullptr) << c.path;
    EXPECT_EQ(command->effect, c.effect) << c.path;
  }
  EXPECT_EQ(quelt::find_command("pg nosuch"), nullptr);
}

TEST(CommandTable, MarksOfSecretsEndlessAndInteractiveCommands) {
  std::set<std::string> secret, endless, interactive, hidden;
  for (const Command& c : quelt::command_table()) {
    if (c.has(quelt::kSecret)) secret.emplace(c.path);
    if (c.has(quelt::kEndless)) endless.emplace(c.path);
    if (c.has(quelt::kInteractive)) interactive.emplace(c.path);
    if (c.has(quelt::kHidden)) hidden.emplace(c.path);
  }
  EXPECT_EQ(secret, (std::set<std::string>{"env pull", "pg create", "pg uri", "credential-helper"}));
  EXPECT_EQ(endless, (std::set<std::string>{"logs", "events", "mcp"}));
  EXPECT_EQ(interactive, (std::set<std::string>{"login"}));
  EXPECT_EQ(hidden, (std::set<std::string>{"credential-helper"}));
}

TEST(CommandTable, ListedNamesAreTheVisibleTopLevelCommandsInOrder) {
  EXPECT_EQ(quelt::listed_command_names(),
            (std::vector<std::string>{"login",    "logout", "whoami",   "configure-docker", "init",     "launch",
                                      "deploy",   "status", "logs",     "open",             "releases", "rollback",
                                      "destroy",  "validate", "diff",   "events",           "doctor",   "docs",
                                      "sizes",    "scale",  "run",      "runs",             "secrets",  "env",
                                      "domains",  "projects", "pg",     "completions", "skill",    "mcp"}));
  const Command* sub = quelt::find_command("pg create");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->family(), "pg");
  EXPECT_EQ(sub->word(), "create");
  EXPECT_FALSE(sub->top_level());
}

// What the completion scripts are generated from: the visible command tree, with
// the options each command really accepts.
#include "completions.h"

#include <algorithm>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_tree.h"
#include "test_names.h"

using quelt::CommandTree;
using quelt::CompletionCommand;
using quelt::CompletionOption;

namespace {

std::map<std::string, CompletionCommand> model_by_path() {
  CommandTree tree;
  std::map<std::string, CompletionCommand> by_path;
  for (CompletionCommand& c : quelt::completion_model(tree.app())) by_path[c.path] = std::move(c);
  return by_path;
}

const CompletionOption* option(const CompletionCommand& c, const std::string& name) {
  for (const CompletionOption& o : c.options) {
    if (std::find(o.names.begin(), o.names.end(), name) != o.names.end()) return &o;
  }
  return nullptr;
}

std::vector<std::string> words_of(const std::string& path) {
  std::vector<std::string> words;
  std::stringstream in(path);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

TEST(CompletionModel, HiddenCommandsAndAliasesAreNotOffered) {
  auto model = model_by_path();
  const CompletionCommand& root = model.at("quelt");
  EXPECT_THAT(root.children, Not(Contains("credential-helper")));
  EXPECT_THAT(root.children, Not(Contains("db")));
  EXPECT_THAT(root.children, Contains("pg"));
  EXPECT_EQ(model.count("quelt credential-helper"), 0u);
  // The alias still leads to its command when typed.
  auto alias = std::find_if(root.child_by_word.begin(), root.child_by_word.end(),
                            [](const auto& p) { return p.first == "db"; });
  ASSERT_NE(alias, root.child_by_word.end());
  EXPECT_EQ(alias->second, "quelt pg");
  EXPECT_THAT(model.at("quelt secrets").children, ElementsAre("list", "set", "unset", "import"));
  EXPECT_THAT(model.at("quelt help").positional_choices, Contains("deploy"));
  EXPECT_THAT(model.at("quelt help").positional_choices, Not(Contains("credential-helper")));
  EXPECT_THAT(model.at("quelt help").positional_choices, Not(Contains("help")));
  EXPECT_EQ(model.at("quelt completions").positional_choices,
            (std::vector<std::string>{"bash", "elvish", "fish", "powershell", "zsh"}));
}

TEST(CompletionModel, GlobalOptionsEverywhereVersionOnlyAtTheTop) {
  auto model = model_by_path();
  for (const auto& [path, c] : model) {
    for (const char* global : {"--json", "--api", "--project", "--app", "-a", "--help", "-h"}) {
      EXPECT_NE(option(c, global), nullptr) << path << " " << global;
    }
    if (path != "quelt") {
      EXPECT_EQ(option(c, "--version"), nullptr) << path;
    }
  }
  EXPECT_NE(option(model.at("quelt"), "-V"), nullptr);
  // Options of an enclosing command fall through to its subcommands.
  EXPECT_NE(option(model.at("quelt logs stats"), "--level"), nullptr);

  const CompletionOption* level = option(model.at("quelt logs"), "--level");
  ASSERT_NE(level, nullptr);
  EXPECT_TRUE(level->takes_value);
  EXPECT_FALSE(option(model.at("quelt logs"), "--json")->takes_value);
  EXPECT_FALSE(option(model.at("quelt logs"), "-f")->takes_value);
  EXPECT_TRUE(option(model.at("quelt skill"), "--dir")->value_is_dir);
}

// Every option offered anywhere is one the parser takes there.
TEST(CompletionModel, EveryOfferedOptionParses) {
  auto model = model_by_path();
  int tried = 0;
  for (const auto& [path, c] : model) {
    // Groups want a subcommand; `help` prints and ends the parse.
    if (!c.children.empty() || path == "quelt" || path == "quelt help") continue;
    for (const CompletionOption& o : c.options) {
      for (const std::string& name : o.names) {
        if (name == "--help" || name == "-h") continue;  // help ends the parse on purpose
        std::vector<std::string> words = words_of(path);
        words.push_back(name);
        if (o.takes_value) words.push_back(o.choices.empty() ? "1" : o.choices.front());
        // Required positionals of the leaf.
        if (path == "quelt completions") words.push_back("bash");
        for (const char* needs_one : {"quelt secrets set", "quelt secrets unset", "quelt domains add",
                                      "quelt domains remove", "quelt domains check", "quelt projects use",
                                      "quelt pg create", "quelt pg uri", "quelt pg connect", "quelt pg attach", "quelt pg destroy",
                                      "quelt logs sql"}) {
          if (path == needs_one) words.push_back("x=1");
        }
        if (path == "quelt pg failover") words.insert(words.end(), {"db1", "on"});
        std::vector<const char*> argv;
        for (const std::string& w : words) argv.push_back(w.c_str());
        CommandTree tree;
        CommandTree::Outcome parsed = tree.parse(static_cast<int>(argv.size()), argv.data());
        EXPECT_TRUE(parsed.invocation.has_value()) << path << " " << name;
        ++tried;
      }
    }
  }
  EXPECT_GT(tried, 100);
}

// Command lines parsed in-process into the Cli model.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_tree.h"

using quelt::Cli;
using quelt::CommandTree;
namespace cmd = quelt::cmd;

namespace {

CommandTree::Outcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "quelt");
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  CommandTree tree;
  return tree.parse(static_cast<int>(argv.size()), argv.data());
}

Cli parse_ok(std::vector<std::string> words) {
  CommandTree::Outcome o = parse(std::move(words));
  EXPECT_TRUE(o.cli.has_value());
  return o.cli.value_or(Cli{});
}

}  // namespace

TEST(CommandTree, GlobalOptionsBeforeOrAfterTheCommandGiveTheSameCli) {
  Cli a = parse_ok({"status", "--app", "web", "--json"});
  Cli b = parse_ok({"--json", "-a", "web", "status"});
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a.json);
  EXPECT_EQ(a.app, "web");
  EXPECT_TRUE(std::holds_alternative<cmd::Status>(a.cmd));
  EXPECT_STREQ(quelt::command_name(a.cmd), "status");

  Cli c = parse_ok({"secrets", "set", "A=1", "--project", "demo", "--api=https://x"});
  EXPECT_EQ(c.project, "demo");
  EXPECT_EQ(c.api, "https://x");
  EXPECT_STREQ(quelt::command_name(c.cmd), "secrets");
}

TEST(CommandTree, RunKeepsEveryWordAfterTheDoubleDash) {
  Cli c = parse_ok({"run", "--image", "img:1", "--", "./migrate.sh", "up", "--dry-run", "-x", "--"});
  const auto& run = std::get<cmd::Run>(c.cmd);
  EXPECT_EQ(run.image, "img:1");
  EXPECT_EQ(run.command, (std::vector<std::string>{"./migrate.sh", "up", "--dry-run", "-x", "--"}));
  EXPECT_FALSE(c.json);  // a --json after `--` would be a word of the command, not the switch

  Cli d = parse_ok({"run", "--", "echo", "--json"});
  EXPECT_FALSE(d.json);
  EXPECT_EQ(std::get<cmd::Run>(d.cmd).command, (std::vector<std::string>{"echo", "--json"}));

  // Words in brackets are words, not lists.
  const std::vector<std::string> bracketed = {"sh", "-c", "[ -f /x ]", "[a,b]", "[", "]", "[]"};
  std::vector<std::string> words = {"--json", "run", "--"};
  words.insert(words.end(), bracketed.begin(), bracketed.end());
  Cli e = parse_ok(words);
  EXPECT_TRUE(e.json);
  EXPECT_EQ(std::get<cmd::Run>(e.cmd).command, bracketed);
}

TEST(CommandTree, DefaultsAreFilledIn) {
  Cli d = parse_ok({"deploy"});
  const auto& deploy = std::get<cmd::Deploy>(d.cmd);
  EXPECT_EQ(deploy.timeout, "5m");
  EXPECT_FALSE(deploy.detach);
  EXPECT_FALSE(deploy.image.has_value());

  Cli i = parse_ok({"init"});
  const auto& init = std::get<cmd::Init>(i.cmd);
  EXPECT_EQ(init.kind, "web");
  EXPECT_FALSE(init.port.has_value());

  Cli l = parse_ok({"logs"});
  const auto& logs = std::get<cmd::Logs>(l.cmd);
  EXPECT_EQ(logs.limit, 200);
  EXPECT_FALSE(logs.sub.has_value());

  Cli p = parse_ok({"pg", "create", "db1"});
  const auto& create = std::get<cmd::PgCreate>(std::get<cmd::Pg>(p.cmd).sub);
  EXPECT_EQ(create.offering, "postgres");
  EXPECT_EQ(create.plan, "dev");
}

TEST(CommandTree, IntegerOptionsTakeTheWholeSignedRange) {
  EXPECT_EQ(std::get<cmd::Init>(parse_ok({"init", "--port", "9223372036854775807"}).cmd).port,
            INT64_MAX);
  EXPECT_EQ(std::get<cmd::Rollback>(parse_ok({"rollback", "--to=-3"}).cmd).to, -3);
  EXPECT_EQ(std::get<cmd::Scale>(parse_ok({"scale", "--replicas", "-1"}).cmd).replicas, -1);
  EXPECT_EQ(std::get<cmd::Logs>(parse_ok({"logs", "--limit", "5"}).cmd).limit, 5);
  EXPECT_EQ(parse({"init", "--port", "80x"}).exit_status, 2);
  EXPECT_EQ(parse({"scale", "--replicas", "1.5"}).exit_status, 2);
}

TEST(CommandTree, LogsOptionsPrecedeTheirSubcommand) {
  Cli c = parse_ok({"logs", "--all", "--since", "2h", "stats", "--buckets", "10"});
  const auto& logs = std::get<cmd::Logs>(c.cmd);
  EXPECT_TRUE(logs.all);
  EXPECT_EQ(logs.since, "2h");
  ASSERT_TRUE(logs.sub.has_value());
  EXPECT_EQ(std::get<cmd::LogsStats>(*logs.sub).buckets, 10u);

  Cli q = parse_ok({"logs", "-q", "boom", "-f", "sql", "SELECT 1"});
  const auto& l2 = std::get<cmd::Logs>(q.cmd);
  EXPECT_EQ(l2.q, "boom");
  EXPECT_TRUE(l2.follow);
  EXPECT_EQ(std::get<cmd::LogsSql>(*l2.sub).statement, "SELECT 1");
}

TEST(CommandTree, HiddenAliasParsesAsPg) {
  Cli c = parse_ok({"db", "failover", "main", "on", "--after", "30"});
  EXPECT_STREQ(quelt::command_name(c.cmd), "pg");
  const auto& f = std::get<cmd::PgFailover>(std::get<cmd::Pg>(c.cmd).sub);
  EXPECT_EQ(f.name, "main");
  EXPECT_EQ(f.state, "on");
  EXPECT_EQ(f.after, 30u);

  Cli g = parse_ok({"pg", "create", "db1", "--security-group", "a", "--security-group", "b", "--auto-failover"});
  const auto& create = std::get<cmd::PgCreate>(std::get<cmd::Pg>(g.cmd).sub);
  EXPECT_EQ(create.security_groups, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(create.auto_failover);
}

TEST(CommandTree, CredentialHelperByName) {
  Cli c = parse_ok({"credential-helper", "get"});
  EXPECT_EQ(std::get<cmd::CredentialHelper>(c.cmd).verb, "get");
  EXPECT_STREQ(quelt::command_name(c.cmd), "credential-helper");
}

TEST(CommandTree, CompletionsShells) {
  EXPECT_EQ(std::get<cmd::Completions>(parse_ok({"completions", "zsh"}).cmd).shell, cmd::Shell::Zsh);
  EXPECT_EQ(std::get<cmd::Completions>(parse_ok({"completions", "powershell"}).cmd).shell, cmd::Shell::Powershell);
}

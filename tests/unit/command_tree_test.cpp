// Command lines parsed in-process into the command to run and its flags' values.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps.h"
#include "command_tree.h"
#include "completions.h"
#include "deploy.h"
#include "docker.h"
#include "logs.h"
#include "manifest_cmds.h"
#include "pg.h"
#include "runs.h"

using quelt::CommandTree;
using quelt::Invocation;

namespace {

CommandTree::Outcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "quelt");
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  CommandTree tree;
  return tree.parse(static_cast<int>(argv.size()), argv.data());
}

Invocation parse_ok(std::vector<std::string> words) {
  CommandTree::Outcome o = parse(std::move(words));
  EXPECT_TRUE(o.invocation.has_value());
  if (!o.invocation) return Invocation{{}, nullptr, nullptr, std::make_shared<quelt::Options>()};
  return std::move(*o.invocation);
}

std::string path_of(const Invocation& i) { return i.command ? std::string(i.command->path) : "<none>"; }
// The name of envelopes and events: the top-level command.
std::string family_of(const Invocation& i) { return i.command ? std::string(i.command->family()) : "<none>"; }

}  // namespace

TEST(CommandTree, GlobalOptionsBeforeOrAfterTheCommandGiveTheSameInvocation) {
  Invocation a = parse_ok({"status", "--app", "web", "--json"});
  Invocation b = parse_ok({"--json", "-a", "web", "status"});
  EXPECT_TRUE(a.globals == b.globals);
  EXPECT_EQ(a.command, b.command);
  EXPECT_TRUE(a.globals.json);
  EXPECT_EQ(a.globals.app, "web");
  EXPECT_EQ(path_of(a), "status");
  EXPECT_EQ(family_of(a), "status");

  Invocation c = parse_ok({"secrets", "set", "A=1", "--project", "demo", "--api=https://x"});
  EXPECT_EQ(c.globals.project, "demo");
  EXPECT_EQ(c.globals.api, "https://x");
  EXPECT_EQ(path_of(c), "secrets set");
  EXPECT_EQ(family_of(c), "secrets");
}

TEST(CommandTree, RunKeepsEveryWordAfterTheDoubleDash) {
  Invocation c = parse_ok({"run", "--image", "img:1", "--", "./migrate.sh", "up", "--dry-run", "-x", "--"});
  const auto& run = c.values<quelt::RunJobOptions>();
  EXPECT_EQ(run.image, "img:1");
  EXPECT_EQ(run.command, (std::vector<std::string>{"./migrate.sh", "up", "--dry-run", "-x", "--"}));
  EXPECT_FALSE(c.globals.json);  // a --json after `--` would be a word of the command, not the switch

  Invocation d = parse_ok({"run", "--", "echo", "--json"});
  EXPECT_FALSE(d.globals.json);
  EXPECT_EQ(d.values<quelt::RunJobOptions>().command, (std::vector<std::string>{"echo", "--json"}));

  // Words in brackets are words, not lists.
  const std::vector<std::string> bracketed = {"sh", "-c", "[ -f /x ]", "[a,b]", "[", "]", "[]"};
  std::vector<std::string> words = {"--json", "run", "--"};
  words.insert(words.end(), bracketed.begin(), bracketed.end());
  Invocation e = parse_ok(words);
  EXPECT_TRUE(e.globals.json);
  EXPECT_EQ(e.values<quelt::RunJobOptions>().command, bracketed);
}

TEST(CommandTree, RunWaitsOnlyWhenAsked) {
  Invocation plain = parse_ok({"run", "--", "true"});
  EXPECT_FALSE(plain.values<quelt::RunJobOptions>().wait);
  Invocation waited = parse_ok({"run", "--wait", "--", "sh", "-c", "exit 3", "--timeout", "1s"});
  const auto& w = waited.values<quelt::RunJobOptions>();
  EXPECT_TRUE(w.wait);
  EXPECT_EQ(w.timeout, "5m") << "a --timeout after `--` is a word of the command";
  EXPECT_EQ(w.command, (std::vector<std::string>{"sh", "-c", "exit 3", "--timeout", "1s"}));
  EXPECT_EQ(parse_ok({"run", "--timeout", "90s", "--wait", "--", "true"}).values<quelt::RunJobOptions>().timeout,
            "90s");
  Invocation bounded_only = parse_ok({"run", "--timeout", "90s", "--", "true"});
  EXPECT_FALSE(bounded_only.values<quelt::RunJobOptions>().wait) << "a --timeout alone does not wait";
}

TEST(CommandTree, DefaultsAreFilledIn) {
  Invocation d = parse_ok({"deploy"});
  const auto& deploy = d.values<quelt::DeployOptions>();
  EXPECT_EQ(deploy.timeout, "5m");
  EXPECT_FALSE(deploy.detach);
  EXPECT_FALSE(deploy.image.has_value());

  Invocation i = parse_ok({"init"});
  const auto& init = i.values<quelt::InitOptions>();
  EXPECT_EQ(init.kind, "web");
  EXPECT_FALSE(init.port.has_value());

  Invocation l = parse_ok({"logs"});
  EXPECT_EQ(l.values<quelt::LogsOptions>().limit, 200);
  EXPECT_EQ(path_of(l), "logs");  // no subcommand

  Invocation p = parse_ok({"pg", "create", "db1"});
  const auto& create = p.values<quelt::PgCreateOptions>();
  EXPECT_EQ(create.offering, "postgres");
  EXPECT_EQ(create.plan, "dev");
}

TEST(CommandTree, IntegerOptionsTakeTheWholeSignedRange) {
  EXPECT_EQ(parse_ok({"init", "--port", "9223372036854775807"}).values<quelt::InitOptions>().port, INT64_MAX);
  EXPECT_EQ(parse_ok({"rollback", "--to=-3"}).values<quelt::RollbackOptions>().to, -3);
  EXPECT_EQ(parse_ok({"scale", "--replicas", "-1"}).values<quelt::ScaleOptions>().replicas, -1);
  EXPECT_EQ(parse_ok({"logs", "--limit", "5"}).values<quelt::LogsOptions>().limit, 5);
  EXPECT_EQ(parse({"init", "--port", "80x"}).exit_status, 2);
  EXPECT_EQ(parse({"scale", "--replicas", "1.5"}).exit_status, 2);
}

TEST(CommandTree, LogsOptionsPrecedeTheirSubcommand) {
  Invocation c = parse_ok({"logs", "--all", "--since", "2h", "stats", "--buckets", "10"});
  const auto& logs = c.values<quelt::LogsOptions>();
  EXPECT_TRUE(logs.all);
  EXPECT_EQ(logs.since, "2h");
  EXPECT_EQ(path_of(c), "logs stats");
  EXPECT_EQ(logs.buckets, 10u);

  Invocation q = parse_ok({"logs", "-q", "boom", "-f", "sql", "SELECT 1"});
  const auto& l2 = q.values<quelt::LogsOptions>();
  EXPECT_EQ(l2.q, "boom");
  EXPECT_TRUE(l2.follow);
  EXPECT_EQ(path_of(q), "logs sql");
  EXPECT_EQ(l2.statement, "SELECT 1");
}

TEST(CommandTree, HiddenAliasParsesAsPg) {
  Invocation c = parse_ok({"db", "failover", "main", "on", "--after", "30"});
  EXPECT_EQ(family_of(c), "pg");
  EXPECT_EQ(path_of(c), "pg failover");
  const auto& f = c.values<quelt::PgFailoverOptions>();
  EXPECT_EQ(f.name, "main");
  EXPECT_EQ(f.state, "on");
  EXPECT_EQ(f.after, 30u);

  Invocation g = parse_ok({"pg", "create", "db1", "--security-group", "a", "--security-group", "b", "--auto-failover"});
  const auto& create = g.values<quelt::PgCreateOptions>();
  EXPECT_EQ(create.security_groups, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(create.auto_failover);
}

TEST(CommandTree, CredentialHelperByName) {
  Invocation c = parse_ok({"credential-helper", "get"});
  EXPECT_EQ(c.values<quelt::CredentialHelperOptions>().verb, "get");
  EXPECT_EQ(family_of(c), "credential-helper");
}

TEST(CommandTree, CompletionsShells) {
  EXPECT_EQ(parse_ok({"completions", "zsh"}).values<quelt::CompletionsOptions>().shell, quelt::Shell::Zsh);
  EXPECT_EQ(parse_ok({"completions", "powershell"}).values<quelt::CompletionsOptions>().shell,
            quelt::Shell::Powershell);
}

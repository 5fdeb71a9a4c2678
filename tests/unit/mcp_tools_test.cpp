// The MCP tools read from the real command tree: every command is a tool or is
// left out for a stated reason, parameters carry the tree's types, and the command
// line built for a call parses back into the command it names.
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps.h"
#include "command_table.h"
#include "command_tree.h"
#include "logs.h"
#include "mcp_tools.h"
#include "pg.h"
#include "runs.h"
#include "skill_document.h"

namespace quelt {
namespace {

using mcp::Param;
using mcp::ParamKind;
using mcp::Tool;

// Collects the tools of a fresh tree into a map keyed by name, so tests can write tools["deploy"].
// Note that operator[] on a missing name inserts an empty Tool rather than failing, which is why
// some tests assert a name's presence first.
std::map<std::string, Tool> tools_by_name() {
  CommandTree tree;
  std::map<std::string, Tool> out;
  for (Tool& t : mcp_tools(tree)) out[t.name] = std::move(t);
  return out;
}

// Linear search of a tool's parameters by name. It returns nullptr when the name is absent, so
// callers that dereference the result check it or assert it first.
const Param* param(const Tool& t, const std::string& name) {
  for (const Param& p : t.params)
    if (p.name == name) return &p;
  return nullptr;
}

// The command line a call builds, parsed by the real tree as the child would.
Invocation parse_call(const Tool& tool, const json& arguments) {
  // The arguments become argument words through mcp::invocation, given an empty object as its
  // third argument. A failure is recorded with EXPECT so the test goes on and still parses the
  // bare program words.
  auto inv = mcp::invocation(tool, arguments, json::object());
  EXPECT_TRUE(inv) << (inv ? "" : inv.error());
  // The words start with the program name and --json, as a child's argv would, so globals.json is
  // set in every parsed result.
  std::vector<std::string> words = {"quelt", "--json"};
  if (inv) words.insert(words.end(), inv->args.begin(), inv->args.end());
  // argv points into the strings held by words, so words must outlive the parse below.
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  CommandTree tree;
  CommandTree::Outcome o = tree.parse(static_cast<int>(argv.size()), argv.data());
  EXPECT_TRUE(o.invocation.has_value()) << tool.name << " " << arguments.dump();
  // After a recorded failure, returns a placeholder Invocation with no command and default
  // Options, so the calling test can continue.
  if (!o.invocation) return Invocation{{}, nullptr, nullptr, std::make_shared<Options>()};
  // The parsed command's path must equal the tool's title with its leading "quelt " cut off; for
  // example, a title "quelt domains remove" leaves "domains remove".
  EXPECT_EQ(std::string(o.invocation->command->path), mcp::title(tool).substr(std::string("quelt ").size()));
  return std::move(*o.invocation);
}

TEST(McpTools, EveryCommandIsAToolOrLeftOutForAStatedReason) {
  CommandTree tree;
  // Maps each command path to "tool" or to the reason it is left out. emplace returning false
  // flags a path claimed twice, by two tools or by a tool and an exclusion.
  std::map<std::string, std::string> classified;
  for (const Tool& t : mcp_tools(tree)) {
    std::string path;
    // Joins the tool's path words with single spaces, so {"pg","create"} becomes "pg create", the
    // form command_table paths use.
    for (const std::string& w : t.path) path += (path.empty() ? "" : " ") + w;
    EXPECT_TRUE(classified.emplace(path, "tool").second) << "two tools for " << path;
  }
  for (const NotATool& n : commands_not_offered(tree)) {
    EXPECT_FALSE(n.why.empty()) << n.path;
    EXPECT_TRUE(classified.emplace(n.path, n.why).second) << n.path << " is a tool and left out";
  }
  // Every table command must be classified, and the size check then rules out classified paths the
  // table lacks.
  for (const Command& c : command_table()) EXPECT_TRUE(classified.count(std::string(c.path))) << c.path;
  EXPECT_EQ(classified.size(), command_table().size());

  // Each reason must contain the given word, so rewording a reason can break these checks.
  EXPECT_THAT(classified["login"], testing::HasSubstr("interactive"));
  EXPECT_THAT(classified["credential-helper"], testing::HasSubstr("hidden"));
  EXPECT_THAT(classified["pg"], testing::HasSubstr("group"));
  EXPECT_EQ(classified["mcp"], "this server");
  EXPECT_THAT(classified["pg connect"], testing::HasSubstr("database client"));
  // logs and events stay tools even though their follow mode is not offered.
  EXPECT_EQ(classified["logs"], "tool") << "offered without its follow";
  EXPECT_EQ(classified["events"], "tool") << "offered without its follow";
}

TEST(McpTools, NamesAndParametersAreUniqueAndPlain) {
  std::set<std::string> names;
  for (const auto& [name, t] : tools_by_name()) {
    // Tool names may hold only lowercase letters and underscores, so a digit or dash in a name
    // fails here.
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return std::islower(c) || c == '_'; })) << name;
    std::set<std::string> params;
    for (const Param& p : t.params) {
      EXPECT_TRUE(params.insert(p.name).second) << name << " has two parameters named " << p.name;
      EXPECT_FALSE(p.description.empty()) << name << "." << p.name << ": an agent reads the help text";
      // These names belong to the CLI's own options and must never appear as a call's parameters.
      EXPECT_NE(p.name, "yes") << name;
      EXPECT_NE(p.name, "input") << name;
      EXPECT_NE(p.name, "json") << name;
      EXPECT_NE(p.name, "api") << name << ": the API base is the server's, never a call's";
      EXPECT_NE(p.name, "help") << name;
      EXPECT_NE(p.name, "version") << name;
    }
  }
}

TEST(McpTools, EffectsTiersAndMarksFollowTheCommands) {
  auto tools = tools_by_name();
  struct Case {
    const char* name;
    mcp::Effect effect;
    bool secret;
  };
  // Expected effect tier and secret mark for a sample of tools; env_pull counts as revealing
  // because of where its values land.
  const Case cases[] = {
      {"status", mcp::Effect::Reads, false},        {"logs", mcp::Effect::Reads, false},
      {"logs_sql", mcp::Effect::Reads, false},      {"deploy", mcp::Effect::Writes, false},
      {"scale", mcp::Effect::Writes, false},        {"secrets_set", mcp::Effect::Writes, false},
      {"pg_create", mcp::Effect::Writes, true},    {"destroy", mcp::Effect::Destroys, false},
      {"pg_destroy", mcp::Effect::Destroys, false}, {"domains_remove", mcp::Effect::Destroys, false},
      {"secrets_unset", mcp::Effect::Destroys, false}, {"pg_uri", mcp::Effect::Reads, true},
      {"env_pull", mcp::Effect::Writes, true},  // the values go to a file the agent can read
  };
  for (const Case& c : cases) {
    // ASSERT stops the test before operator[] would insert an empty tool for a missing name.
    ASSERT_TRUE(tools.count(c.name)) << c.name;
    EXPECT_EQ(tools[c.name].effect, c.effect) << c.name;
    EXPECT_EQ(tools[c.name].reveals_secret, c.secret) << c.name;
  }
  // Only the four destructive commands are destructive.
  std::set<std::string> destructive;
  // Gathering every Destroys tool catches any tool outside the sample that is wrongly marked
  // destructive.
  for (const auto& [name, t] : tools)
    if (t.effect == mcp::Effect::Destroys) destructive.insert(name);
  EXPECT_EQ(destructive, (std::set<std::string>{"destroy", "pg_destroy", "domains_remove", "secrets_unset"}));
  EXPECT_EQ(tools["destroy"].confirm_flag, "--yes");
  EXPECT_EQ(tools["pg_destroy"].confirm_flag, "--yes");
  // secrets_unset destroys but has no confirm flag, unlike destroy and pg_destroy, which need
  // --yes.
  EXPECT_EQ(tools["secrets_unset"].confirm_flag, "");
}

TEST(McpTools, ParametersCarryTheTreesTypesChoicesAndDefaults) {
  auto tools = tools_by_name();
  const Tool& deploy = tools["deploy"];
  // project is offered on deploy as a global option.
  EXPECT_TRUE(param(deploy, "project") && param(deploy, "project")->global);
  EXPECT_FALSE(param(deploy, "app")) << "deploy takes its app from app.toml, never from --app";
  ASSERT_TRUE(param(deploy, "timeout"));
  EXPECT_EQ(param(deploy, "timeout")->default_value, "5m");
  EXPECT_EQ(param(deploy, "detach")->kind, ParamKind::Flag);

  const Tool& logs = tools["logs"];
  EXPECT_FALSE(param(logs, "follow"));
  EXPECT_FALSE(param(logs, "no_follow"));
  // logs has neither follow nor no_follow as a parameter; instead fixed_args adds --no-follow to
  // every logs call.
  EXPECT_EQ(logs.fixed_args, (std::vector<std::string>{"--no-follow"}));
  ASSERT_TRUE(param(logs, "limit"));
  EXPECT_EQ(param(logs, "limit")->kind, ParamKind::Integer);
  EXPECT_EQ(param(logs, "limit")->default_value, "200");
  EXPECT_THAT(param(logs, "level")->description, testing::HasSubstr("warn+"));
  // logs takes both app and project, while deploy and pg_create take no app.
  EXPECT_TRUE(param(logs, "app") && param(logs, "project"));

  const Tool& stats = tools["logs_stats"];
  ASSERT_TRUE(param(stats, "buckets") && param(stats, "since"));
  EXPECT_EQ(param(stats, "buckets")->level, 1u);
  // buckets must not be negative, and it sits at a different level from since.
  EXPECT_TRUE(param(stats, "buckets")->non_negative);
  EXPECT_EQ(param(stats, "since")->level, 0u);

  const Tool& create = tools["pg_create"];
  EXPECT_EQ(param(create, "security_group")->kind, ParamKind::TextList);
  EXPECT_EQ(param(create, "failover_after")->kind, ParamKind::Integer);
  EXPECT_TRUE(param(create, "failover_after")->non_negative);
  EXPECT_TRUE(param(create, "name")->required);
  // name is required and has no flag of its own, yet a value such as "-db" still round-trips in
  // the parse test below.
  EXPECT_TRUE(param(create, "name")->flag.empty());
  EXPECT_FALSE(param(create, "app")) << "databases belong to the project";

  // run's last parameter is a text list, the command words.
  EXPECT_EQ(tools["run"].params.back().kind, ParamKind::TextList);
  EXPECT_EQ(tools["secrets_import"].input_description.empty(), false);
  EXPECT_FALSE(param(tools["events"], "follow"));
  EXPECT_FALSE(param(tools["projects_use"], "app"));
  // projects_use takes project as a non-global parameter; the parse test checks that it does not
  // set the global option.
  EXPECT_TRUE(param(tools["projects_use"], "project") && !param(tools["projects_use"], "project")->global);
}

TEST(McpTools, ACallsCommandLineParsesIntoTheCommandItNames) {
  auto tools = tools_by_name();

  // The values stress the built line: a name starting with a dash, a list item with a space, a
  // zero integer and two boolean flags. Each must come back unchanged after parsing.
  Invocation create = parse_call(tools["pg_create"], {{"name", "-db"},
                                                      {"project", "shop"},
                                                      {"security_group", {"sg-1", "sg 2"}},
                                                      {"failover_after", 0},
                                                      {"topology", "replica"},
                                                      {"auto_failover", true},
                                                      {"detach", true}});
  EXPECT_TRUE(create.globals.json);
  EXPECT_EQ(create.globals.project, "shop");
  const auto& pg = create.values<PgCreateOptions>();
  EXPECT_EQ(pg.name, "-db");
  EXPECT_EQ(pg.security_groups, (std::vector<std::string>{"sg-1", "sg 2"}));
  EXPECT_EQ(pg.failover_after, 0u);
  EXPECT_EQ(pg.topology, "replica");
  EXPECT_TRUE(pg.auto_failover && pg.detach);

  // "SELECT -1" and "-2h" contain dashes, yet they must parse as values rather than as options.
  Invocation sql = parse_call(tools["logs_sql"], {{"statement", "SELECT -1"}, {"since", "-2h"}, {"app", "web"}});
  EXPECT_EQ(sql.globals.app, "web");
  EXPECT_EQ(sql.values<LogsOptions>().since, "-2h");
  EXPECT_EQ(sql.values<LogsOptions>().statement, "SELECT -1");

  Invocation tail = parse_call(tools["logs"], {{"level", "warn+"}, {"limit", 5}});
  // no_follow is set although the call never named it; it comes from the tool's fixed arguments.
  EXPECT_TRUE(tail.values<LogsOptions>().no_follow);
  EXPECT_EQ(tail.values<LogsOptions>().limit, 5);

  // An empty argument object still parses, and follow stays off for events.
  Invocation events = parse_call(tools["events"], json::object());
  EXPECT_FALSE(events.values<EventsOptions>().follow);

  // The shell string keeps its spaces and semicolon as one word, and wait is false when not given.
  Invocation run = parse_call(tools["run"], {{"command", {"sh", "-c", "echo migrated; exit 3"}}, {"image", "img:1"}});
  EXPECT_EQ(run.values<RunJobOptions>().command, (std::vector<std::string>{"sh", "-c", "echo migrated; exit 3"}));
  EXPECT_EQ(run.values<RunJobOptions>().image, "img:1");
  EXPECT_FALSE(run.values<RunJobOptions>().wait);
  Invocation waited = parse_call(tools["run"], {{"command", {"bin/migrate"}}, {"wait", true}, {"timeout", "90s"}});
  EXPECT_TRUE(waited.values<RunJobOptions>().wait);
  EXPECT_EQ(waited.values<RunJobOptions>().timeout, "90s");
  EXPECT_EQ(waited.values<RunJobOptions>().command, std::vector<std::string>{"bin/migrate"});

  // There are no value checks here; parse_call itself fails the test if the words do not parse
  // into the command the tool names.
  parse_call(tools["secrets_set"], {{"pairs", {"A=-1", "B=x y"}}, {"stage", true}});

  Invocation destroy = parse_call(tools["pg_destroy"], {{"name", "db"}, {"yes", true}});
  EXPECT_TRUE(destroy.values<PgNameOptions>().yes);
  Invocation app_destroy = parse_call(tools["destroy"], {{"yes", true}});
  EXPECT_TRUE(app_destroy.values<DestroyOptions>().yes);

  Invocation use = parse_call(tools["projects_use"], {{"project", "shop"}});
  // globals.project is optional and must stay unset when project is passed as the positional.
  EXPECT_FALSE(use.globals.project) << "the positional is not the global option";

  Invocation scale = parse_call(tools["scale"], {{"replicas", 3}, {"size", "small-2"}});
  EXPECT_EQ(scale.values<ScaleOptions>().replicas, 3);
  EXPECT_EQ(scale.values<ScaleOptions>().size, "small-2");
}

}  // namespace
}  // namespace quelt

namespace quelt {
namespace {

// The skill's MCP section names tools, their arguments and the server's flags:
// each must exist, so that the skill never sends an agent after a tool that is not there.
TEST(McpTools, TheSkillNamesOnlyToolsArgumentsAndFlagsThatExist) {
  const std::string doc(kSkillDocument);
  const std::size_t start = doc.find("\n## Prefer the MCP server");
  ASSERT_NE(start, std::string::npos);
  // The section runs from its heading to the next "## " heading. If none follows, find returns
  // npos and substr keeps the rest of the document.
  const std::string section = doc.substr(start, doc.find("\n## ", start + 1) - start);

  CommandTree tree;
  std::set<std::string> known;
  for (const Tool& t : mcp_tools(tree)) {
    known.insert(t.name);
    for (const Param& p : t.params) known.insert(p.name);
  }
  // The mcp subcommand's get_option throws when asked for an unknown option name, which
  // EXPECT_NO_THROW reports.
  CLI::App* mcp = tree.app().get_subcommand("mcp");
  std::regex backticked("`([^`]+)`");
  int words = 0;
  // Backticked spans starting with --allow- must be options of mcp. Spans of only lowercase
  // letters and underscores must be a known tool or parameter. Anything else, such as a full
  // command line, is skipped.
  for (auto it = std::sregex_iterator(section.begin(), section.end(), backticked); it != std::sregex_iterator(); ++it) {
    const std::string word = (*it)[1];
    if (word.rfind("--allow-", 0) == 0) {
      EXPECT_NO_THROW(mcp->get_option(word)) << word;
    } else if (std::regex_match(word, std::regex("[a-z_]+"))) {
      ++words;
      EXPECT_TRUE(known.count(word)) << "`" << word << "` is no tool and no argument";
    }
  }
  // Requiring more than eight checked words keeps the test from passing on a section that has lost
  // its backticked names.
  EXPECT_GT(words, 8);
  EXPECT_THAT(section, testing::HasSubstr("`quelt mcp --print-config`"));
}

}  // namespace
}  // namespace quelt

namespace quelt {
namespace {

TEST(McpTools, DocsDescribeEveryToolWithTheFlagThatOffersIt) {
  CommandTree tree;
  // The reference's tool keys must match the tool names exactly, with none missing and none extra.
  const json ref = mcp_reference(tree);
  EXPECT_EQ(ref["command"], "quelt mcp");
  EXPECT_EQ(ref["protocolVersions"][0], "2025-11-25");
  std::set<std::string> documented;
  for (const auto& [name, entry] : ref["tools"].items()) documented.insert(name);
  std::set<std::string> tools;
  for (const Tool& t : mcp_tools(tree)) tools.insert(t.name);
  EXPECT_EQ(documented, tools);

  // In these cases offeredWith lists the server flags a tool needs. A read needs none, writes add
  // --allow-writes, destroys add --allow-destroy, and revealing a secret adds --allow-secrets, so
  // pg_create gets both of its flags.
  EXPECT_EQ(ref["tools"]["status"], json::parse(R"({"command":"status","effect":"reads","offeredWith":[]})"));
  EXPECT_EQ(ref["tools"]["pg_create"]["offeredWith"], json::parse(R"(["--allow-writes","--allow-secrets"])"));
  EXPECT_EQ(ref["tools"]["scale"]["offeredWith"], json::parse(R"(["--allow-writes"])"));
  EXPECT_EQ(ref["tools"]["domains_remove"],
            json::parse(R"({"command":"domains remove","effect":"destroys","offeredWith":["--allow-destroy"]})"));
  EXPECT_EQ(ref["tools"]["pg_uri"]["offeredWith"], json::parse(R"(["--allow-secrets"])"));

  CLI::App* mcp = tree.app().get_subcommand("mcp");
  // Every tier flag the reference names must be an option of the mcp subcommand.
  for (const auto& [flag, what] : ref["tiers"].items()) EXPECT_NO_THROW(mcp->get_option(flag)) << flag;
}

}  // namespace
}  // namespace quelt

// The MCP session as pure functions: lines in, messages and calls out; tool
// schemas and command lines from plain tool descriptions; results from what a
// command printed.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/result.h"
#include "mcp/session.h"

namespace quelt::mcp {
namespace {

using testing::HasSubstr;

// Builds a parameter that every tool shares. Its flag is "--" plus the name, and its description
// is what appears in the input schema.
Param global(const char* name) {
  Param p;
  p.name = name;
  p.flag = std::string("--") + name;
  p.global = true;
  p.description = std::string("Override the ") + name;
  return p;
}

// Underscores in the name become hyphens in the flag, so failover_after is passed as
// --failover-after. level picks the word of the tool's path after which the option is placed.
Param option(const char* name, ParamKind kind, std::size_t level = 0) {
  Param p;
  p.name = name;
  p.flag = "--" + std::string(name);
  // Only the flag is rewritten. The schema property keeps the underscored name.
  std::replace(p.flag.begin(), p.flag.end(), '_', '-');
  p.kind = kind;
  p.level = level;
  return p;
}

// A positional has no flag and is required by default. The argument tests show it placed after
// "--", so a value that starts with a dash is not read as an option.
Param positional(const char* name, ParamKind kind, std::size_t level = 0) {
  Param p;
  p.name = name;
  p.kind = kind;
  p.level = level;
  p.required = true;
  return p;
}

// The description is always "The <name> command", which the annotation test checks word for word.
Tool tool(const char* name, std::vector<std::string> path, Effect effect, std::vector<Param> params) {
  Tool t;
  t.name = name;
  t.path = std::move(path);
  t.description = std::string("The ") + name + " command";
  t.effect = effect;
  t.params = std::move(params);
  return t;
}

// A small catalog with one tool of every kind the tiers tell apart.
std::vector<Tool> catalog() {
  // Each tool below differs in effect, level, confirmation flag, secret flag or stdin input, and
  // each test picks out the tools it needs by name.
  std::vector<Tool> tools;
  tools.push_back(tool("status", {"status"}, Effect::Reads, {global("project"), global("app")}));

  // The default appears in the schema as the string "5m". When the argument is left out, the
  // command line carries nothing for it.
  Param timeout = option("timeout", ParamKind::Text);
  timeout.default_value = "5m";
  Tool deploy = tool("deploy", {"deploy"}, Effect::Writes,
                     {global("project"), option("image", ParamKind::Text), option("detach", ParamKind::Flag), timeout});
  // Marks deploy idempotent, so its idempotentHint is true even though it writes.
  deploy.idempotent = true;
  tools.push_back(deploy);

  // With confirm_flag set, a confirmed call appends --yes to the command line.
  Tool destroy = tool("destroy", {"destroy"}, Effect::Destroys, {global("project"), global("app")});
  destroy.confirm_flag = "--yes";
  tools.push_back(destroy);

  // A destroying tool with no confirm_flag. The caller must still pass yes, but no flag is added.
  // Its level-1 params follow "unset".
  tools.push_back(tool("secrets_unset", {"secrets", "unset"}, Effect::Destroys,
                       {global("app"), positional("key", ParamKind::Text, 1), option("stage", ParamKind::Flag, 1)}));

  // reveals_secret keeps this read-only tool out of the list until the secrets tier is on.
  Tool uri = tool("pg_uri", {"pg", "uri"}, Effect::Reads, {global("project"), positional("name", ParamKind::Text, 1)});
  uri.reveals_secret = true;
  tools.push_back(uri);

  // non_negative becomes "minimum": 0 in the schema. The string default "20" appears there as the
  // integer 20 because the kind is Integer.
  Param after = option("failover_after", ParamKind::Integer, 1);
  after.non_negative = true;
  after.default_value = "20";
  // choices become a JSON Schema enum, and any other value is refused with the list of choices in
  // the message.
  Param topology = option("topology", ParamKind::Text, 1);
  topology.choices = {"single", "replica"};
  tools.push_back(tool("pg_create", {"pg", "create"}, Effect::Writes,
                       {global("project"), positional("name", ParamKind::Text, 1),
                        option("security_group", ParamKind::TextList, 1), topology, after,
                        option("auto_failover", ParamKind::Flag, 1)}));

  // since and limit are level 0, so they follow "logs". statement is level 1, so it follows "sql",
  // as the logs_sql case on the command line shows.
  tools.push_back(tool("logs_sql", {"logs", "sql"}, Effect::Reads,
                       {global("project"), global("app"), option("since", ParamKind::Text, 0),
                        option("limit", ParamKind::Integer, 0), positional("statement", ParamKind::Text, 1)}));

  // input_description adds a required "input" argument whose text goes to the invocation's input,
  // not to its args.
  Tool import = tool("secrets_import", {"secrets", "import"}, Effect::Writes, {global("app")});
  import.input_description = "The .env text";
  tools.push_back(import);

  // A TextList positional that is not required: an empty array adds neither the words nor "--".
  Tool run = tool("run", {"run"}, Effect::Writes, {global("app"), option("image", ParamKind::Text)});
  Param words = positional("command", ParamKind::TextList);
  words.required = false;
  run.params.push_back(words);
  tools.push_back(run);
  return tools;
}

// Builds a JSON-RPC 2.0 request with an empty params object unless one is given.
json request(const json& id, const std::string& method, json params = json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Sends the message as one serialized line, the form receive takes.
Reaction send(Session& s, const json& message) { return s.receive(message.dump()); }

// An empty Tier offers only the read-only tools. defaults supplies the values of global params
// that a call leaves out.
Session started(Tier tier = {}, json defaults = json::object()) {
  Session s(catalog(), tier, std::move(defaults), {"quelt", "9.9.9"});
  // The revision asked for here is one the session keeps, so the session ends up initialized.
  Reaction r = send(s, request(0, "initialize", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()},
                                                  {"clientInfo", {{"name", "test"}, {"version", "1"}}}}));
  EXPECT_TRUE(s.initialized());
  return s;
}

// The one message a reaction sends.
json only_message(const Reaction& r) {
  // The result is returned even when the count check fails, so a test that goes on reads null
  // rather than crashing on an empty vector.
  EXPECT_EQ(r.send.size(), 1u);
  return r.send.empty() ? json() : r.send.front();
}

// Each call uses request id 7. When out is given, it receives the whole reaction so the caller can
// look at start as well as the reply.
json call(Session& s, const std::string& name, json arguments, Reaction* out = nullptr) {
  Reaction r = send(s, request(7, "tools/call", {{"name", name}, {"arguments", std::move(arguments)}}));
  if (out) *out = r;
  return r.send.empty() ? json() : r.send.front();
}

// Reads the tool names from a tools/list reply. Using a set makes the comparison ignore order.
std::set<std::string> names(const json& list) {
  std::set<std::string> out;
  for (const json& t : list["result"]["tools"]) out.insert(t["name"].get<std::string>());
  return out;
}

// A revision the session knows is echoed back. An unknown, older, newer or empty one is answered
// with the newest the session offers, so the client decides whether to go on.
TEST(McpSession, InitializeKeepsASpokenRevisionAndOffersTheNewestOtherwise) {
  struct Case {
    const char* asked;
    const char* answered;
  };
  const Case cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
                        {"2024-11-05", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  for (const Case& c : cases) {
    Session s(catalog(), {}, json::object(), {"quelt", "9.9.9"});
    json m = only_message(send(s, request("init", "initialize", {{"protocolVersion", c.asked}})));
    EXPECT_EQ(m["id"], "init");
    EXPECT_EQ(m["result"]["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(m["result"]["capabilities"], json::parse(R"({"tools":{"listChanged":false}})"));
    EXPECT_EQ(m["result"]["serverInfo"], json::parse(R"({"name":"quelt","version":"9.9.9"})"));
    EXPECT_THAT(m["result"]["instructions"].get<std::string>(), HasSubstr("read-only tools."));
  }

  // Without protocolVersion, initialize is an invalid-params error and the session stays
  // uninitialized.
  Session s(catalog(), {}, json::object(), {"quelt", "9.9.9"});
  json m = only_message(send(s, request(1, "initialize", {{"capabilities", json::object()}})));
  EXPECT_EQ(m["error"]["code"], kInvalidParams);
  EXPECT_FALSE(s.initialized());
}

// Before initialize, ping still gets an empty result. tools/list gets invalid-request with its id
// kept, and tools/call starts no command.
TEST(McpSession, OnlyPingAndInitializeAreAnsweredBeforeInitialize) {
  Session s(catalog(), {}, json::object(), {"quelt", "1"});
  json pong = only_message(send(s, request(3, "ping")));
  EXPECT_EQ(pong, json::parse(R"({"id":3,"jsonrpc":"2.0","result":{}})"));
  json early = only_message(send(s, request(4, "tools/list")));
  EXPECT_EQ(early["error"]["code"], kInvalidRequest);
  EXPECT_EQ(early["id"], 4);
  EXPECT_FALSE(send(s, request(5, "tools/call", {{"name", "status"}})).start);
}

// Anything that cannot be read as a request object gets a null id, as do a JSON array and an id
// that is an object. A request whose id is readable keeps it. Notifications and replies to the
// session's own requests get no answer at all.
TEST(McpSession, MalformedMessagesGetTheJsonRpcErrorAndNotificationsNoAnswer) {
  struct Case {
    std::string line;
    int code;  // 0: no answer at all
    json id;
  };
  const std::vector<Case> cases = {
      {"{not json", kParseError, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, nullptr},
      {R"("ping")", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", kInvalidRequest, 1},
      {R"({"jsonrpc":"2.0","id":2})", kInvalidRequest, 2},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":"a","method":7})", kInvalidRequest, "a"},
      {R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})", kMethodNotFound, 9},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 0, nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})", 0, nullptr},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", 0, nullptr},
  };
  Session s = started();
  for (const Case& c : cases) {
    Reaction r = s.receive(c.line);
    EXPECT_FALSE(r.start) << c.line;
    if (c.code == 0) {
      EXPECT_TRUE(r.send.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(r.send.size(), 1u) << c.line;
    EXPECT_EQ(r.send[0]["jsonrpc"], "2.0");
    EXPECT_EQ(r.send[0]["error"]["code"], c.code) << c.line;
    EXPECT_EQ(r.send[0]["id"], c.id) << c.line;
  }
}

// The Tier fields, in order, allow writes, destroys and secrets. Reading tools are listed in every
// tier, and pg_uri is added only with secrets.
TEST(McpSession, EachTierListsItsToolsAndNothingMore) {
  const std::set<std::string> reads = {"status", "logs_sql"};
  const std::set<std::string> writes = {"deploy", "pg_create", "secrets_import", "run"};
  const std::set<std::string> destroys = {"destroy", "secrets_unset"};
  struct Case {
    Tier tier;
    std::vector<const std::set<std::string>*> sets;
    bool secrets;
  };
  const Case cases[] = {
      {{}, {&reads}, false},
      {{true, false, false}, {&reads, &writes}, false},
      {{false, true, false}, {&reads, &destroys}, false},
      {{false, false, true}, {&reads}, true},
      {{true, true, true}, {&reads, &writes, &destroys}, true},
  };
  for (const Case& c : cases) {
    Session s = started(c.tier);
    std::set<std::string> want;
    for (const auto* set : c.sets) want.insert(set->begin(), set->end());
    if (c.secrets) want.insert("pg_uri");
    EXPECT_EQ(names(only_message(send(s, request(2, "tools/list")))), want);
  }
  Session s = started();
  // A cursor is refused with invalid params, not ignored.
  EXPECT_EQ(only_message(send(s, request(2, "tools/list", {{"cursor", "x"}})))["error"]["code"], kInvalidParams);
}

// Reads tools get readOnlyHint, Destroys tools get destructiveHint, and idempotentHint holds for
// reads and for tools marked idempotent. The title joins "quelt" and the tool's path with spaces.
TEST(McpSession, AnnotationsSayWhatEachToolDoes) {
  Session s = started({true, true, true});
  json list = only_message(send(s, request(2, "tools/list")));
  std::map<std::string, json> by_name;
  for (const json& t : list["result"]["tools"]) by_name[t["name"]] = t;
  struct Case {
    const char* name;
    bool read_only, destructive, idempotent;
  };
  const Case cases[] = {{"status", true, false, true},
                        {"deploy", false, false, true},
                        {"pg_create", false, false, false},
                        {"destroy", false, true, false},
                        {"secrets_unset", false, true, false},
                        {"pg_uri", true, false, true}};
  for (const Case& c : cases) {
    const json& a = by_name[c.name]["annotations"];
    EXPECT_EQ(a["readOnlyHint"], c.read_only) << c.name;
    EXPECT_EQ(a["destructiveHint"], c.destructive) << c.name;
    EXPECT_EQ(a["idempotentHint"], c.idempotent) << c.name;
  }
  EXPECT_EQ(by_name["pg_create"]["title"], "quelt pg create");
  EXPECT_EQ(by_name["pg_create"]["description"], "The pg_create command");
}

// Properties are listed in declaration order, and additionalProperties is false. "required"
// appears only when some member is required, so deploy has none.
TEST(McpSession, InputSchemasCarryTypesChoicesDefaultsAndRequiredMembers) {
  std::vector<Tool> tools = catalog();
  auto schema_of = [&](const std::string& name) {
    for (const Tool& t : tools)
      if (t.name == name) return input_schema(t);
    return json();
  };
  EXPECT_EQ(schema_of("deploy"), json::parse(R"({
    "type": "object", "additionalProperties": false,
    "properties": {
      "project": {"type": "string", "description": "Override the project"},
      "image": {"type": "string"},
      "detach": {"type": "boolean"},
      "timeout": {"type": "string", "default": "5m"}}})"));
  EXPECT_EQ(schema_of("pg_create"), json::parse(R"({
    "type": "object", "additionalProperties": false, "required": ["name"],
    "properties": {
      "project": {"type": "string", "description": "Override the project"},
      "name": {"type": "string"},
      "security_group": {"type": "array", "items": {"type": "string"}},
      "topology": {"type": "string", "enum": ["single", "replica"]},
      "failover_after": {"type": "integer", "minimum": 0, "default": 20},
      "auto_failover": {"type": "boolean"}}})"));
  // Destroying tools gain a required "yes" whose const is true, listed after their own required
  // members, as in ["key","yes"].
  json destroy = schema_of("destroy");
  EXPECT_EQ(destroy["required"], json::parse(R"(["yes"])"));
  EXPECT_EQ(destroy["properties"]["yes"]["const"], true);
  EXPECT_EQ(schema_of("secrets_unset")["required"], json::parse(R"(["key","yes"])"));
  EXPECT_EQ(schema_of("secrets_import")["required"], json::parse(R"(["input"])"));
}

// A tool outside the tier is still answered as a tool result, with isError and code not_allowed,
// and its text names the command-line flag that would allow it. An unknown tool is a JSON-RPC
// invalid-params error instead.
TEST(McpSession, ACallOutsideTheTierIsRefusedNamingTheFlagAndStartsNothing) {
  struct Case {
    Tier tier;
    const char* tool;
    json arguments;
    const char* flag;
  };
  const Case cases[] = {
      {{}, "deploy", json::object(), "--allow-writes"},
      {{}, "destroy", {{"yes", true}}, "--allow-destroy"},
      {{true, false, false}, "destroy", {{"yes", true}}, "--allow-destroy"},
      {{true, false, false}, "secrets_unset", {{"key", "A"}, {"yes", true}}, "--allow-destroy"},
      {{true, true, false}, "pg_uri", {{"name", "db"}}, "--allow-secrets"},
  };
  for (const Case& c : cases) {
    Session s = started(c.tier);
    Reaction r;
    json m = call(s, c.tool, c.arguments, &r);
    EXPECT_FALSE(r.start) << c.tool;
    EXPECT_EQ(m["id"], 7);
    EXPECT_EQ(m["result"]["isError"], true) << c.tool;
    EXPECT_EQ(m["result"]["structuredContent"]["error"]["code"], "not_allowed");
    EXPECT_THAT(m["result"]["content"][0]["text"].get<std::string>(), HasSubstr(c.flag)) << c.tool;
  }
  Session s = started({true, true, true});
  json unknown = call(s, "login", json::object());
  EXPECT_EQ(unknown["error"]["code"], kInvalidParams);
  EXPECT_THAT(unknown["error"]["message"].get<std::string>(), HasSubstr("unknown tool: login"));
}

// yes must be exactly boolean true. A missing yes, false or the string "true" each give a usage
// error that names 'yes': true.
TEST(McpSession, DestructiveToolsNeedYesTrue) {
  Session s = started({false, true, false});
  for (const json& args : {json::object(), json{{"yes", false}}, json{{"yes", "true"}}}) {
    Reaction r;
    json m = call(s, "destroy", args, &r);
    EXPECT_FALSE(r.start) << args.dump();
    EXPECT_EQ(m["result"]["isError"], true);
    EXPECT_EQ(m["result"]["structuredContent"]["error"]["code"], "usage");
    EXPECT_THAT(m["result"]["structuredContent"]["error"]["message"].get<std::string>(), HasSubstr("'yes': true"));
  }
  Reaction r;
  // A confirmed call starts the command and sends nothing yet. The global comes first, then the
  // path, then the confirm flag.
  call(s, "destroy", {{"yes", true}, {"app", "web"}}, &r);
  ASSERT_TRUE(r.start);
  EXPECT_TRUE(r.send.empty()) << "the answer comes when the command ends";
  EXPECT_EQ(r.start->invocation.args, (std::vector<std::string>{"--app=web", "destroy", "--yes"}));
  EXPECT_EQ(r.start->title, "quelt destroy");

  // A command without a confirmation flag of its own gets none.
  call(s, "secrets_unset", {{"yes", true}, {"key", "-A"}}, &r);
  ASSERT_TRUE(r.start);
  // The positional "-A" follows "--" so the command does not take it for an option. stage was not
  // passed, so nothing is added for it.
  EXPECT_EQ(r.start->invocation.args, (std::vector<std::string>{"secrets", "unset", "--", "-A"}));
}

// Globals default from the session's defaults unless an argument overrides them. Null arguments
// behave like an empty object, a false flag is left out, and values are joined with "=" so "-x"
// stays a value. Options keep declaration order rather than the order of the arguments, and list
// items repeat their flag.
TEST(McpSession, ArgumentsBecomeTheCommandLineWithDefaultsForTheGlobals) {
  struct Case {
    const char* tool;
    json arguments;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"status", json::object(), {"--project=shop", "--app=web", "status"}},
      {"status", nullptr, {"--project=shop", "--app=web", "status"}},
      {"status", {{"app", "api"}, {"project", "-x"}}, {"--project=-x", "--app=api", "status"}},
      {"deploy", {{"detach", false}, {"timeout", "10m"}}, {"--project=shop", "deploy", "--timeout=10m"}},
      {"pg_create",
       {{"name", "-db"}, {"security_group", {"a", "b c"}}, {"failover_after", 5}, {"topology", "replica"},
        {"auto_failover", true}},
       {"--project=shop", "pg", "create", "--security-group=a", "--security-group=b c", "--topology=replica",
        "--failover-after=5", "--auto-failover", "--", "-db"}},
      {"logs_sql",
       {{"statement", "SELECT 1"}, {"since", "-1h"}, {"limit", -3}},
       {"--project=shop", "--app=web", "logs", "--since=-1h", "--limit=-3", "sql", "--", "SELECT 1"}},
      {"run", {{"command", {"sh", "-c", "echo hi; exit 3"}}},
       {"--app=web", "run", "--", "sh", "-c", "echo hi; exit 3"}},
      {"run", {{"command", json::array()}}, {"--app=web", "run"}},
  };
  for (const Case& c : cases) {
    // The project and app defaults apply only to tools that declare those globals, so deploy gets
    // no --app.
    Session s = started({true, false, false}, {{"project", "shop"}, {"app", "web"}});
    Reaction r;
    call(s, c.tool, c.arguments, &r);
    ASSERT_TRUE(r.start) << c.tool << " " << c.arguments.dump() << " " << (r.send.empty() ? "" : r.send[0].dump());
    EXPECT_EQ(r.start->invocation.args, c.args) << c.tool << " " << c.arguments.dump();
    EXPECT_FALSE(r.start->invocation.input);
  }

  // secrets_import passes its "input" text to the command's input and leaves nothing of it in
  // args.
  Session s = started({true, false, false});
  Reaction r;
  call(s, "secrets_import", {{"input", "A=1\nB=\"two\"\n"}}, &r);
  ASSERT_TRUE(r.start);
  EXPECT_EQ(r.start->invocation.args, (std::vector<std::string>{"secrets", "import"}));
  EXPECT_EQ(r.start->invocation.input, "A=1\nB=\"two\"\n");
}

// Each bad argument is a tool error with code usage, never a JSON-RPC error, and starts nothing.
// The message names the argument and the rule it broke.
TEST(McpSession, ArgumentsTheToolDoesNotTakeAreAToolErrorNamingThem) {
  struct Case {
    const char* tool;
    json arguments;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"status", {{"verbose", true}}, "unknown argument 'verbose' for tool status"},
      {"status", {{"yes", true}}, "unknown argument 'yes'"},
      {"status", json::array({"web"}), "the arguments must be an object"},
      {"status", {{"app", 3}}, "'app' must be a string"},
      {"deploy", {{"detach", "yes"}}, "'detach' must be true or false"},
      {"pg_create", {{"security_group", {"a"}}}, "missing argument 'name'"},
      {"pg_create", {{"name", "db"}, {"security_group", "a"}}, "'security_group' must be an array of strings"},
      {"pg_create", {{"name", "db"}, {"security_group", {1}}}, "'security_group' must be an array of strings"},
      {"pg_create", {{"name", "db"}, {"topology", "triple"}}, "'topology' must be one of: single, replica"},
      {"pg_create", {{"name", "db"}, {"failover_after", -1}}, "'failover_after' must not be negative"},
      {"pg_create", {{"name", "db"}, {"failover_after", 1.5}}, "'failover_after' must be an integer"},
      {"secrets_import", json::object(), "'input' must be a string"},
  };
  for (const Case& c : cases) {
    Session s = started({true, false, false});
    Reaction r;
    json m = call(s, c.tool, c.arguments, &r);
    EXPECT_FALSE(r.start) << c.arguments.dump();
    EXPECT_EQ(m["result"]["isError"], true) << c.arguments.dump();
    EXPECT_EQ(m["result"]["structuredContent"]["error"]["code"], "usage");
    EXPECT_THAT(m["result"]["structuredContent"]["error"]["message"].get<std::string>(), HasSubstr(c.message))
        << c.arguments.dump();
  }
}

// The start carries the request id as sent, and the progress token from _meta. Without _meta the
// token is null.
TEST(McpSession, AProgressTokenIsKeptAndACancellationNamesItsRequest) {
  Session s = started();
  Reaction r = send(s, request(8, "tools/call", {{"name", "status"}, {"_meta", {{"progressToken", "tok"}}}}));
  ASSERT_TRUE(r.start);
  EXPECT_EQ(r.start->id, 8);
  EXPECT_EQ(r.start->progress_token, "tok");
  r = send(s, request("nine", "tools/call", {{"name", "status"}}));
  ASSERT_TRUE(r.start);
  EXPECT_TRUE(r.start->progress_token.is_null());

  // A cancellation answers nothing and hands back the requestId to stop. Without a requestId there
  // is nothing to cancel.
  r = s.receive(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"nine","reason":"x"}})");
  EXPECT_TRUE(r.send.empty());
  ASSERT_TRUE(r.cancel);
  EXPECT_EQ(*r.cancel, "nine");
  EXPECT_FALSE(s.receive(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})").cancel);
}

// ---------------------------------------------------------------------------
// Results and progress from what a command printed.

TEST(McpResult, ASuccessEnvelopeIsTheStructuredContent) {
  // The envelope's data becomes structuredContent. content holds a one-line summary, then the same
  // data as JSON text.
  json r = tool_result("quelt status", {R"({"command":"status","data":{"phase":"Running","v":2},"ok":true})"
                                        "\n",
                                        "", 0});
  EXPECT_FALSE(r.contains("isError"));
  EXPECT_EQ(r["structuredContent"], json::parse(R"({"phase":"Running","v":2})"));
  ASSERT_EQ(r["content"].size(), 2u);
  EXPECT_EQ(r["content"][0], json::parse(R"({"type":"text","text":"quelt status: ok"})"));
  EXPECT_EQ(json::parse(r["content"][1]["text"].get<std::string>()), r["structuredContent"]);

  // The protocol carries only objects as structured content.
  json list = tool_result("quelt releases", {R"({"command":"releases","data":[{"version":1}],"ok":true})", "", 0});
  // Array data is wrapped as {"data": [...]} because structured content must be an object.
  EXPECT_EQ(list["structuredContent"], json::parse(R"({"data":[{"version":1}]})"));
}

// Only the final envelope becomes structuredContent. The stdout lines before it are kept together
// as the third content item, and stderr is the fourth.
TEST(McpResult, EventsAndRowsStayInTheTextAndOnlyEventsMakeProgress) {
  const std::string event1 = R"({"data":{"phase":"Pending"},"event":"deploy"})";
  const std::string row = R"({"body":"GET /","level":"info","time":"2024-01-01T00:00:00Z"})";
  const std::string envelope = R"({"command":"deploy","data":{"phase":"Running"},"ok":true})";
  const std::string out = event1 + "\n" + row + "\n" + envelope + "\n";
  json r = tool_result("quelt deploy", {out, "scanned 3 rows\n", 0});
  EXPECT_EQ(r["structuredContent"], json::parse(R"({"phase":"Running"})"));
  ASSERT_EQ(r["content"].size(), 4u);
  EXPECT_EQ(r["content"][2]["text"], event1 + "\n" + row + "\n");
  EXPECT_EQ(r["content"][3]["text"], "scanned 3 rows\n");

  // The line itself becomes the message of the notification, and the progress count is passed
  // through.
  auto progress = progress_notification("tok", 1, event1);
  ASSERT_TRUE(progress);
  EXPECT_EQ(*progress, json({{"jsonrpc", "2.0"},
                             {"method", "notifications/progress"},
                             {"params", {{"progressToken", "tok"}, {"progress", 1}, {"message", event1}}}}));
  // Without a token nothing is sent. A log row, an envelope, plain text, or an event line without
  // data also gives no progress, even with a numeric token.
  EXPECT_FALSE(progress_notification(nullptr, 1, event1)) << "no token, no progress";
  for (const std::string& other : {row, envelope, std::string("→ text"), std::string(R"({"event":"x"})")})
    EXPECT_FALSE(progress_notification(5, 1, other)) << other;
}

// Printed JSON with no envelope is used as the data itself, while stderr stays text. Empty output
// leaves structuredContent out and keeps only the summary.
TEST(McpResult, AnAnswerPrintedWithoutEnvelopeIsTheData) {
  json r = tool_result("quelt logs sql", {R"({"columns":["n"],"rows":[[3]]})"
                                          "\n",
                                          "• scanned 12 rows\n", 0});
  EXPECT_EQ(r["structuredContent"], json::parse(R"({"columns":["n"],"rows":[[3]]})"));
  json bare = tool_result("quelt x", {"", "", 0});
  EXPECT_FALSE(bare.contains("structuredContent"));
  EXPECT_EQ(bare["content"].size(), 1u);
}

// The error comes from an envelope on stderr when there is one. Otherwise stderr with status 2
// becomes a usage error, trimmed of its last newline, and other statuses become a failure. 130 is
// reported as signal 2 (130 − 128), while 74 stays a plain exit status.
TEST(McpResult, AFailureCarriesTheEnvelopesErrorAndTheExitStatus) {
  struct Case {
    std::string err;
    int status;
    json error;
  };
  const std::vector<Case> cases = {
      {R"({"command":"destroy","error":{"code":"auth","message":"not logged in"},"ok":false})"
       "\n",
       3, {{"code", "auth"}, {"message", "not logged in"}}},
      {R"({"command":"run","error":{"code":"deploy_failed","exitStatus":3,"message":"run x failed"},"ok":false})", 6,
       {{"code", "deploy_failed"}, {"exitStatus", 3}, {"message", "run x failed"}}},
      {"error: --limit: not a signed 64-bit integer: x\nRun with --help for more information.\n", 2,
       {{"code", "usage"}, {"message", "error: --limit: not a signed 64-bit integer: x\nRun with --help for more information."}}},
      {"", 130, {{"code", "failure"}, {"message", "quelt ended by signal 2"}}},
      {"", 74, {{"code", "failure"}, {"message", "quelt exited with status 74"}}},
  };
  for (const Case& c : cases) {
    // The exit status is always placed beside the error, and the summary names both the failure
    // message and the status.
    json r = tool_result("quelt destroy", {"", c.err, c.status});
    EXPECT_EQ(r["isError"], true);
    EXPECT_EQ(r["structuredContent"], json({{"error", c.error}, {"exitStatus", c.status}})) << c.err;
    EXPECT_THAT(r["content"][0]["text"].get<std::string>(),
                HasSubstr("quelt destroy failed: " + c.error["message"].get<std::string>()));
    EXPECT_THAT(r["content"][0]["text"].get<std::string>(),
                HasSubstr("exit status " + std::to_string(c.status)));
  }
}

}  // namespace
}  // namespace quelt::mcp

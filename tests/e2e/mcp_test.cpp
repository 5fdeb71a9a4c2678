// `quelt mcp` driven by the official MCP TypeScript SDK's client (tests/js/
// mcp_client.js, run with the machine's Node.js) against a real devplane: the tools
// of each tier, their schemas compiled by ajv, calls with progress, refusals,
// cancellation, and no secret in anything a client or its logs could see.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "harness.h"
#include "secret_scan.h"

namespace quelt::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

// The client script and the node_modules that REQUIRE_CLIENT checks are both read from the source
// tree.
const std::string kClient = source_dir() + "/tests/js/mcp_client.js";

// Searches PATH left to right, splitting on colons, and returns the first entry holding an
// executable named node, or an empty string when none does; with PATH unset it searches
// /usr/bin:/bin. Since start may equal the length, the part after the last colon is searched too,
// and an empty part yields /node.
std::string node_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Skips the test rather than failing it when node or the installed SDK package is missing. Tests
// that write JSON-RPC to quelt's standard input themselves do without it.
#define REQUIRE_CLIENT()                                                                              \
  if (node_path().empty() ||                                                                          \
      !fs::exists(source_dir() + "/tests/js/node_modules/@modelcontextprotocol/sdk")) \
  GTEST_SKIP() << "Node.js or tests/js/node_modules missing: run scripts/install-deps"

// What quelt is started with; drive copies all three into the plan, and an empty cwd means drive's
// own temp directory.
struct Server {
  std::vector<std::string> args = {"mcp"};
  std::string cwd;
  std::map<std::string, std::string> env;
};

// Runs the SDK client through `steps` against `quelt ARGS` and returns its report.
// The report holds every result and the server's standard error, and the harness
// checks it for every secret the test's fixtures issued.
json drive(const Server& server, const json& steps, bool prints_secret = false) {
  // The plan's directory doubles as quelt's working directory when none is given, so such runs see
  // no app.toml. The client gets 200 seconds, room for a deploy to reach Running; prints_secret is
  // handed to the harness by the one run whose job is to show a password.
  const std::string dir = temp_dir();
  json plan = {{"command", quelt_path()}, {"args", server.args}, {"steps", steps},
               {"cwd", server.cwd.empty() ? dir : server.cwd}, {"env", server.env}};
  write_file(dir + "/plan.json", plan.dump());
  RunOptions o;
  o.program = node_path();
  o.args = {kClient, dir + "/plan.json"};
  o.time_limit = std::chrono::seconds(200);
  o.prints_secret = prints_secret;
  RunResult r = run(o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Parsing does not throw: bad output becomes a discarded value that fails the object check, and
  // a fatal key marks a client that could not finish. On failure an empty object is returned so
  // callers can still index it.
  json report = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(report.is_object() && !report.contains("fatal")) << r.out << r.err;
  return report.is_object() ? report : json::object();
}

// Steps are small objects the client script acts on in order: list asks for the tools, call names
// a tool with its arguments and whether to ask for progress.
json list_step() { return {{"list", true}}; }
json call_step(const std::string& name, json arguments = json::object(), bool progress = false) {
  return {{"call", name}, {"arguments", std::move(arguments)}, {"progress", progress}};
}

// Collects the name of every tool in a tools/list result; a set makes the tier comparisons
// independent of order.
std::set<std::string> tool_names(const json& list) {
  std::set<std::string> names;
  for (const json& t : list["tools"]) names.insert(t["name"].get<std::string>());
  return names;
}

// Flags go after mcp so they reach the mcp command; the environment points quelt at the devplane's
// API with its key and CA certificate. Several tests then replace args to put global flags before
// mcp.
Server against(const Devplane& d, const std::string& cwd, std::vector<std::string> flags) {
  Server s;
  s.args = {"mcp"};
  s.args.insert(s.args.end(), flags.begin(), flags.end());
  s.cwd = cwd;
  s.env = {{"QUELT_API", d.api}, {"QUELT_API_TOKEN", d.key}, {"QUELT_EXTRA_CA_CERTS", d.ca_path}};
  return s;
}

// A static app, hello in project demo, whose one page is compared byte for byte once deployed.
std::string static_site_project() {
  const std::string dir = temp_dir();
  write_file(dir + "/dist/index.html", "<!doctype html><h1>hello from mcp</h1>\n");
  write_file(dir + "/app.toml", "app = \"hello\"\nproject = \"demo\"\nkind = \"static\"\n\n[static]\ndir = \"dist\"\n");
  return dir;
}

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Only tools/list is called, so no devplane is needed. The five runs are no flag, each flag alone,
// and all three; each list is stored under its flags joined with nothing between, so all three
// give --allow-writes--allow-destroy--allow-secrets.
TEST(McpServer, ReadOnlyByDefaultAndEachFlagAddsItsTools) {
  REQUIRE_CLIENT();
  std::map<std::string, json> lists;
  for (const std::vector<std::string>& flags :
       std::vector<std::vector<std::string>>{{}, {"--allow-writes"}, {"--allow-destroy"}, {"--allow-secrets"},
                                             {"--allow-writes", "--allow-destroy", "--allow-secrets"}}) {
    Server s;
    s.args.insert(s.args.end(), flags.begin(), flags.end());
    json report = drive(s, json::array({list_step()}));
    std::string key;
    for (const auto& f : flags) key += f;
    lists[key] = report["steps"][0];
    EXPECT_EQ(report["serverVersion"]["name"], "quelt");
    EXPECT_THAT(report["stderr"].get<std::string>(), HasSubstr("quelt mcp: serving "));
    // An empty schemaErrors object means the client compiled every tool's input schema without
    // error.
    EXPECT_EQ(lists[key]["schemaErrors"], json::object()) << key;
  }

  const std::set<std::string> base = tool_names(lists[""]);
  for (const char* read : {"status", "logs", "logs_sql", "releases", "events", "runs", "secrets_list", "pg_list"})
    EXPECT_TRUE(base.count(read)) << read;
  // Every tool of the default tier is marked read-only and not destructive.
  for (const json& t : lists[""]["tools"]) {
    EXPECT_EQ(t["annotations"]["readOnlyHint"], true) << t.dump();
    EXPECT_EQ(t["annotations"]["destructiveHint"], false) << t.dump();
  }
  for (const char* absent : {"deploy", "destroy", "pg_uri", "login", "completions"}) EXPECT_FALSE(base.count(absent));

  const std::set<std::string> writes = tool_names(lists["--allow-writes"]);
  for (const char* w : {"deploy", "scale", "secrets_set", "pg_failover", "run"}) EXPECT_TRUE(writes.count(w)) << w;
  // pg_create answers with the connection string, and env_pull writes secret values
  // to a file: they need --allow-secrets as well.
  for (const char* absent :
       {"destroy", "pg_destroy", "domains_remove", "secrets_unset", "pg_uri", "pg_create", "env_pull"})
    EXPECT_FALSE(writes.count(absent)) << absent;

  // The destroy tier adds exactly four tools over the base set, and each must be called with yes
  // set to the constant true.
  const std::set<std::string> destroys = tool_names(lists["--allow-destroy"]);
  std::set<std::string> added;
  for (const std::string& n : destroys)
    if (!base.count(n)) added.insert(n);
  EXPECT_EQ(added, (std::set<std::string>{"destroy", "pg_destroy", "domains_remove", "secrets_unset"}));
  for (const json& t : lists["--allow-destroy"]["tools"]) {
    if (!added.count(t["name"])) continue;
    EXPECT_EQ(t["annotations"]["destructiveHint"], true);
    EXPECT_EQ(t["inputSchema"]["properties"]["yes"]["const"], true);
    EXPECT_THAT(t["inputSchema"]["required"], testing::Contains("yes"));
  }

  // The secrets tier alone adds only pg_uri; pg_create and env_pull also need writes.
  std::set<std::string> secret_added;
  for (const std::string& n : tool_names(lists["--allow-secrets"]))
    if (!base.count(n)) secret_added.insert(n);
  EXPECT_EQ(secret_added, (std::set<std::string>{"pg_uri"}));

  const json& all = lists["--allow-writes--allow-destroy--allow-secrets"];
  // Worked through: all three flags give the base tools, plus what writes adds, plus the four
  // destroy tools, plus three secret tools: pg_uri, and pg_create and env_pull, which need writes
  // as well.
  EXPECT_EQ(tool_names(all).size(), base.size() + (writes.size() - base.size()) + added.size() + 3);
  for (const char* both : {"pg_uri", "pg_create", "env_pull"}) EXPECT_TRUE(tool_names(all).count(both)) << both;
  // Every input schema is an object that rejects properties it does not list.
  for (const json& t : all["tools"]) {
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false) << t["name"];
  }
}

// One devplane serves both drives, so the second sees the app the first deployed.
TEST(McpServer, DeployStatusAndLogsSucceedAndDestroyIsRefusedOutsideItsTier) {
  REQUIRE_CLIENT();
  auto d = Devplane::start();
  const std::string dir = static_site_project();

  json report = drive(against(*d, dir, {"--allow-writes"}),
                      json::array({call_step("deploy", {{"timeout", "90s"}}, true), call_step("status"),
                                   call_step("logs", {{"limit", 20}}), call_step("destroy", {{"yes", true}})}));
  ASSERT_EQ(report["steps"].size(), 4u) << report.dump();

  // deploy: the command's --json data, and its events as progress on the way.
  const json& deploy = report["steps"][0];
  ASSERT_TRUE(deploy.contains("result")) << deploy.dump();
  EXPECT_FALSE(deploy["result"].value("isError", false)) << deploy.dump();
  const json& data = deploy["result"]["structuredContent"];
  EXPECT_EQ(data["phase"], "Running") << deploy.dump();
  EXPECT_EQ(data["app"], "hello");
  EXPECT_EQ(data["version"], 1);
  ASSERT_FALSE(deploy["progress"].empty()) << deploy.dump();
  // Progress values must rise strictly, each message must be a JSON deploy event, and at least one
  // must report the Running phase.
  double last = 0;
  std::set<std::string> phases;
  for (const json& p : deploy["progress"]) {
    EXPECT_GT(p["progress"].get<double>(), last);
    last = p["progress"].get<double>();
    json event = json::parse(p["message"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(event.is_object()) << p.dump();
    EXPECT_EQ(event["event"], "deploy");
    if (event["data"].contains("phase")) phases.insert(event["data"]["phase"]);
  }
  EXPECT_TRUE(phases.count("Running")) << deploy["progress"].dump();
  // raw_get takes only the port from the result's url to fetch the deployed page.
  const std::string url = data["url"];
  EXPECT_EQ(raw_get(port_of(url), "/").body, "<!doctype html><h1>hello from mcp</h1>\n");

  // status and logs: what `quelt --json status` and `logs --no-follow` print as data.
  const json& status = report["steps"][1]["result"];
  EXPECT_FALSE(status.value("isError", false)) << status.dump();
  EXPECT_EQ(status["structuredContent"]["status"]["phase"], "Running");
  EXPECT_EQ(status["structuredContent"]["spec"]["name"], "hello");
  EXPECT_EQ(status["content"][0]["text"], "quelt status: ok");
  const json& logs = report["steps"][2]["result"];
  EXPECT_FALSE(logs.value("isError", false)) << logs.dump();
  EXPECT_TRUE(logs["structuredContent"]["rows"].is_number_integer()) << logs.dump();
  EXPECT_EQ(logs["structuredContent"]["partial"], false) << logs.dump();

  // destroy is not in this tier: refused, and the app runs on.
  const json& refused = report["steps"][3]["result"];
  EXPECT_EQ(refused["isError"], true) << refused.dump();
  EXPECT_EQ(refused["structuredContent"]["error"]["code"], "not_allowed");
  EXPECT_THAT(refused["content"][0]["text"].get<std::string>(), HasSubstr("--allow-destroy"));
  // The devplane still lists one app, Running, and the page still answers 200 after the refused
  // destroy.
  const json app = d->get("/v1/projects/demo/apps").json();
  ASSERT_TRUE(app.is_array() && app.size() == 1) << app.dump();
  EXPECT_EQ(app[0].value("/status/phase"_json_pointer, std::string()), "Running");
  EXPECT_EQ(raw_get(port_of(url), "/").status, 200);

  // With its tier the same call needs `yes`, then destroys.
  report = drive(against(*d, dir, {"--allow-destroy"}),
                 json::array({call_step("destroy", json::object()), call_step("status"),
                              call_step("destroy", {{"yes", true}})}));
  // Without yes the call fails as a usage error and the app stays Running, as the status step
  // between shows; with yes the result only reports that destroying began.
  const json& unconfirmed = report["steps"][0]["result"];
  EXPECT_EQ(unconfirmed["isError"], true) << unconfirmed.dump();
  EXPECT_EQ(unconfirmed["structuredContent"]["error"]["code"], "usage");
  EXPECT_EQ(report["steps"][1]["result"]["structuredContent"]["status"]["phase"], "Running");
  const json& destroyed = report["steps"][2]["result"];
  EXPECT_FALSE(destroyed.value("isError", false)) << destroyed.dump();
  EXPECT_EQ(destroyed["structuredContent"], json::parse(R"({"app":"hello","destroying":true})"));
}

TEST(McpServer, AFailingCommandIsAToolErrorWithItsCodeAndExitStatus) {
  REQUIRE_CLIENT();
  auto d = Devplane::start();
  const std::string empty = temp_dir();
  Server s = against(*d, empty, {});
  // Global flags go before mcp, so the project comes from --project; the empty directory has no
  // app.toml, so validate fails with exit status 4, as does the status of an unknown app, with
  // code not_found.
  s.args = {"--project", "demo", "mcp"};
  json report = drive(s, json::array({call_step("status", {{"app", "nothing-here"}}), call_step("validate")}));
  const json& missing = report["steps"][0]["result"];
  EXPECT_EQ(missing["isError"], true) << missing.dump();
  EXPECT_EQ(missing["structuredContent"]["exitStatus"], 4);
  EXPECT_EQ(missing["structuredContent"]["error"]["code"], "not_found");
  EXPECT_THAT(missing["structuredContent"]["error"]["message"].get<std::string>(), HasSubstr("nothing-here"));
  const json& no_manifest = report["steps"][1]["result"];
  EXPECT_EQ(no_manifest["isError"], true);
  EXPECT_EQ(no_manifest["structuredContent"]["exitStatus"], 4) << no_manifest.dump();
}

TEST(McpServer, NoSecretReachesAResultOrTheLogOutsideTheSecretsTier) {
  REQUIRE_CLIENT();
  auto d = Devplane::start();
  const std::string set_value = "s3cr3t-set-value-7f1c2a9b";
  const std::string imported_value = "s3cr3t-imported-value-0d4e8f";
  // Registering the values adds them to the harness's check of every later report and log.
  watch_secret(set_value);
  watch_secret(imported_value);

  Server s = against(*d, temp_dir(), {"--allow-writes"});
  // Args are replaced so project and app are global flags; the server has the writes tier only, so
  // pg_uri is refused below.
  s.args = {"--project", "demo", "--app", "web", "mcp", "--allow-writes"};
  json report = drive(s, json::array({call_step("secrets_set", {{"pairs", {"API_KEY=" + set_value}}, {"stage", true}}),
                                      call_step("secrets_import", {{"input", "DB_PASSWORD=" + imported_value + "\n"},
                                                                   {"stage", true}}),
                                      call_step("secrets_list"), call_step("pg_uri", {{"name", "db"}})}));
  // The harness has already checked the whole report, the server's log included.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(report["steps"][i]["result"].value("isError", false)) << report["steps"][i].dump();
  }
  // secrets_list reports the names of both staged keys, in this order.
  EXPECT_EQ(report["steps"][2]["result"]["structuredContent"]["keys"], json::parse(R"(["API_KEY","DB_PASSWORD"])"));
  EXPECT_EQ(report["steps"][3]["result"]["structuredContent"]["error"]["code"], "not_allowed");
  // The log names each call with its exit status.
  const std::string log = report["stderr"];
  EXPECT_THAT(log, HasSubstr("secrets_set: exit 0"));
  EXPECT_EQ(log.find(set_value), std::string::npos);

  // The stored secret holds the values: the calls went through.
  const json secrets = d->get("/v1/projects/demo/secrets").json();
  // Both staged keys went into one stored secret, named after the app web.
  ASSERT_TRUE(secrets.is_array() && secrets.size() == 1) << secrets.dump();
  EXPECT_EQ(secrets[0].value("/spec/name"_json_pointer, std::string()), "app-web");
}

// Two servers differing only in --allow-secrets are driven with the same pg_create step, so any
// difference comes from that flag.
TEST(McpServer, TheSecretsTierAloneHandsOutADatabasesPassword) {
  REQUIRE_CLIENT();
  auto d = Devplane::start();
  const std::string dir = temp_dir();
  Server writes = against(*d, dir, {});
  writes.args = {"--project", "demo", "mcp", "--allow-writes"};
  Server secrets = writes;
  secrets.args.push_back("--allow-secrets");
  const json create = call_step("pg_create", {{"name", "cache"}, {"offering", "valkey"}});

  // Without --allow-secrets the order is refused and nothing is ordered.
  json report = drive(writes, json::array({create, call_step("pg_list")}));
  EXPECT_EQ(report["steps"][0]["result"]["structuredContent"]["error"]["code"], "not_allowed");
  EXPECT_THAT(report["steps"][0]["result"]["content"][0]["text"].get<std::string>(), HasSubstr("--allow-secrets"));
  // pg_list shows no instances and the devplane holds none, so the refused call ordered nothing.
  EXPECT_EQ(report["steps"][1]["result"]["structuredContent"], json::parse(R"({"data":[]})"));
  EXPECT_EQ(d->get("/v1/projects/demo/service-instances").json(), json::array());

  // With it, the order answers with the connection string, as `pg create --json` does.
  // This run's job is to show the password.
  report = drive(secrets, json::array({create, call_step("pg_uri", {{"name", "cache"}})}), true);
  const json& created = report["steps"][0]["result"];
  ASSERT_FALSE(created.value("isError", false)) << created.dump();
  const std::string uri = created["structuredContent"]["uri"];
  EXPECT_EQ(report["steps"][1]["result"]["structuredContent"]["uri"], uri);
  const std::size_t colon = uri.find(':', uri.find("://") + 3), at = uri.rfind('@');
  ASSERT_TRUE(colon != std::string::npos && at != std::string::npos && at > colon + 1) << "no password in the uri";
  // From this watch on, every report is scanned for the password, and the last drive runs without
  // prints_secret.
  watch_secret(uri.substr(colon + 1, at - colon - 1));

  // From here on no output may show it: the other tools of the database do not.
  report = drive(writes, json::array({call_step("pg_list"), call_step("pg_attach", {{"name", "cache"}}),
                                      call_step("pg_uri", {{"name", "cache"}})}));
  // Listing and attaching the database succeed under writes alone, while pg_uri is still refused.
  EXPECT_FALSE(report["steps"][0]["result"].value("isError", false));
  EXPECT_EQ(report["steps"][1]["result"]["structuredContent"]["name"], "cache");
  EXPECT_EQ(report["steps"][2]["result"]["structuredContent"]["error"]["code"], "not_allowed");
}

// A listener that takes connections and never answers: every request hangs.
struct SilentServer {
  // A zeroed address leaves the port at 0, so the kernel picks a free loopback port, which
  // getsockname reads back. Nothing ever accepts, so connections wait in the backlog of 16 and
  // their requests get no reply.
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // Closing the socket when the test ends drops any connection still waiting.
  ~SilentServer() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// The status call hangs on the silent API until the client cancels it after 700 ms. That step then
// has an error and no result, the ping after it is answered, and sizes completes with the API
// silent.
TEST(McpServer, ACancelledCallIsInterruptedAndTheServerGoesOn) {
  REQUIRE_CLIENT();
  SilentServer silent;
  Server s;
  s.args = {"--project", "demo", "--app", "web", "mcp"};
  s.env = {{"QUELT_API", "http://127.0.0.1:" + std::to_string(silent.port)}, {"QUELT_API_TOKEN", "qk_test_0123456789"}};
  json cancelled = call_step("status");
  cancelled["cancelAfterMs"] = 700;
  json report = drive(s, json::array({cancelled, json{{"ping", true}}, call_step("sizes")}));
  ASSERT_EQ(report["steps"].size(), 3u) << report.dump();
  EXPECT_TRUE(report["steps"][0].contains("error")) << report["steps"][0].dump();
  EXPECT_FALSE(report["steps"][0].contains("result"));
  EXPECT_EQ(report["steps"][1]["pong"], true);
  EXPECT_FALSE(report["steps"][2]["result"].value("isError", false)) << report["steps"][2].dump();
  const std::string log = report["stderr"];
  // The log shows both the cancellation and the call being stopped.
  EXPECT_THAT(log, HasSubstr("status: cancelled by the client"));
  EXPECT_THAT(log, HasSubstr("status: stopped after"));
  EXPECT_THAT(log, HasSubstr("sizes: exit 0"));
}

// No SDK client here: two JSON-RPC lines are written straight to standard input, which then ends,
// and that end must stop the hanging status call and let quelt exit with status 0.
TEST(McpServer, ClosingTheInputEndsTheServerAndInterruptsItsCalls) {
  SilentServer silent;
  RunOptions o;
  o.args = {"--project", "demo", "--app", "web", "mcp"};
  o.env = {{"QUELT_API", "http://127.0.0.1:" + std::to_string(silent.port)}, {"QUELT_API_TOKEN", "qk_test_0123456789"}};
  o.stdin_data =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"raw","version":"0"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"status","arguments":{}}})"
      "\n";
  const auto started = std::chrono::steady_clock::now();
  RunResult r = run(o);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 0) << r.err;
  // The request to the silent server would wait 30 s; the interrupt ends it at once.
  EXPECT_LT(took, std::chrono::seconds(10));
  // Only the initialize request is answered; the interrupted status call gets no reply line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "only the initialize answer: " << r.out;
  EXPECT_THAT(r.err, HasSubstr("status: stopped after"));
}

TEST(McpServer, PrintConfigStartsTheSameServer) {
  REQUIRE_CLIENT();
  RunResult r = run_quelt({"mcp", "--print-config", "--allow-writes"});
  ASSERT_EQ(r.status, 0) << r.err;
  json config = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(config.is_object()) << r.out;
  const json& entry = config["mcpServers"]["quelt"];
  // The command is the canonical path of the quelt binary, and args repeat the mcp flags.
  EXPECT_EQ(entry["command"], fs::canonical(quelt_path()).string());
  EXPECT_EQ(entry["args"], json::parse(R"(["mcp","--allow-writes"])"));
  EXPECT_EQ(r.out.find('\t'), std::string::npos);
  // Pretty-printed with two-space indents and no tabs.
  EXPECT_NE(r.out.find("\n  \"mcpServers\""), std::string::npos) << "pretty-printed to paste";

  // With --json the config is wrapped like other commands' data, and the global --project is
  // carried into args ahead of mcp, while --json is not.
  RunResult js = run_quelt({"--json", "--project", "shop", "mcp", "--print-config"});
  ASSERT_EQ(js.status, 0) << js.err;
  json env = json::parse(js.out, nullptr, false);
  EXPECT_EQ(env["ok"], true);
  EXPECT_EQ(env["command"], "mcp");
  EXPECT_EQ(env["data"]["mcpServers"]["quelt"]["args"], json::parse(R"(["--project","shop","mcp"])"));

  Server s;
  // A server started from the printed args has the writes tier, so deploy is listed.
  s.args = entry["args"].get<std::vector<std::string>>();
  EXPECT_TRUE(tool_names(drive(s, json::array({list_step()}))["steps"][0]).count("deploy"));
}

// The notification gets no reply, the non-JSON line gets a parse error, the CRLF line is answered
// under its string id, and the last line is answered though no newline ends it: four replies in
// all.
TEST(McpServer, StandardOutputCarriesOnlyJsonRpcLines) {
  RunOptions o;
  o.args = {"mcp"};
  o.stdin_data =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"raw","version":"0"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "this is not json\n"
      R"({"jsonrpc":"2.0","id":"two","method":"tools/list"})"
      "\r\n"
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  RunResult r = run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> lines;
  std::size_t start = 0;
  // Splits the output on newlines; every piece must be a JSON-RPC 2.0 object.
  for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    json m = json::parse(r.out.substr(start, end - start), nullptr, false);
    ASSERT_TRUE(m.is_object()) << r.out;
    EXPECT_EQ(m["jsonrpc"], "2.0");
    lines.push_back(m);
  }
  // start reaches the size only when the output's last character is a newline.
  EXPECT_EQ(start, r.out.size()) << "every line ends in a newline";
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(lines[1]["error"]["code"], -32700);
  EXPECT_EQ(lines[2]["id"], "two");
  EXPECT_FALSE(lines[2]["result"]["tools"].empty());
  EXPECT_EQ(lines[3], json::parse(R"({"id":3,"jsonrpc":"2.0","result":{}})"));
  EXPECT_THAT(r.err, HasSubstr("quelt mcp: serving "));
}

TEST(McpServer, AnOversizedMessageIsRefusedAndTheNextOneAnswered) {
  RunOptions o;
  o.args = {"mcp"};
  // 40u << 20 is 41,943,040 bytes of padding, 40 MiB, inside one line.
  o.stdin_data = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(40u << 20, 'x') +
                 "\"}}\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
  RunResult r = run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  // The big message gets a parse error with a null id, since its id was never read, and the ping
  // after it is still answered.
  EXPECT_EQ(r.out, R"({"error":{"code":-32700,"message":"message too large"},"id":null,"jsonrpc":"2.0"})"
                   "\n"
                   R"({"id":2,"jsonrpc":"2.0","result":{}})"
                   "\n");
}

}  // namespace
}  // namespace quelt::test

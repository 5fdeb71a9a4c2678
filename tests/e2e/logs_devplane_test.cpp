// Logs end to end: a static site deployed to quelt-devplane, requested, and its
// request log read back through `quelt logs` — listed, searched, followed,
// counted and queried with SQL.
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "harness.h"
#include "site_fixture.h"
#include "test_names.h"

namespace quelt::test {
namespace {

// Splits text into lines and parses each one as JSON, skipping empty lines, so "a\n\nb" yields two
// documents. A last line with no newline is still parsed, and a line that is not JSON makes
// json::parse throw.
std::vector<json> ndjson(const std::string& text) {
  std::vector<json> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    // An empty line gives nl == at, so it is skipped rather than parsed.
    if (nl > at) out.push_back(json::parse(text.substr(at, nl - at)));
    // When no newline is left, nl was set to text.size(), so at moves past the end and the loop
    // stops.
    at = nl + 1;
  }
  return out;
}

// A running devplane owned by the test, the project directory the site was deployed from, and the
// port the site answers on.
struct DeployedSite {
  std::unique_ptr<Devplane> d;
  std::string dir;
  int port = 0;
};

// Starts a fresh devplane with any extra arguments and writes a two-page static site plus an
// app.toml naming app hello in project demo. It then deploys it with --json and takes the port
// from the URL in the result.
DeployedSite deploy_site(std::vector<std::string> devplane_args = {}) {
  DeployedSite s;
  s.d = Devplane::start("", 0, std::move(devplane_args));
  s.dir = temp_dir();
  write_file(s.dir + "/dist/index.html", "<h1>home</h1>\n");
  write_file(s.dir + "/dist/about.html", "<h1>about</h1>\n");
  write_file(s.dir + "/app.toml", "app = \"hello\"\nproject = \"demo\"\nkind = \"static\"\n[static]\ndir = \"dist\"\n");
  auto r = quelt_at(*s.d, s.dir, {"--json", "deploy", "--timeout", "60s"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Deploy output can hold other lines before the envelope, so the last "{\"command\"" marks where
  // the envelope starts. The port is the digits after the last colon: a URL ending in ":8123"
  // gives 8123.
  const std::string url = json::parse(r.out.substr(r.out.rfind("{\"command\""))).value("/data/url"_json_pointer, "");
  s.port = std::stoi(url.substr(url.rfind(':') + 1));
  return s;
}

// Every NDJSON row validates against the schema quelt prints, with a real
// JSON Schema 2020-12 validator in strict mode.
void expect_rows_valid(const Devplane& d, const std::string& dir, const std::string& rows) {
  // The schema comes from the same quelt and devplane as the rows, so rows and schema are checked
  // as a pair. ASSERT_EQ returns from this helper at once if the schema cannot be printed.
  auto schema = quelt_at(d, dir, {"logs", "--schema"});
  ASSERT_EQ(schema.status, 0);
  const std::string tmp = temp_dir();
  write_file(tmp + "/schema.json", schema.out);
  write_file(tmp + "/rows.ndjson", rows);
  std::string out, err;
  // The paths go in as positional arguments $1 to $3, so they are never spliced into the shell
  // text. The script must exit 0 and print " rows valid".
  const int status = sh("node \"$1\" \"$2\" \"$3\"",
                        {source_dir() + "/tests/js/validate-rows.js", tmp + "/schema.json",
                         tmp + "/rows.ndjson"},
                        &out, &err);
  EXPECT_EQ(status, 0) << out << err;
  EXPECT_THAT(out, HasSubstr(" rows valid"));
}

TEST(LogsOnDevplane, RequestsAreListedSearchedAndFollowed) {
  DeployedSite s = deploy_site();
  ASSERT_GT(s.port, 0);
  EXPECT_EQ(raw_get(s.port, "/").status, 200);
  EXPECT_EQ(raw_get(s.port, "/about.html").status, 200);
  EXPECT_EQ(raw_get(s.port, "/missing").status, 404);

  // Plain listing over the last five minutes; in --json mode this prints one row per line, then
  // the envelope.
  auto rows = quelt_at(*s.d, s.dir, {"logs", "--since", "5m", "--json"});
  ASSERT_EQ(rows.status, 0) << rows.err;
  // Everything before the last envelope is the NDJSON rows.
  const std::string row_lines = rows.out.substr(0, rows.out.rfind("{\"command\""));
  std::vector<json> got = ndjson(row_lines);
  // Exactly the three requests above; the deploy's own narration is not in this listing.
  ASSERT_EQ(got.size(), 3u) << rows.out;
  std::vector<std::string> paths;
  for (const json& r : got) paths.push_back(r["attributes"].value("path", ""));
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/about.html", "/missing"}));  // oldest first
  EXPECT_EQ(got[2]["attributes"]["status"], 404);
  EXPECT_EQ(got[2]["attributes"]["method"], "GET");
  EXPECT_TRUE(got[2]["attributes"]["bytes"].is_number_unsigned());
  EXPECT_TRUE(got[2]["attributes"]["durationMs"].is_number());
  // A 404 response is logged at warn level; the stats test below counts it as the one warn.
  EXPECT_EQ(got[2]["level"], "warn");
  EXPECT_EQ(got[0]["process"], "hello/static");
  expect_rows_valid(*s.d, s.dir, row_lines);

  // A text search for "404" must match the /missing line and no other request.
  auto missing = quelt_at(*s.d, s.dir, {"logs", "-q", "404", "--since", "5m"});
  ASSERT_EQ(missing.status, 0) << missing.err;
  EXPECT_THAT(missing.out, HasSubstr("GET /missing 404"));
  EXPECT_THAT(missing.out, Not(HasSubstr("/about.html")));

  // The reconciler narrates the deploy on the platform's own plane.
  auto platform = quelt_at(*s.d, s.dir, {"logs", "--platform", "--since", "5m", "--json"});
  ASSERT_EQ(platform.status, 0) << platform.err;
  // The same cut as for the request rows: the narration rows end where the envelope begins.
  std::vector<json> narration = ndjson(platform.out.substr(0, platform.out.rfind("{\"command\"")));
  ASSERT_FALSE(narration.empty());
  // The newest narration row is the reconciler reporting the deployed version running.
  EXPECT_EQ(narration.back()["component"], "reconciler");
  EXPECT_THAT(narration.back()["message"].get<std::string>(), HasSubstr("demo/hello v1 Running"));
  expect_rows_valid(*s.d, s.dir, platform.out.substr(0, platform.out.rfind("{\"command\"")));

  // Pages: one row at a time, each cursor continuing the same query.
  std::vector<std::string> paged;
  // Only the first page carries --since; later pages pass just the cursor, which must carry the
  // rest of the query. The loop is capped at five pages and stops when the envelope's cursor is
  // null.
  std::optional<std::string> cursor;
  for (int i = 0; i < 5; ++i) {
    std::vector<std::string> args = {"--json", "logs", "--limit", "1"};
    if (cursor) args.insert(args.end(), {"--cursor", *cursor});
    else args.insert(args.end(), {"--since", "5m"});
    auto page = quelt_at(*s.d, s.dir, args);
    ASSERT_EQ(page.status, 0) << page.err;
    std::vector<json> lines = ndjson(page.out);
    // With --limit 1 each page prints one row and then the envelope, so exactly two lines.
    ASSERT_EQ(lines.size(), 2u) << page.out;
    paged.push_back(lines[0]["attributes"].value("path", ""));
    const json data = lines[1]["data"];
    if (data["cursor"].is_null()) break;
    cursor = data["cursor"].get<std::string>();
  }
  // Paging returns newest first, the reverse of the plain listing above.
  EXPECT_EQ(paged, (std::vector<std::string>{"/missing", "/about.html", "/"}));

  // Follow: a request made after the command started is printed.
  const std::string tmp = temp_dir();
  const std::string out_file = tmp + "/follow.txt", pid_file = tmp + "/pid";
  // The shell writes its own pid to pid_file and then execs quelt. Exec keeps the pid, so the file
  // holds quelt's pid and the test can signal it. Without --since or --no-follow the command keeps
  // following.
  std::thread follower([&] {
    RunOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "echo $$ > \"$1\"; shift; exec \"$@\"", "sh", pid_file, quelt_path(), "logs", "--no-color"};
    o.cwd = s.dir;
    o.env = {{"QUELT_API", s.d->api}, {"QUELT_API_TOKEN", s.d->key}};
    o.stdout_file = out_file;
    run(o);
  });
  // Polls the output file up to 300 times, 50 ms apart, about 15 seconds in all.
  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (read_file(out_file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  EXPECT_TRUE(wait_for("GET /missing 404"));  // the tail came first
  // Made only after the follower has printed the tail, so it can reach the output only through
  // following.
  EXPECT_EQ(raw_get(s.port, "/after-start").status, 404);
  EXPECT_TRUE(wait_for("GET /after-start 404")) << read_file(out_file);
  const std::string pid = read_file(pid_file);
  // The guard skips the kill when the pid file is empty. join waits until run() sees the killed
  // process exit.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  follower.join();
  const std::string followed = read_file(out_file);
  // find equal to rfind means the line is printed once, not twice; its presence was already
  // checked by wait_for.
  EXPECT_EQ(followed.find("GET /after-start"), followed.rfind("GET /after-start")) << "printed once";
}

// Row count and schema of devplane's log store, read beside it.
std::string store_fingerprint(const Devplane& d) {
  std::string out, err;
  sh("sqlite3 -readonly \"$1\" 'SELECT count(*) FROM logs; SELECT sql FROM sqlite_master ORDER BY name;'",
     {d.state_dir + "/logs.db"}, &out, &err);
  return out + err;
}

TEST(LogsOnDevplane, StatsAndSqlOverTheWindow) {
  // Devplane gets --log-query-ms 300; the runaway recursive query at the end of this test must
  // stop with a time budget error.
  DeployedSite s = deploy_site({"--log-query-ms", "300"});
  ASSERT_GT(s.port, 0);
  // Five requests: three to /, one to /about.html and one to /missing. Their statuses are not
  // checked here.
  for (const char* path : {"/", "/", "/about.html", "/missing", "/"}) raw_get(s.port, path);

  auto rows = quelt_at(*s.d, s.dir, {"--json", "logs", "--since", "10m", "--no-follow"});
  ASSERT_EQ(rows.status, 0) << rows.err;
  // The JSON listing is the rows plus one envelope line, hence the minus one.
  const std::size_t listed = ndjson(rows.out).size() - 1;  // without the envelope
  EXPECT_EQ(listed, 5u);

  auto stats = quelt_at(*s.d, s.dir, {"logs", "--since", "10m", "stats"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_THAT(stats.out, HasSubstr("(peak "));
  EXPECT_THAT(stats.out, HasSubstr("\n" + std::to_string(listed) + " rows\n"));
  // Four 200 responses at info and the single 404 at warn.
  EXPECT_THAT(stats.out, HasSubstr("  level      info 4 · warn 1\n"));
  EXPECT_THAT(stats.err, HasSubstr("scanned "));
  auto stats_json = quelt_at(*s.d, s.dir, {"--json", "logs", "--since", "10m", "stats"});
  ASSERT_EQ(stats_json.status, 0);
  json answer = json::parse(stats_json.out);
  EXPECT_EQ(answer["total"], listed);
  // The window is cut into 60 buckets whose totals must add up to the row total.
  EXPECT_EQ(answer["buckets"].size(), 60u);
  std::uint64_t sum = 0;
  for (const json& b : answer["buckets"]) sum += b["total"].get<std::uint64_t>();
  EXPECT_EQ(sum, listed);

  // Groups rows by their path attribute. The expected counts are / 3, /about.html 1 and /missing
  // 1, so with ORDER BY n DESC the first row must be /.
  auto sql = quelt_at(*s.d, s.dir,
                      {"--json", "logs", "--since", "10m", "sql",
                       "SELECT attr(attributes,'path') route, count(*) n FROM logs GROUP BY 1 ORDER BY n DESC"});
  ASSERT_EQ(sql.status, 0) << sql.err;
  json table = json::parse(sql.out);
  EXPECT_EQ(table["columns"], json::array({"route", "n"}));
  std::map<std::string, int> counts;
  for (const json& r : table["rows"]) counts[r["route"].get<std::string>()] = r["n"].get<int>();
  EXPECT_EQ(counts, (std::map<std::string, int>{{"/", 3}, {"/about.html", 1}, {"/missing", 1}}));
  EXPECT_EQ(table["rows"][0]["route"], "/");
  EXPECT_THAT(sql.err, HasSubstr("scanned "));
  auto text = quelt_at(*s.d, s.dir, {"logs", "--since", "10m", "sql", "SELECT count(*) AS n FROM logs"});
  // Text mode prints a header, a rule line and the value, one per line.
  EXPECT_EQ(text.out, "n\n─\n5\n");

  // Hostile statements are refused and change nothing.
  const std::string before = store_fingerprint(*s.d);
  ASSERT_THAT(before, HasSubstr("CREATE TABLE logs"));
  for (const char* statement : {"DELETE FROM logs", "ATTACH DATABASE '/tmp/x.db' AS x",
                                "PRAGMA writable_schema=1", "SELECT 1; DELETE FROM logs", "SELECT load_extension('x')",
                                "DROP TABLE logs", "SELECT * FROM sqlite_master", "UPDATE logs SET message = 'x'"}) {
    auto refused = quelt_at(*s.d, s.dir, {"logs", "--since", "10m", "sql", statement});
    EXPECT_EQ(refused.status, 2) << statement << ": " << refused.out << refused.err;
    EXPECT_EQ(refused.out, "") << statement;
  }
  // The row count and schema are unchanged after every refused statement.
  EXPECT_EQ(store_fingerprint(*s.d), before);

  // A recursive CTE with no stopping condition must end with status 9 and "time budget" on stderr.
  auto runaway = quelt_at(*s.d, s.dir, {"logs", "--since", "10m", "sql",
                                        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                                        "SELECT count(*) FROM r"});
  EXPECT_EQ(runaway.status, 9) << runaway.err;
  EXPECT_THAT(runaway.err, HasSubstr("time budget"));
}

// Rows older than the retention age are gone after a restart.
TEST(LogsOnDevplane, RetentionDeletesOldRows) {
  auto d = Devplane::start();
  // Creating an app starts the reconciler, whose narration lands on the platform scope.
  auto made = d->post("/v1/projects/demo/apps", {{"spec", {{"name", "web"}, {"image", "example/web:1"}}}});
  ASSERT_EQ(made.status, 201) << made.body;
  // Every platform row from time 0, up to 1000, as a JSON array.
  auto platform_rows = [](const Devplane& dp) { return dp.get("/v1/logs?scope=platform&since=0&limit=1000").json(); };
  // The deploy's narration arrives as the reconciler moves.
  for (int i = 0; i < 100 && platform_rows(*d).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::size_t before = platform_rows(*d).size();
  EXPECT_GE(before, 2u);
  // The state directory and registry port are kept so each restart reopens the same log store.
  const std::string state = d->state_dir;
  const int registry_port = d->registry_port;
  ASSERT_EQ(d->stop(), 0);

  auto kept = Devplane::start(state, registry_port, {"--log-retention", "1h"});
  // With a retention of one hour nothing is pruned. The check is >= because the restart can add
  // rows of its own.
  EXPECT_GE(platform_rows(*kept).size(), before);
  ASSERT_EQ(kept->stop(), 0);
  // After 1.1 s of sleep, every row written before this point is older than the 1 s retention used
  // next.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Taken before the restart, so any row the new run writes has createdAt at or after this time.
  const std::int64_t restarted = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch()).count();
  auto pruned = Devplane::start(state, registry_port, {"--log-retention", "1s"});
  // Each surviving row must be at most 1 s older than the restart: with restart time T in
  // nanoseconds, the bound is T - 1'000'000'000. The earlier rows are over 1.1 s old, so none of
  // them may remain.
  for (const json& row : platform_rows(*pruned))
    EXPECT_GE(row["createdAt"].get<std::int64_t>(), restarted - 1'000'000'000) << row.dump();
}

}  // namespace
}  // namespace quelt::test

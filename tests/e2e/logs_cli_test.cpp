// `quelt logs` and its analytical verbs against a scripted control plane: the
// exact requests, what is printed where, and the exit codes.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_plane.h"
#include "harness.h"
#include "json_util.h"
#include "test_names.h"

namespace {

// Nanoseconds per second; the log API's times and the createdAt fields below are in nanoseconds.
constexpr std::int64_t kSec = 1'000'000'000;

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each run gets a new temp cwd with an app.toml naming app web in project demo. tweak runs last,
// so it can override anything set here.
RunResult logs(const FakePlane& plane, std::vector<std::string> args, std::function<void(RunOptions&)> tweak = {}) {
  RunOptions o;
  o.env = plane.env();
  o.args = std::move(args);
  o.cwd = quelt::test::temp_dir();
  quelt::test::write_file(o.cwd + "/app.toml", "app = \"web\"\nproject = \"demo\"\nimage = \"x:1\"\n");
  if (tweak) tweak(o);
  return quelt::test::run(o);
}

// The value of one query parameter as sent.
std::string param(const Recorded& r, const std::string& name) {
  // Padding with '&' makes the first and last parameters match like the rest. The value is
  // returned still encoded, and "<absent>" marks a missing name. For example, query
  // "a=1&cursor=nx%2B1" gives "nx%2B1" for cursor.
  const std::string q = "&" + r.query + "&";
  auto at = q.find("&" + name + "=");
  if (at == std::string::npos) return "<absent>";
  at += name.size() + 2;
  return q.substr(at, q.find('&', at) - at);
}

json row(const std::string& id, std::int64_t t) {
  return {{"id", id}, {"createdAt", t}, {"level", "info"}, {"message", "m " + id}, {"process", "web"}};
}

TEST(LogsCommand, SchemaNeedsNothing) {
  FakePlane plane;
  RunOptions o;
  // The bogus --since and the missing credentials must not matter when only the schema is asked
  // for.
  o.args = {"--json", "logs", "--schema", "--since", "bogus"};
  RunResult r = quelt::test::run(o);  // no credentials, no plane
  ASSERT_EQ(r.status, 0) << r.err;
  // The output is a pretty-printed schema followed by a compact envelope, split at the last
  // "{\"command\"".
  const auto split = r.out.rfind("{\"command\"");
  json schema = json::parse(r.out.substr(0, split));
  EXPECT_EQ(schema["title"], "quelt log row");
  EXPECT_EQ(r.out.substr(0, 4), "{\n  ");  // pretty-printed
  EXPECT_EQ(json::parse(r.out.substr(split)), (json{{"command", "logs"}, {"data", {{"schema", "printed"}}}, {"ok", true}}));
}

TEST(LogsCommand, DefaultQueryThenSuccessData) {
  FakePlane plane;
  // Rows come back newest first, and the Link header carries an encoded next cursor.
  plane.on("GET", "/v1/logs",
           Reply::json(json::array({row("b", 2 * kSec), row("a", 1 * kSec)}))
               .with_header("Link", "</v1/logs?cursor=nx%2B1>; rel=\"next\""));
  const std::int64_t before = now_secs();
  RunResult r = logs(plane, {"--json", "logs", "--no-follow"});
  const std::int64_t after = now_secs();
  ASSERT_EQ(r.status, 0) << r.err;
  auto sent = plane.requests("GET", "/v1/logs");
  ASSERT_EQ(sent.size(), 1u);
  const std::string since = param(sent[0], "since");
  // By default the query asks for the past hour of the app, excluding audit rows, with limit 200.
  // since is compared against the clock read before and after the run.
  EXPECT_EQ(sent[0].target, "/v1/logs?scope=app&scopeId=demo&app=web&excludeAudit=true&limit=200&since=" + since);
  EXPECT_GE(std::stoll(since), (before - 3600) * kSec);
  EXPECT_LE(std::stoll(since), (after - 3600) * kSec);

  // NDJSON rows oldest first, then the envelope.
  std::vector<std::string> lines;
  // The split assumes the output ends with a newline, which yields exactly three lines here.
  for (std::size_t at = 0; at < r.out.size();) {
    auto nl = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(json::parse(lines[0])["id"], "a");
  EXPECT_EQ(json::parse(lines[1])["id"], "b");
  // The cursor is reported decoded as "nx+1", and a next link marks the result as partial.
  EXPECT_EQ(json::parse(lines[2])["data"], (json{{"cursor", "nx+1"}, {"partial", true}, {"rows", 2}}));
  EXPECT_EQ(json::parse(r.err)["rows"], 2);

  // Text mode: the cursor reaches the person who has to pass it back.
  RunResult t = logs(plane, {"logs", "--since", "10m"});
  ASSERT_EQ(t.status, 0) << t.err;
  // Rows print oldest first; 1 s and 2 s after the epoch render as 00:00:01 and 00:00:02.
  EXPECT_EQ(t.out, "00:00:01 INFO   web            m a\n00:00:02 INFO   web            m b\n");
  EXPECT_EQ(t.err, "cursor: nx+1\n");

  // --cursor alone: no follow, the cursor sent back.
  RunResult c = logs(plane, {"logs", "--cursor", "nx+1"});
  ASSERT_EQ(c.status, 0) << c.err;
  // The cursor is sent back encoded again as nx%2B1.
  EXPECT_EQ(param(plane.requests("GET", "/v1/logs").back(), "cursor"), "nx%2B1");
}

TEST(LogsCommand, BadTimesAreUsageErrors) {
  FakePlane plane;
  // Only the --since error is reported, with exit 2, and no request is made. The later check
  // confirms that the plane saw nothing.
  RunResult r = logs(plane, {"logs", "--since", "5w", "--until", "bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: unknown duration unit 'w' (use s/m/h/d)\n");
  r = logs(plane, {"logs", "--until", "2999-01-01T00:00:00Z"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: time out of range: '2999-01-01T00:00:00Z'\n");
  EXPECT_TRUE(plane.requests().empty());
}

TEST(LogsCommand, RefusedQueriesExitByTheirCode) {
  FakePlane plane;
  // A 403 with code scan_quota maps to exit 9 and error code budget_exhausted. The HTML 503 that
  // follows maps to exit 1 with only the HTTP status line.
  plane.on("GET", "/v1/logs", Reply::json({{"detail", "scan quota used up"}, {"code", "scan_quota"}}, 403)).once();
  plane.on("GET", "/v1/logs", Reply::text(503, "<html/>", "text/html")).once();
  RunResult r = logs(plane, {"--json", "logs", "--no-follow"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(json::parse(r.err)["error"], (json{{"code", "budget_exhausted"}, {"message", "scan quota used up"}}));
  r = logs(plane, {"logs", "--no-follow"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: HTTP 503 Service Unavailable\n");
}

// Following into a pipe whose reader has gone: the next write ends the command
// with the broken-output status, so `quelt logs | head -1` returns.
TEST(LogsCommand, FollowStopsWhenNobodyReads) {
  FakePlane plane;
  // The first poll returns nothing and the second returns a row. Writing that row to the closed
  // pipe ends the command with 74 after exactly two requests.
  plane.on("GET", "/v1/logs", Reply::json(json::array())).once();
  plane.on("GET", "/v1/logs", Reply::json(json::array({row("late", now_secs() * kSec)}))).once();
  RunResult r = logs(plane, {"logs"}, [](RunOptions& o) { o.stdout_closed_pipe = true; });
  EXPECT_EQ(r.status, 74);
  EXPECT_THAT(r.err, HasSubstr("cannot write to standard output"));
  EXPECT_EQ(plane.requests().size(), 2u);
}

TEST(LogsCommand, ContextPrintsTheWindowsAndReportsThem) {
  FakePlane plane;
  // The search for "boom" returns one hit at 100 s on pod-1. Every other request gets the rows
  // around it.
  plane.on("GET", "/v1/logs", [](const Recorded& r) {
    if (param(r, "q") == "boom")
      return Reply::json(json::array({{{"id", "hit"}, {"createdAt", 100 * kSec}, {"resourceId", "pod-1"}}}));
    return Reply::json(json::array({row("before", 90 * kSec), row("after", 110 * kSec)}));
  });
  RunResult r = logs(plane, {"--json", "logs", "-q", "boom", "--context", "30s", "--since", "1h"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto sent = plane.requests("GET", "/v1/logs");
  ASSERT_EQ(sent.size(), 2u);
  // The context request switches to project scope for the hit's resource, over 100 s ± 30 s, which
  // gives since 70 s and until 130 s in nanoseconds.
  EXPECT_EQ(sent[1].target, "/v1/logs?scope=project&scopeId=demo&resource=pod-1&excludeAudit=true&limit=200&since=" +
                                std::to_string(70 * kSec) + "&until=" + std::to_string(130 * kSec));
  EXPECT_EQ(json::parse(r.out.substr(r.out.rfind("{\"command\"")))["data"], (json{{"context", "30s"}, {"rows", 2}}));
  EXPECT_EQ(json::parse(r.err)["meta"], (json{{"partial", false}}));
}

TEST(LogsAnalytics, StatsRequestAndOutput) {
  FakePlane plane;
  // Bucket totals 0, 5 and 10 draw as " ▅█" against the peak of 10. bytesScanned 2048 prints as
  // 2.0 KB.
  const json answer = {{"buckets", json::array({{{"total", 0}}, {{"total", 5}}, {{"total", 10}}})},
                       {"since", 0},
                       {"until", kSec},
                       {"total", 15},
                       {"facets", {{"level", {{"info", 15}}}}},
                       {"meta", {{"segmentsFetched", 1}, {"segmentsListed", 2}, {"bytesScanned", 2048}}}};
  plane.on("GET", "/v1/logs/stats", Reply::json(answer));
  const std::int64_t before = now_secs();
  RunResult r = logs(plane, {"logs", "--since", "2h", "--limit", "5", "stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto sent = plane.requests("GET", "/v1/logs/stats");
  ASSERT_EQ(sent.size(), 1u);
  const std::string since = param(sent[0], "since");
  // --limit 5 does not reach stats, which sends limit=60 here; --buckets below sets that
  // parameter.
  EXPECT_EQ(sent[0].target, "/v1/logs/stats?scope=app&scopeId=demo&app=web&excludeAudit=true&limit=60&since=" + since);
  EXPECT_GE(std::stoll(since), (before - 7200) * kSec);
  EXPECT_EQ(r.out,
            " ▅█\n1970-01-01T00:00:00.000Z  →  1970-01-01T00:00:01.000Z   (peak 10/bucket)\n15 rows\n"
            "  level      info 15\n");
  EXPECT_EQ(r.err, "scanned 1/2 segments (2.0 KB)\n");

  RunResult j = logs(plane, {"--json", "logs", "--since", "2h", "stats", "--buckets", "120"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(param(plane.requests("GET", "/v1/logs/stats").back(), "limit"), "120");
  // With --json, stats prints the server's answer alone, with no envelope.
  EXPECT_EQ(j.out, quelt::dump_compact(answer) + "\n");  // the answer alone, no envelope
  EXPECT_EQ(j.err, "scanned 1/2 segments (2.0 KB)\n");
}

TEST(LogsAnalytics, SqlRequestAndOutput) {
  FakePlane plane;
  const json answer = {{"columns", json::array({"route", "n"})},
                       {"rows", json::array({{{"route", "/"}, {"n", 3}}, {{"route", nullptr}, {"n", 1}}})}};
  plane.on("POST", "/v1/logs/query", Reply::json(answer));
  RunResult r = logs(plane, {"logs", "--level", "error", "-q", "x", "--since", "1h", "--until", "10m", "sql",
                             "SELECT attr(attributes,'path') route, count(*) n FROM logs GROUP BY 1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto sent = plane.requests("POST", "/v1/logs/query");
  ASSERT_EQ(sent.size(), 1u);
  json body = sent[0].json();
  EXPECT_EQ(body["sql"], "SELECT attr(attributes,'path') route, count(*) n FROM logs GROUP BY 1");
  // --since 1h and --until 10m give a window of 60 − 10 = 50 minutes.
  EXPECT_EQ(body["until"].get<std::int64_t>() - body["since"].get<std::int64_t>(), 50 * 60 * kSec);
  body.erase("since");
  body.erase("until");
  // The body holds only app, scopeId, sql, since and until; --level and -q are not sent to the
  // query endpoint.
  EXPECT_EQ(body, (json{{"app", "web"}, {"scopeId", "demo"}, {"sql", body["sql"]}}));
  // A null cell prints as "—".
  EXPECT_EQ(r.out, "route  n\n─────  ─\n/      3\n—      1\n");
  EXPECT_EQ(r.err, "");  // no meta, no cost line
}

TEST(LogsAnalytics, RefusalsExitByTheirCode) {
  FakePlane plane;
  // Every reply is used once, so the cases must run in the order the replies are registered. The
  // last, non-JSON reply is consumed by the final check.
  plane.on("GET", "/v1/logs/stats", Reply::json({{"detail", "too much"}}, 429)).once();
  plane.on("POST", "/v1/logs/query", Reply::json({{"detail", "stopped"}, {"code", "query_budget_exhausted"}}, 429)).once();
  plane.on("POST", "/v1/logs/query", Reply::json({{"detail", "over"}, {"code", "quota"}}, 403)).once();
  plane.on("POST", "/v1/logs/query", Reply::json({{"detail", "near \"DELET\": syntax error"}}, 400)).once();
  plane.on("POST", "/v1/logs/query", Reply::text(200, "not json")).once();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"logs", "stats"}, 9, "error: too much\n"},
      {{"logs", "sql", "WITH RECURSIVE …"}, 9, "error: stopped\n"},
      {{"logs", "sql", "SELECT 1"}, 9, "error: over\n"},
      {{"logs", "sql", "DELET"}, 2, "error: near \"DELET\": syntax error\n"},
  };
  for (const Case& c : cases) {
    RunResult r = logs(plane, c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  RunResult broken = logs(plane, {"logs", "sql", "SELECT 1"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, HasSubstr("bad response: "));
  plane.expect_no_surprises();
}

}  // namespace

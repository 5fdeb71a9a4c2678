// The level of a process's line comes from the line's structure (a JSON member, a
// leading token) or its stream, never from a word in the middle of it; and the rows
// of containers and sites name their app in their process.
#include "logs/line_level.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "logs/log_writers.h"

namespace devplane {
namespace {

// One input line, whether it came from stderr, and the level name line_level must return.
struct Case {
  std::string line;
  bool on_stderr;
  std::string level;
};

TEST(LineLevel, ReadsStructureNotWords) {
  // Results use short lowercase names: WARNING gives warn, CRITICAL, FATAL and panic give fatal,
  // and numeric 50 and 30 give error and info. A timestamp before the token is skipped.
  // Unterminated JSON falls back to info. A word anywhere else leaves info. On stderr, only lines
  // that start the way an error or exception starts give error; merely being on stderr does not.
  const std::vector<Case> cases = {
      // A JSON object's member.
      {R"({"level":"warn","msg":"slow"})", false, "warn"},
      {R"({"severity":"ERROR","message":"boom"})", false, "error"},
      {R"({"level":"WARNING"})", true, "warn"},
      {R"({"level":50,"msg":"failed"})", false, "error"},
      {R"({"level":30,"msg":"error in the message is not the level"})", true, "info"},
      {R"({"msg":"no level here","debug":true})", false, "info"},
      {R"({"msg":"no level, on stderr"})", true, "info"},
      {R"(  {"level":"debug"}  )", false, "debug"},
      {R"({"level":"debug")", false, "info"},  // not JSON, and no leading token
      // Leading tokens in their forms.
      {"ERROR: disk full", false, "error"},
      {"ERROR disk full", false, "error"},
      {"error: disk full", false, "error"},
      {"Warning: deprecated flag", false, "warn"},
      {"[warn] slow request", false, "warn"},
      {"[WARN]: slow request", false, "warn"},
      {"<info> ready", true, "info"},
      {"(debug) cache miss", false, "debug"},
      {"WARN[0042] retrying", false, "warn"},
      {"level=debug msg=hi", false, "debug"},
      {"lvl=error msg=hi", false, "error"},
      {"severity=\"warn\" msg=hi", false, "warn"},
      {"time=2024-05-01T12:00:00Z level=info msg=\"an error word\"", true, "info"},
      {"2024-05-01T12:00:00Z FATAL out of memory", false, "fatal"},
      {"2024-05-01 12:00:00,123 WARNING retrying", false, "warn"},
      {"[2024-05-01 12:00:00] ERROR lost the connection", false, "error"},
      {"panic: nil map", false, "fatal"},
      {"CRITICAL: the disk is gone", false, "fatal"},
      {"TRACE entering", false, "trace"},
      // Words elsewhere are words.
      {"API_KEY=abc123 DEBUG=1", false, "info"},
      {"API_KEY=abc123 DEBUG=1", true, "info"},
      {"a b c d error later", false, "info"},
      {"request failed with ERROR 500", false, "info"},
      {"Error handling is on", false, "info"},
      {"GET /index.html 200", false, "info"},
      {"listening on 127.0.0.1:8080", false, "info"},
      {"", false, "info"},
      {"", true, "info"},
      // stderr: "error" only for a line that starts like one.
      {"listening on :8080", true, "info"},
      {"error opening /data", true, "error"},
      {"error opening /data", false, "info"},
      {"Traceback (most recent call last):", true, "error"},
      {"Traceback (most recent call last):", false, "info"},
      {"TypeError: x is undefined", true, "error"},
      {"java.lang.IllegalStateException: closed", true, "error"},
      {"Exception in thread \"main\"", true, "error"},
      {"Uncaught ReferenceError: y", true, "error"},
      {"ErrorPage served", true, "info"},
      {"a warning about nothing", true, "info"},
  };
  // The failure message names the stream and the line, since identical lines appear once for each
  // stream.
  for (const Case& c : cases)
    EXPECT_EQ(line_level(c.line, c.on_stderr), c.level) << (c.on_stderr ? "stderr: " : "stdout: ") << c.line;
}

TEST(LogRowProcess, NamesTheAppOfEveryReplicaAndSite) {
  runtime::OutputLine line;
  line.app_id = "app-1";
  line.instance = "shop-v3-2";
  line.stream = runtime::Stream::Stderr;
  line.text = "API_KEY=abc DEBUG=1";
  // Instance "shop-v3-2" of app shop becomes process "shop/web" with replica number 2. The stderr
  // line has no leading level token, so it stays info.
  LogRecord replica = output_record("demo", "shop", line);
  EXPECT_EQ(replica.process, "shop/web");
  EXPECT_EQ(replica.instance, 2);
  EXPECT_EQ(replica.stream, "stderr");
  EXPECT_EQ(replica.level, "info");

  line.instance = "shop-run-4";
  line.stream = runtime::Stream::Stdout;
  line.text = "ERROR: migration failed";
  LogRecord run = output_record("demo", "shop", line);
  // An instance name without the version-replica shape, like "shop-run-4", is kept whole as the
  // process and has no replica number.
  EXPECT_EQ(run.process, "shop-run-4");
  EXPECT_FALSE(run.instance.has_value());
  EXPECT_EQ(run.stream, "stdout");
  // The leading "ERROR:" makes this stdout line error.
  EXPECT_EQ(run.level, "error");

  // An app named like another's replica prefix is still told apart.
  line.instance = "shop-v2-1";
  // For app "shop-v2", instance "shop-v2-1" does not parse as a replica of that app, so the whole
  // name becomes the process.
  EXPECT_EQ(output_record("demo", "shop-v2", line).process, "shop-v2-1");

  SiteRequest request;
  request.method = "GET";
  request.path = "/";
  request.status = 200;
  LogRecord site = request_record("app-2", "demo", "docs", request);
  // A site request becomes process "docs/static" on stdout, with no replica number.
  EXPECT_EQ(site.process, "docs/static");
  EXPECT_FALSE(site.instance.has_value());
  EXPECT_EQ(site.stream, "stdout");
}

// `--process web` still finds every replica of the app; a full name finds one.
TEST(LogRowProcess, AFilterNamesAProcessInFullOrByWhatFollowsItsApp) {
  LogStore logs;
  ASSERT_TRUE(logs.open(quelt::test::temp_dir() + "/logs.db"));
  struct Row {
    const char* process;
    std::optional<std::int64_t> instance;
    const char* message;
  };
  // shop/webhook shares a prefix with shop/web, so the filter results below show whether matching
  // is exact or by prefix.
  for (const Row& row : {Row{"shop/web", 1, "web 1"}, Row{"shop/web", 2, "web 2"}, Row{"shop/static", {}, "static"},
                         Row{"shop-run-1", {}, "run"}, Row{"shop/webhook", 1, "webhook 1"}}) {
    LogRecord r;
    r.project = "demo";
    r.app = "shop";
    r.process = row.process;
    r.instance = row.instance;
    r.message = row.message;
    logs.append(r);
  }
  LogScope scope;
  scope.kind = LogScope::Kind::App;
  scope.project = "demo";
  scope.app = "shop";
  // Queries up to 100 rows for the shop app and sorts the messages, so only membership is
  // compared, not order.
  auto found = [&](const std::string& process) {
    LogFilter f;
    f.process = process;
    std::vector<std::string> out;
    for (const auto& row : logs.query(scope, f, std::nullopt, 100).rows) out.push_back(row["message"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  // "web" matches the part after the app name exactly: both shop/web replicas, but not
  // shop/webhook.
  EXPECT_EQ(found("web"), (V{"web 1", "web 2"}));
  EXPECT_EQ(found("shop/web"), (V{"web 1", "web 2"}));
  EXPECT_EQ(found("static"), (V{"static"}));
  EXPECT_EQ(found("shop-run-1"), (V{"run"}));
  // "web.1", the bare app name and "%" each match nothing, so "%" is not treated as a wildcard.
  EXPECT_EQ(found("web.1"), V{});
  EXPECT_EQ(found("shop"), V{});
  EXPECT_EQ(found("%"), V{});
}

}  // namespace
}  // namespace devplane

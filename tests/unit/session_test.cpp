// Handlers run in-process through the session's doors: a clock that only counts
// (so waits of minutes take no time), captured standard streams, and an HTTP
// client handed in by the test, against a fake control plane.
#include "session.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_tree.h"
#include "fake_plane.h"
#include "harness.h"
#include "identity.h"
#include "test_names.h"

namespace {

// Time passes only when the code under test sleeps.
class CountingClock final : public quelt::Clock {
 public:
  std::vector<std::chrono::milliseconds> sleeps;

  std::int64_t now_secs() const override { return 1'714'550'400 + elapsed_secs(); }
  Steady::time_point now() const override { return start_ + elapsed_; }
  void sleep(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    elapsed_ += d;
  }

 private:
  std::int64_t elapsed_secs() const { return std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count(); }
  Steady::time_point start_ = Steady::now();
  std::chrono::milliseconds elapsed_{0};
};

// One command line run in-process with the doors above; the working directory is
// a fresh one for the run.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    for (const auto& [name, value] : plane_.env()) iso_.env().set(name, value);
    dir_ = quelt::test::temp_dir();
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~SessionTest() override { std::filesystem::current_path(old_); }

  quelt::MaybeError run(std::vector<std::string> words) {
    words.insert(words.begin(), "quelt");
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    quelt::CommandTree tree;
    quelt::CommandTree::Outcome parsed = tree.parse(static_cast<int>(argv.size()), argv.data());
    if (!parsed.invocation) return quelt::make_error(Code::Usage, "did not parse");
    const quelt::Invocation& invocation = *parsed.invocation;
    quelt::Output out(std::string(invocation.command->family()), invocation.globals.json, streams_);
    quelt::Session::Doors doors;
    doors.clock = &clock_;
    doors.http = [this]() -> quelt::Expected<quelt::http::Client*, std::string> {
      ++client_uses_;
      if (!client_) {
        auto made = quelt::http::make_client();
        if (!made) return quelt::fail(made.error());
        client_ = std::move(*made);
      }
      return client_.get();
    };
    quelt::Session session(invocation.globals, out, std::move(doors));
    return invocation.run(session);
  }

  void write_manifest(const std::string& text) { std::ofstream(dir_ + "/app.toml") << text; }

  quelt::test::IsolatedEnv iso_;
  FakePlane plane_;
  CountingClock clock_;
  quelt::CapturedStreams streams_;
  int client_uses_ = 0;
  std::unique_ptr<quelt::http::Client> client_;
  std::string dir_;
  std::filesystem::path old_;
};

const json kAppList = json::parse(R"([{"metadata":{"id":"a1"},"spec":{"name":"web"}}])");

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace

// --timeout 5s at a 2 s pace: asks at 0, 2, 4 and 6 s, then gives up with 7.
TEST_F(SessionTest, DeployWaitKeepsItsPaceAndDeadline) {
  write_manifest("app = \"web\"\nproject = \"demo\"\n[deploy]\nimage = \"img:1\"\n[http]\nport = 8080\n");
  plane_.on("POST", "/v1/projects/demo/apps",
            Reply::json(json::parse(R"({"metadata":{"id":"a1"},"status":{"currentVersion":3}})"), 201));
  plane_.on("GET", "/v1/projects/demo/apps/a1", Reply::json(json::parse(R"({"status":{"phase":"Pending"}})")));

  quelt::MaybeError err = run({"--json", "deploy", "--timeout", "5s"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, Code::Timeout);
  EXPECT_EQ(err->message, "app did not converge (last phase: Pending)");
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{2s, 2s, 2s}));
  EXPECT_EQ(plane_.requests("GET", "/v1/projects/demo/apps/a1").size(), 4u);
  // One event for the order, one for the first state; an unchanged state prints nothing.
  std::vector<std::string> events = lines_of(streams_.out);
  ASSERT_EQ(events.size(), 2u) << streams_.out;
  EXPECT_EQ(json::parse(events[0])["data"]["phase"], "deploying");
  EXPECT_EQ(json::parse(events[1])["data"]["phase"], "Pending");
  EXPECT_EQ(streams_.err, "");  // the entry point prints the error, not the handler
  EXPECT_GT(client_uses_, 0);   // every request went through the client the test handed in
  plane_.expect_no_surprises();
}

// The database wait: every 2 s for 180 s, then deploy_failed with the last phase.
TEST_F(SessionTest, DatabaseWaitKeepsItsPaceAndDeadline) {
  plane_.on("GET", "/v1/projects/demo/service-catalog",
            Reply::json(json::parse(R"([{"metadata":{"id":"o1"},"spec":{"name":"postgres"}}])")));
  plane_.on("GET", "/v1/projects/demo/service-instances", Reply::json(json::array())).once();
  plane_.on("POST", "/v1/projects/demo/service-instances", Reply::json(json{{"metadata", {{"id", "i1"}}}}, 201));
  plane_.on("GET", "/v1/projects/demo/networks",
            Reply::json(json::parse(R"([{"metadata":{"id":"n1"},"spec":{"default":true}}])")));
  plane_.on("GET", "/v1/projects/demo/service-instances/i1/endpoints", Reply::json(json::array()));
  plane_.on("POST", "/v1/projects/demo/service-instances/i1/endpoints", Reply::json(json::object(), 201));
  plane_.on("GET", "/v1/projects/demo/service-instances/i1",
            Reply::json(json::parse(R"({"status":{"phase":"Provisioning"}})")));

  quelt::MaybeError err = run({"--project", "demo", "pg", "create", "db1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, Code::DeployFailed);
  EXPECT_EQ(err->message, "timed out waiting for db1 (phase Provisioning)");
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::milliseconds>(90, 2s));
  EXPECT_EQ(plane_.requests("GET", "/v1/projects/demo/service-instances/i1").size(), 91u);
  EXPECT_THAT(streams_.out, HasSubstr("✓ Ordered db1 (postgres/dev).\n"));
  plane_.expect_no_surprises();
}

// A followed timeline prints each event once and asks every 2 s until a poll fails.
TEST_F(SessionTest, EventsFollowPollsUntilAnError) {
  plane_.on("GET", "/v1/projects/demo/apps", Reply::json(kAppList));
  int polls = 0;
  plane_.on("GET", "/v1/projects/demo/apps/a1/events", [&polls](const quelt::test::Recorded&) {
    ++polls;
    if (polls == 3) return Reply::json(json{{"detail", "gone"}}, 500);
    json events = json::array({{{"at", 1}, {"kind", "Created"}, {"message", "made"}}});
    if (polls == 2) events.push_back({{"at", 2}, {"kind", "Ready"}, {"message", "up"}});
    return Reply::json(events);
  });

  quelt::MaybeError err = run({"--project", "demo", "-a", "web", "events", "-f"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, Code::Failure);
  EXPECT_EQ(err->message, "gone");
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{2s, 2s}));
  EXPECT_EQ(streams_.out, "Created  made\nReady  up\n");
  plane_.expect_no_surprises();
}

// The destroy question goes through the output's streams: a "no" asks nothing of
// the platform.
TEST_F(SessionTest, DestroyAsksThroughTheOutput) {
  streams_.input = "n\n";
  quelt::MaybeError err = run({"--project", "demo", "-a", "web", "destroy"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, Code::Usage);
  EXPECT_EQ(err->message, "aborted");
  EXPECT_THAT(streams_.out, HasSubstr("Destroy app 'web'? "));
  EXPECT_TRUE(plane_.requests().empty());
  EXPECT_EQ(client_uses_, 0);
}

namespace {

// The query parameters of a request, as sent (none of these values needs decoding).
std::map<std::string, std::string> params_of(const quelt::test::Recorded& r) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= r.query.size()) {
    std::size_t end = r.query.find('&', at);
    if (end == std::string::npos) end = r.query.size();
    const std::string pair = r.query.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (!pair.empty()) out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

json output_row(const std::string& id, std::int64_t at, const std::string& message) {
  return {{"id", id}, {"createdAt", at}, {"message", message}, {"process", "web-run-1"}, {"source", "container"}};
}

constexpr std::int64_t kCreatedNs = 1'714'550'400'000'000'000;  // 2024-05-01T08:00:00Z

}  // namespace

// `run --wait` reads the run's record, then the rows of its output (the process
// named after it, from the instant the run was recorded on), every 2 s; each row
// prints once, as its bare message, until the run succeeds.
TEST_F(SessionTest, RunWaitPrintsTheRunsOutputOnceEachThenItsOutcome) {
  plane_.on("GET", "/v1/projects/demo/apps", Reply::json(kAppList));
  plane_.on("POST", "/v1/projects/demo/apps/a1/runs",
            Reply::json({{"name", "web-run-1"}, {"status", "Pending"}, {"createdAt", "2024-05-01T08:00:00Z"}}, 201));
  int states = 0;
  plane_.on("GET", "/v1/projects/demo/apps/a1/runs", [&states](const quelt::test::Recorded&) {
    ++states;
    // Someone else's newer run comes first; only web-run-1 counts.
    json other = {{"name", "web-run-2"}, {"status", "Failed"}, {"exitCode", 1}};
    json mine = {{"name", "web-run-1"}, {"status", states == 1 ? "Running" : "Succeeded"}};
    if (states > 1) mine["exitCode"] = 0;
    return Reply::json(json::array({other, mine}));
  });
  int pages = 0;
  plane_.on("GET", "/v1/logs", [&pages](const quelt::test::Recorded&) {
    ++pages;
    if (pages == 1)
      return Reply::json(json::array({output_row("2", kCreatedNs + 2, "step 2"),
                                      output_row("1", kCreatedNs + 1, "migrating\x1b[31m")}));
    return Reply::json(
        json::array({output_row("3", kCreatedNs + 3, "migrated"), output_row("2", kCreatedNs + 2, "step 2")}));
  });

  quelt::MaybeError err = run({"--project", "demo", "-a", "web", "run", "--wait", "--", "bin/migrate"});
  EXPECT_FALSE(err) << err->message;
  EXPECT_EQ(streams_.out,
            "✓ Started run web-run-1 for web.\n"
            "migrating\\x1b[31m\n"
            "step 2\n"
            "migrated\n"
            "✓ Run web-run-1 succeeded.\n");
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{2s}));
  auto asked = plane_.requests("GET", "/v1/logs");
  ASSERT_EQ(asked.size(), 2u);
  std::map<std::string, std::string> first = params_of(asked[0]);
  EXPECT_EQ(first["scope"], "app");
  EXPECT_EQ(first["scopeId"], "demo");
  EXPECT_EQ(first["app"], "web");
  EXPECT_EQ(first["process"], "web-run-1");
  EXPECT_EQ(first["since"], std::to_string(kCreatedNs));
  EXPECT_EQ(params_of(asked[1])["since"], std::to_string(kCreatedNs + 2)) << "from the newest row seen on";
  plane_.expect_no_surprises();
}

// How a followed run ends when it does not succeed; in JSON mode its output rows
// are the NDJSON rows of `logs --json`, and the error is left to the entry point.
TEST_F(SessionTest, RunWaitEndsWithTheRunsFailureOrTheDeadline) {
  struct Case {
    const char* name;
    json last;  // the run's record once it has run a while
    std::vector<std::string> flags;
    Code code;
    std::string message;
    std::map<std::string, std::int64_t> facts;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const Case cases[] = {
      {"exit status", {{"status", "Failed"}, {"exitCode", 3}}, {}, Code::DeployFailed,
       "run web-run-1 failed with exit status 3", {{"exitStatus", 3}}, {}},
      {"never ran", {{"status", "Failed"}, {"message", "images must be pushed to this platform's registry"}}, {},
       Code::DeployFailed, "run web-run-1 failed: images must be pushed to this platform's registry", {}, {}},
      {"deadline", {{"status", "Running"}}, {"--timeout", "5s"}, Code::Timeout,
       "run web-run-1 did not finish (last status: Running)", {}, {2s, 2s, 2s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlane plane;
    for (const auto& [name, value] : plane.env()) iso_.env().set(name, value);
    streams_.out.clear();
    streams_.err.clear();
    clock_.sleeps.clear();
    plane.on("GET", "/v1/projects/demo/apps", Reply::json(kAppList));
    // No createdAt: the rows of the last hour.
    plane.on("POST", "/v1/projects/demo/apps/a1/runs",
             Reply::json({{"name", "web-run-1"}, {"status", "Pending"}}, 201));
    json last = c.last;
    last["name"] = "web-run-1";
    plane.on("GET", "/v1/projects/demo/apps/a1/runs", Reply::json(json::array({last})));
    plane.on("GET", "/v1/logs", Reply::json(json::array({output_row("1", kCreatedNs, "migrated")})));

    std::vector<std::string> words = {"--json", "--project", "demo", "-a", "web", "run", "--wait"};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    words.insert(words.end(), {"--", "sh", "-c", "echo migrated; exit 3"});
    quelt::MaybeError err = run(words);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, c.code);
    EXPECT_EQ(err->message, c.message);
    EXPECT_EQ(err->facts, c.facts);
    EXPECT_EQ(clock_.sleeps, c.sleeps);

    std::vector<std::string> lines = lines_of(streams_.out);
    ASSERT_EQ(lines.size(), 1u) << "the row once, and no envelope: " << streams_.out;
    json row = json::parse(lines[0]);
    EXPECT_EQ(row["message"], "migrated");
    EXPECT_EQ(row["process"], "web-run-1");
    EXPECT_EQ(row["time"], "2024-05-01T08:00:00.000Z");
    EXPECT_EQ(row.size(), 18u) << "the published row, every key present";
    EXPECT_EQ(streams_.err, "");
    auto asked = plane.requests("GET", "/v1/logs");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(params_of(asked[0])["since"], std::to_string((1'714'550'400 - 3600) * 1'000'000'000LL));
    plane.expect_no_surprises();
  }
}

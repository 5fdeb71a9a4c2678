// Handlers run in-process through the session's doors: a clock that only counts
// (so waits of minutes take no time), captured standard streams, and an HTTP
// client handed in by the test, against a fake control plane.
#include "session.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_tree.h"
#include "fake_plane.h"
#include "harness.h"
#include "identity.h"

using quelt::Code;
using quelt::json;
using quelt::test::FakePlane;
using quelt::test::Reply;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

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

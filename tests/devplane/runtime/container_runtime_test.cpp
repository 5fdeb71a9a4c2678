// The container runtime on a busybox root: replicas behind the front port, a new
// version taking over, failures while starting, crash loops, scaling, removal and
// one-off runs.
#include "runtime/container_runtime.h"

#include <atomic>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "harness.h"
#include "runtime_support.h"

namespace devplane::runtime {
namespace {

namespace fs = std::filesystem;
using quelt::test::raw_get;
using test::busybox_root;
using test::eventually;

// Serves its own replica name (its host name) at / on $PORT.
const std::vector<std::string> kServeName = {
    "sh", "-c", "mkdir -p /tmp/w && hostname > /tmp/w/index.html && exec httpd -f -v -p 127.0.0.1:$PORT -h /tmp/w"};

// Runs a ContainerRuntime directly, with short timings, and records what its output and release
// callbacks receive under mu_.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (busybox_root().empty() || find_executable("bwrap").empty()) GTEST_SKIP() << "needs busybox-static and bubblewrap";
    // A present but unusable bubblewrap gives a reason, and the test is skipped with it.
    if (std::string why = probe_bubblewrap("bwrap"); !why.empty()) GTEST_SKIP() << why;
    work_ = quelt::test::temp_dir() + "/work";
    fs::create_directories(work_);
    RuntimeSettings s;
    s.bwrap = find_executable("bwrap");
    s.work_dir = work_;
    s.stop_grace_ms = 2000;
    s.restarts.first = std::chrono::milliseconds(50);
    // A replica that exits within this window of starting counts toward a crash loop, as in
    // "within 3 s of starting" below.
    s.restarts.quick = std::chrono::milliseconds(3000);
    s.start_timeout_ms = 1500;
    s.probe_interval_ms = 30;
    runtime_ = std::make_unique<ContainerRuntime>(
        s,
        [this](std::vector<OutputLine>&& lines) {
          // A line that reaches the sink after its run was seen ended could be
          // missed by whoever read the run's output once it ended.
          std::vector<std::string> late;
          for (const auto& l : lines) {
            // observe_run is called before mu_ is taken. A line whose run already shows Succeeded
            // or Failed is recorded as late. RunsReportTheirExitAndOutput expects no such lines.
            auto seen = runtime_->observe_run(l.instance);
            if (seen && (seen->status == "Succeeded" || seen->status == "Failed"))
              late.push_back(l.instance + " " + l.text);
          }
          std::lock_guard lock(mu_);
          for (auto& l : lines) output_.push_back(std::move(l));
          for (auto& l : late) late_.push_back(std::move(l));
        },
        [this](const std::string& digest) {
          std::lock_guard lock(mu_);
          released_.push_back(digest);
        });
    runtime_->start();
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  AppVersion version(std::int64_t v, std::vector<std::string> cmd, int replicas = 1) {
    AppVersion a;
    a.app_id = "app-1";
    a.app_name = "web";
    a.version = v;
    // The digest is "sha256:" plus 63 zeros plus the version number. Version 1 gives 64 hex
    // digits; version 10 or more would give 65.
    a.image.digest = "sha256:" + std::string(63, '0') + std::to_string(v);
    a.image.root = busybox_root();
    a.image.config.cmd = std::move(cmd);
    a.image.config.env = {"PATH=/bin"};
    a.replicas = replicas;
    return a;
  }
  // Returns the last observation even when the wait times out, so the failing assertion can print
  // its phase and message.
  AppObservation wait_for(const std::function<bool(const AppObservation&)>& done, int seconds = 10) {
    AppObservation last;
    eventually(
        [&] {
          auto o = runtime_->observe("app-1");
          if (o) last = *o;
          return o && done(*o);
        },
        seconds);
    return last;
  }
  static bool running(const AppObservation& o, std::int64_t v) { return o.phase == "Running" && o.version == v; }
  std::vector<std::string> lines_of(const std::string& instance) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : output_)
      if (l.instance == instance) out.push_back(l.text);
    return out;
  }
  std::vector<std::string> late_lines() {
    std::lock_guard lock(mu_);
    return late_;
  }
  std::size_t released() {
    std::lock_guard lock(mu_);
    return released_.size();
  }

  std::string work_;
  std::unique_ptr<ContainerRuntime> runtime_;
  std::mutex mu_;
  std::vector<OutputLine> output_;
  std::vector<std::string> late_;  // "{run} {line}" of output stored after its run ended
  std::vector<std::string> released_;
};

TEST_F(RuntimeTest, ReplicasServeInTurnsBehindOnePortAndScaleDown) {
  runtime_->deploy(version(1, kServeName, 2), 0);
  auto o = wait_for([](const auto& o) { return running(o, 1); });
  ASSERT_EQ(o.phase, "Running") << o.message;
  EXPECT_EQ(o.ready, 2);
  ASSERT_GT(o.port, 0);
  std::set<std::string> answered;
  for (int i = 0; i < 4; ++i) {
    auto r = raw_get(o.port, "/");
    EXPECT_EQ(r.status, 200);
    answered.insert(r.body);
  }
  // Four requests through one port must reach both replicas, whose pages carry their own host
  // names.
  EXPECT_EQ(answered, (std::set<std::string>{"web-v1-1\n", "web-v1-2\n"}));
  EXPECT_TRUE(eventually([&] { return !lines_of("web-v1-2").empty(); })) << "httpd -v logs each request";

  runtime_->scale("app-1", 1);
  o = wait_for([](const auto& o) { return o.desired == 1 && o.ready == 1; });
  EXPECT_EQ(o.phase, "Running");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(raw_get(o.port, "/").body, "web-v1-1\n");
  // Each replica works under work_/app-1/<its name>, and that directory goes when the replica
  // stops.
  EXPECT_TRUE(eventually([&] { return !fs::exists(work_ + "/app-1/web-v1-2"); })) << "a stopped replica's root goes";

  runtime_->remove("app-1");
  runtime_->sync();
  EXPECT_FALSE(runtime_->observe("app-1"));
  EXPECT_EQ(raw_get(o.port, "/").status, 0) << "the front port is closed";
  // Removal releases the app's one image and deletes the last replica's directory.
  EXPECT_TRUE(eventually([&] { return released() == 1 && !fs::exists(work_ + "/app-1/web-v1-1"); }));
}

TEST_F(RuntimeTest, ANewVersionTakesOverWithoutAGapAndAFailedOneLeavesTheOldServing) {
  runtime_->deploy(version(1, kServeName), 0);
  auto o = wait_for([](const auto& o) { return running(o, 1); });
  ASSERT_EQ(o.phase, "Running") << o.message;
  const int port = o.port;

  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, answers{0};
  // Requests keep going throughout the switch to version 2. Any request that does not get a 200
  // counts as a failure.
  std::thread client([&] {
    while (!done) {
      auto r = raw_get(port, "/");
      (r.status == 200 ? answers : failures)++;
    }
  });
  runtime_->deploy(version(2, kServeName), 0);
  o = wait_for([](const auto& o) { return running(o, 2); });
  EXPECT_TRUE(eventually([&] { return raw_get(port, "/").body == "web-v2-1\n"; }));
  done = true;
  client.join();
  EXPECT_EQ(o.port, port) << "the URL stays";
  EXPECT_EQ(failures, 0) << "every request during the switch was answered";
  EXPECT_GT(answers, 0);
  EXPECT_TRUE(eventually([&] { return released() == 1; })) << "the old image is let go";

  // Version 3 cannot start. It must fail on its own while version 2 keeps its port and goes on
  // answering.
  runtime_->deploy(version(3, {"/nope"}), 0);
  o = wait_for([](const auto& o) { return o.version == 3 && o.phase == "Failed"; });
  ASSERT_EQ(o.phase, "Failed");
  EXPECT_NE(o.message.find("replica web-v3-1 exited with status"), std::string::npos) << o.message;
  EXPECT_NE(o.message.find("during start: "), std::string::npos) << o.message;
  EXPECT_NE(o.message.find("/nope"), std::string::npos) << "the last stderr line: " << o.message;
  EXPECT_EQ(raw_get(port, "/").body, "web-v2-1\n") << "the old version goes on serving";
}

TEST_F(RuntimeTest, AReplicaThatKeepsDyingIsRestartedThenFailsAsACrashLoop) {
  runtime_->deploy(version(1, {"sh", "-c",
                               "httpd -f -p 127.0.0.1:$PORT -h /www & sleep 0.3; echo boom >&2; exit 4"}),
                   0);
  auto first = wait_for([](const auto& o) { return o.phase == "Running" || o.phase == "Failed"; });
  ASSERT_EQ(first.phase, "Running") << "it is ready before it dies: " << first.message;
  bool saw_restarting = false;
  auto o = wait_for(
      [&](const auto& o) {
        saw_restarting = saw_restarting || o.message.find("restarting replica web-v1-1") != std::string::npos;
        return o.phase == "Failed";
      },
      20);
  ASSERT_EQ(o.phase, "Failed");
  EXPECT_TRUE(saw_restarting);
  EXPECT_EQ(o.message, "crash loop: replica web-v1-1 exited 5 times within 3 s of starting (last: status 4: boom)");
  EXPECT_GE(o.restarts, 5u);
  // Exactly five starts, each printing one boom, before the crash loop stops the restarts.
  EXPECT_EQ(lines_of("web-v1-1").size(), 5u) << "one boom per start";
}

TEST_F(RuntimeTest, AReplicaNotReadyInTimeFailsTheDeploymentWithItsHealthPath) {
  auto v = version(1, {"httpd", "-f", "-p", "127.0.0.1:$PORT", "-h", "/www"});
  // Run through sh so that $PORT is expanded; httpd given the argument directly would receive the
  // literal text.
  v.image.config.cmd = {"sh", "-c", "exec httpd -f -p 127.0.0.1:$PORT -h /www"};
  v.health_path = "/healthz";  // httpd answers 404
  runtime_->deploy(v, 0);
  auto o = wait_for([](const auto& o) { return o.phase == "Failed"; });
  ASSERT_EQ(o.phase, "Failed");
  EXPECT_EQ(o.message, "replica web-v1-1 was not ready within 1 s (/healthz did not answer 2xx)");
  EXPECT_TRUE(eventually([&] { return released() == 1; }));
}

TEST_F(RuntimeTest, RunsReportTheirExitAndOutput) {
  RunSpec run;
  run.name = "web-run-1";
  run.app_id = "app-1";
  run.image.root = busybox_root();
  run.image.config.cmd = {"httpd", "-f"};  // replaced by the run's command
  run.image.config.env = {"PATH=/bin"};
  run.env = {"GREETING=migrated"};
  run.command = {"sh", "-c", "echo $GREETING; exit 3"};
  runtime_->start_run(run);
  RunObservation seen;
  ASSERT_TRUE(eventually([&] {
    seen = runtime_->observe_run("web-run-1").value_or(RunObservation{});
    return seen.status == "Succeeded" || seen.status == "Failed";
  }));
  EXPECT_EQ(seen.status, "Failed");
  EXPECT_EQ(seen.exit_code, 3);
  EXPECT_GE(seen.finished_ms, seen.started_ms);
  EXPECT_EQ(lines_of("web-run-1"), (std::vector<std::string>{"migrated"}));

  run.name = "web-run-2";
  run.command = {"true"};
  runtime_->start_run(run);
  // observe_run is dereferenced at once, which relies on a started run being observable right
  // away.
  ASSERT_TRUE(eventually([&] { return runtime_->observe_run("web-run-2")->status == "Succeeded"; }));
  EXPECT_EQ(runtime_->observe_run("web-run-2")->exit_code, 0);
  EXPECT_TRUE(eventually([&] { return !fs::exists(work_ + "/app-1/web-run-2"); }));

  // Output written right before the exit is stored before the run shows as ended.
  for (int i = 3; i <= 12; ++i) {
    run.name = "web-run-" + std::to_string(i);
    // exit i % 2 alternates 1 and 0, so half of the runs end Failed and half Succeeded. Each
    // writes three lines just before exiting.
    run.command = {"sh", "-c", "echo one; echo two >&2; echo three; exit " + std::to_string(i % 2)};
    runtime_->start_run(run);
  }
  for (int i = 3; i <= 12; ++i) {
    const std::string name = "web-run-" + std::to_string(i);
    ASSERT_TRUE(eventually([&] {
      auto seen = runtime_->observe_run(name);
      return seen && (seen->status == "Succeeded" || seen->status == "Failed");
    })) << name;
    EXPECT_EQ(lines_of(name).size(), 3u) << name << ": all of its output, once it ended";
  }
  // No output line may reach the sink after its run was already seen to have ended.
  EXPECT_EQ(late_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace devplane::runtime

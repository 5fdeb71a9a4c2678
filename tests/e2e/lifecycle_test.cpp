// The app lifecycle commands and one-off runs against a scripted control plane:
// what each sends, what it prints, and where it stops before the network.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "background.h"
#include "fake_plane.h"
#include "harness.h"
#include "json_util.h"
#include "stub_opener.h"
#include "test_names.h"

using quelt::test::Background;

namespace {

const char* kAppPath = "/v1/projects/demo/apps/id%201";

// The project's app list, in which "web" has the id "id 1".
void serve_app_list(FakePlane& plane) {
  plane.on("GET", "/v1/projects/demo/apps",
           Reply::json(json::array({{{"metadata", {{"id", "other"}}}, {"spec", {{"name", "api"}}}},
                                    {{"metadata", {{"id", "id 1"}}}, {"spec", {{"name", "web"}}}}})));
}

RunOptions options(const FakePlane& plane, std::vector<std::string> args) {
  RunOptions o;
  o.env = plane.env();
  o.args = {"--project", "demo", "-a", "web"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return o;
}

RunResult quelt_against(const FakePlane& plane, std::vector<std::string> args) {
  return quelt::test::run(options(plane, std::move(args)));
}

json envelope(const std::string& line) { return json::parse(line); }

}  // namespace

// ---- names that look like path steps ----

TEST(PathSegments, AProjectAndAppNamedDotDotReachTheirOwnEndpoints) {
  FakePlane plane;
  plane.on("GET", "/v1/projects/%2E%2E/apps",
           Reply::json(json::array({{{"metadata", {{"id", "."}}}, {"spec", {{"name", ".."}}}}})));
  plane.on("GET", "/v1/projects/%2E%2E/apps/%2E", Reply::json({{"status", {{"url", "https://dots.example/"}}}}));
  quelt::test::StubOpener opener;
  RunOptions o;
  o.env = plane.env();
  o.env["PATH"] = opener.path_env();
  o.args = {"--project", "..", "-a", "..", "--json", "open"};
  RunResult r = quelt::test::run(o);
  std::vector<std::string> targets;
  for (const auto& req : plane.requests()) targets.push_back(req.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/projects/%2E%2E/apps", "/v1/projects/%2E%2E/apps/%2E"}));
  EXPECT_EQ(r.status, 0) << r.err;
  plane.expect_no_surprises();
}

// ---- open ----

TEST(Open, PrintsTheUrlAndHandsItToTheOpener) {
  FakePlane plane;
  serve_app_list(plane);
  plane.on("GET", kAppPath, Reply::json({{"status", {{"url", "https://web.example/?a=1&b=2"}}}}));
  quelt::test::StubOpener opener;

  RunOptions o = options(plane, {"--json", "open"});
  o.env["PATH"] = opener.path_env();
  RunResult j = quelt::test::run(o);
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(envelope(j.out), (json{{"command", "open"}, {"data", {{"url", "https://web.example/?a=1&b=2"}}}, {"ok", true}}));

  o = options(plane, {"open"});
  o.env["PATH"] = opener.path_env();
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "https://web.example/?a=1&b=2\n") << "the opener's own output stays out";
  EXPECT_EQ(r.err, "");
  std::optional<quelt::test::OpenerCall> call = opener.wait_for_call();
  ASSERT_TRUE(call) << "no browser was started";
  EXPECT_EQ(call->args, std::vector<std::string>{"https://web.example/?a=1&b=2"});
  EXPECT_EQ(opener.calls().size(), 1u) << "--json opens no browser";
}

TEST(Open, MissingOpenerIsNotAnError) {
  FakePlane plane;
  serve_app_list(plane);
  plane.on("GET", kAppPath, Reply::json({{"status", {{"url", "https://web.example"}}}}));
  RunOptions o = options(plane, {"open"});
  o.env["PATH"] = quelt::test::temp_dir();  // nothing in it
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "https://web.example\n");
}

TEST(Open, AppWithoutUrlIsNotFound) {
  FakePlane plane;
  serve_app_list(plane);
  plane.on("GET", kAppPath, Reply::json({{"status", {{"phase", "Pending"}, {"url", nullptr}}}}));
  RunResult r = quelt_against(plane, {"open"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "error: the app has no URL yet\n");
  EXPECT_EQ(r.out, "");
}

// ---- releases ----

TEST(Releases, OneAlignedLinePerDeployment) {
  FakePlane plane;
  serve_app_list(plane);
  json history = json::array({
      {{"version", 12}, {"outcome", "Running"}, {"image", "reg/web@sha256:ab"}, {"createdBy", "alice"}},
      {{"version", 3}, {"outcome", "RolledBack"}, {"image", "reg/web:2"}, {"createdBy", "ci"}},
      {{"version", 1.5}, {"outcome", 7}},
  });
  plane.on("GET", std::string(kAppPath) + "/deployments", Reply::json(history));
  RunResult r = quelt_against(plane, {"releases"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "v12  Running    reg/web@sha256:ab  alice\n"
            "v3   RolledBack reg/web:2  ci\n"
            "v0   ?            \n");

  RunResult j = quelt_against(plane, {"--json", "releases"});
  EXPECT_EQ(envelope(j.out), (json{{"command", "releases"}, {"data", history}, {"ok", true}}));
}

TEST(Releases, NonArrayAnswerPrintsNothing) {
  FakePlane plane;
  serve_app_list(plane);
  plane.on("GET", std::string(kAppPath) + "/deployments", Reply::json({{"items", json::array()}}));
  RunResult r = quelt_against(plane, {"releases"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// ---- rollback ----

TEST(Rollback, SendsTheTargetVersionOrNull) {
  struct Case {
    std::vector<std::string> args;
    json body;
  };
  const Case cases[] = {
      {{"rollback"}, {{"spec", {{"toVersion", nullptr}}}}},
      {{"rollback", "--to", "1"}, {{"spec", {{"toVersion", 1}}}}},
      {{"rollback", "--to", "-2"}, {{"spec", {{"toVersion", -2}}}}},
  };
  for (const Case& c : cases) {
    FakePlane plane;
    serve_app_list(plane);
    plane.on("POST", std::string(kAppPath) + "/rollback", Reply::json({{"status", {{"currentVersion", 4}}}}));
    RunResult r = quelt_against(plane, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ Rolled back web to v4.\n");
    auto posts = plane.requests("POST", std::string(kAppPath) + "/rollback");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].json(), c.body) << c.args.back();
  }
}

TEST(Rollback, UnknownVersionIsTheServersNotFound) {
  FakePlane plane;
  serve_app_list(plane);
  plane.on("POST", std::string(kAppPath) + "/rollback", Reply::json({{"detail", "version 9 does not exist"}}, 404));
  RunResult r = quelt_against(plane, {"--json", "rollback", "--to", "9"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(envelope(r.err)["error"]["message"], "version 9 does not exist");
}

// ---- destroy ----

namespace {

void serve_destroy(FakePlane& plane) {
  serve_app_list(plane);
  plane.on("DELETE", kAppPath, Reply::json({{"status", {{"phase", "Deleting"}}}}, 202));
}

const char* kPrompt = "Destroy app 'web'? This deletes its pods, ingress, and domains. [y/N]: ";

struct Answer {
  std::string text;  // what the user types; std::nullopt-like "" with eof for end of input
  bool eof;          // end of input instead of a line
  bool proceeds;
};

const Answer kAnswers[] = {
    {"Y", false, true},     {"yes", false, true}, {" YES ", false, true}, {"ye", false, false},
    {"no", false, false},   {"", false, false},   {"", true, false},      {"yes please", false, false},
};

}  // namespace

TEST(Destroy, ConfirmationThroughAPipe) {
  for (const Answer& a : kAnswers) {
    FakePlane plane;
    serve_destroy(plane);
    RunOptions o = options(plane, {"destroy"});
    o.stdin_data = a.eof ? a.text : a.text + "\n";
    RunResult r = quelt::test::run(o);
    SCOPED_TRACE("answer '" + a.text + "'" + (a.eof ? " then end of input" : ""));
    if (a.proceeds) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, std::string(kPrompt) + "✓ Destroying web (teardown is level-triggered).\n");
      EXPECT_EQ(plane.requests("DELETE", kAppPath).size(), 1u);
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, kPrompt);
      EXPECT_EQ(r.err, "error: aborted\n");
      EXPECT_TRUE(plane.requests().empty()) << "no call at all before the answer";
    }
  }
}

namespace {

// Runs quelt on a pseudo-terminal: waits for the prompt to be shown, then types
// `input`. Returns everything the terminal showed and the exit status.
RunResult run_on_terminal(const RunOptions& o, const std::string& input) {
  std::vector<std::string> env_strings{"PATH=" + std::string(std::getenv("PATH")), "HOME=" + quelt::test::temp_dir()};
  for (const auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
  std::vector<std::string> argv_strings{quelt::test::quelt_path()};
  argv_strings.insert(argv_strings.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv, envp;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string cwd = quelt::test::temp_dir();

  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  RunResult r;
  bool typed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // The prompt has no newline: it shows only because it was flushed before the read.
    if (!typed && r.out.find("[y/N]: ") != std::string::npos) {
      if (write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size())) break;
      typed = true;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) == 0) continue;  // nothing yet: look at the clock again
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the program has gone and closed the terminal
    }
  }
  close(master);
  if (std::chrono::steady_clock::now() >= deadline) {
    ADD_FAILURE() << "the prompted run was still going after 60 s:\n" << r.out;
    kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace

TEST(Destroy, ConfirmationOnATerminal) {
  for (const Answer& a : kAnswers) {
    FakePlane plane;
    serve_destroy(plane);
    // Control-D at the start of a line is the terminal's end of input.
    RunResult r = run_on_terminal(options(plane, {"destroy"}), a.eof ? a.text + "\x04" : a.text + "\r");
    SCOPED_TRACE("answer '" + a.text + "'" + (a.eof ? " then end of input" : ""));
    EXPECT_THAT(r.out, HasSubstr(kPrompt));
    if (a.proceeds) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_THAT(r.out, HasSubstr("✓ Destroying web (teardown is level-triggered)."));
      EXPECT_EQ(plane.requests("DELETE", kAppPath).size(), 1u);
    } else {
      EXPECT_EQ(r.status, 2) << r.out;
      EXPECT_THAT(r.out, HasSubstr("error: aborted"));
      EXPECT_TRUE(plane.requests().empty());
    }
  }
}

TEST(Destroy, UnreadableAnswerIsAFailure) {
  FakePlane plane;
  serve_destroy(plane);
  // Standard input is a directory: reading it fails.
  RunOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "exec \"$0\" --project demo -a web destroy < /", quelt::test::quelt_path()};
  o.env = plane.env();
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: Is a directory\n");
  EXPECT_TRUE(plane.requests().empty());
}

TEST(Destroy, JsonModeNeedsYesAndNeverPrompts) {
  FakePlane plane;
  serve_destroy(plane);
  RunOptions o = options(plane, {"--json", "destroy"});
  o.stdin_data = "yes\n";
  RunResult refused = quelt::test::run(o);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(envelope(refused.err)["error"],
            (json{{"code", "usage"}, {"message", "refusing to destroy without --yes in --json mode"}}));
  EXPECT_TRUE(plane.requests().empty()) << "refused before any network call";

  RunResult done = quelt_against(plane, {"--json", "destroy", "--yes"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "{\"command\":\"destroy\",\"data\":{\"app\":\"web\",\"destroying\":true},\"ok\":true}\n");
  EXPECT_EQ(plane.requests("DELETE", kAppPath).size(), 1u);
}

// ---- events ----

TEST(Events, EachKeyPrintsOnce) {
  FakePlane plane;
  serve_app_list(plane);
  json events = json::array({
      {{"at", 100}, {"kind", "Deploying"}, {"message", "deployment v1"}},
      {{"at", 100}, {"kind", "Deploying"}, {"message", "the same key again"}},
      {{"at", 100}, {"kind", "Pulling"}, {"message", "pulling image"}},
      {{"at", 101}, {"kind", "Running"}, {"message", "v1 is running"}, {"version", 1}},
  });
  plane.on("GET", std::string(kAppPath) + "/events", Reply::json(events));

  RunResult r = quelt_against(plane, {"events"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deploying  deployment v1\nPulling  pulling image\nRunning  v1 is running\n");

  RunResult j = quelt_against(plane, {"--json", "events"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out, quelt::dump_compact(events[0]) + "\n" + quelt::dump_compact(events[2]) + "\n" +
                       quelt::dump_compact(events[3]) + "\n" +
                       R"({"command":"events","data":{"app":"web","count":3},"ok":true})" + "\n");
}

TEST(Events, FollowPrintsNewEventsUntilTheFirstError) {
  FakePlane plane;
  serve_app_list(plane);
  json a = {{"at", 1}, {"kind", "Deploying"}, {"message", "a"}};
  json b = {{"at", 2}, {"kind", "Pulling"}, {"message", "b"}};
  json c = {{"at", 3}, {"kind", "Running"}, {"message", "c"}};
  const std::string path = std::string(kAppPath) + "/events";
  plane.on("GET", path, Reply::json(json::array({a}))).once();
  plane.on("GET", path, Reply::json(json::array({a, b}))).once();
  plane.on("GET", path, Reply::json(json::array({a, b, c}))).once();
  plane.on("GET", path, Reply::json({{"detail", "app 'web' is gone"}}, 404)).once();

  RunResult r = quelt_against(plane, {"--json", "events", "--follow"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, quelt::dump_compact(a) + "\n" + quelt::dump_compact(b) + "\n" + quelt::dump_compact(c) + "\n")
      << "no envelope after a follow";
  EXPECT_EQ(envelope(r.err)["error"]["message"], "app 'web' is gone");
  plane.expect_no_surprises();
}

TEST(Events, FollowEndsAtOnceOnInterrupt) {
  FakePlane plane;
  serve_app_list(plane);
  plane.on("GET", std::string(kAppPath) + "/events",
           Reply::json(json::array({{{"at", 1}, {"kind", "Running"}, {"message", "up"}}})));
  Background follow(options(plane, {"events", "-f"}));
  ASSERT_TRUE(follow.wait_for_out([](const std::string& out) { return !out.empty(); }));
  follow.signal(SIGINT);
  RunResult r = follow.wait();
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.out, "Running  up\n");
}

// ---- scale ----

TEST(Scale, NothingToScaleStopsBeforeTheManifestAndTheNetwork) {
  FakePlane plane;
  // app.toml is a pipe holding a valid manifest: whatever reads it takes the bytes out.
  const std::string dir = quelt::test::temp_dir();
  const std::string manifest = dir + "/app.toml";
  ASSERT_EQ(mkfifo(manifest.c_str(), 0644), 0);
  int fifo = open(manifest.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  const std::string content = "app = \"web\"\nproject = \"demo\"\n";
  ASSERT_EQ(write(fifo, content.data(), content.size()), static_cast<ssize_t>(content.size()));

  RunOptions o;
  o.env = plane.env();
  o.cwd = dir;
  o.args = {"scale"};
  RunResult r = quelt::test::run(o);
  char left[256];
  ssize_t n = read(fifo, left, sizeof left);
  close(fifo);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: nothing to scale — pass --replicas and/or --size\n");
  EXPECT_EQ(n, static_cast<ssize_t>(content.size())) << "app.toml was read";
  EXPECT_TRUE(plane.requests().empty());
}

TEST(Scale, SendsReplicasAndTheSizeWithItsCatalogResources) {
  struct Case {
    std::vector<std::string> args;
    json spec;
  };
  const Case cases[] = {
      {{"--size", "medium-2"}, {{"cpuMillis", 2000}, {"memoryMb", 2048}, {"size", "medium-2"}}},
      {{"--size", "huge-9"}, {{"size", "huge-9"}}},
      {{"--size", "Medium-2"}, {{"size", "Medium-2"}}},
      {{"--replicas", "3"}, {{"replicas", 3}}},
      {{"--replicas", "0", "--size", "nano-1"}, {{"cpuMillis", 100}, {"memoryMb", 128}, {"replicas", 0}, {"size", "nano-1"}}},
  };
  for (const Case& c : cases) {
    FakePlane plane;
    serve_app_list(plane);
    json answer = {{"spec", {{"name", "web"}, {"replicas", 3}}}};
    plane.on("PATCH", kAppPath, Reply::json(answer));
    std::vector<std::string> args = {"scale"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = quelt_against(plane, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ Scaled web.\n");
    auto patches = plane.requests("PATCH", kAppPath);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].json(), (json{{"spec", c.spec}})) << c.args[1];

    args.insert(args.begin(), "--json");
    RunResult j = quelt_against(plane, args);
    EXPECT_EQ(envelope(j.out), (json{{"command", "scale"}, {"data", answer}, {"ok", true}}));
  }
}

TEST(Scale, TheServersRefusalIsTheCommandsError) {
  FakePlane plane;
  serve_app_list(plane);
  plane.on("PATCH", kAppPath, Reply::json({{"detail", "spec.replicas must be an integer from 0 to 100"}}, 422));
  RunResult r = quelt_against(plane, {"scale", "--replicas", "101"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: spec.replicas must be an integer from 0 to 100\n");
}

// ---- a broken app.toml only stops supplying defaults ----

TEST(Lifecycle, BrokenManifestOnlyStopsSupplyingDefaults) {
  FakePlane plane;
  serve_app_list(plane);
  plane.on("GET", std::string(kAppPath) + "/deployments", Reply::json(json::array()));
  plane.on("GET", std::string(kAppPath) + "/runs", Reply::json(json::array()));
  const std::string dir = quelt::test::temp_dir();
  quelt::test::write_file(dir + "/app.toml", "app = \"web\"\nproject = \"demo\"\nreplicas = = 3\n");
  for (const char* command : {"releases", "runs"}) {
    RunOptions o = options(plane, {command});
    o.cwd = dir;
    RunResult r = quelt::test::run(o);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;

    o.args = {command};  // the broken file supplies no project
    RunResult no_defaults = quelt::test::run(o);
    EXPECT_EQ(no_defaults.status, 2) << command;
    EXPECT_THAT(no_defaults.err, testing::StartsWith("error: no project")) << command;
  }
}

// ---- run and runs ----

TEST(Run, SendsTheWordsAfterTheLeadingDoubleDashes) {
  struct Case {
    std::vector<std::string> args;
    json spec;
  };
  const Case cases[] = {
      {{"--", "./scripts/migrate.sh", "up", "--force"}, {{"command", {"./scripts/migrate.sh", "up", "--force"}}}},
      {{"--image", "reg/tools:2", "--", "--", "rake", "--", "-x"}, {{"command", {"rake", "--", "-x"}}, {"image", "reg/tools:2"}}},
      {{}, {{"command", json::array()}}},
      {{"--", "--"}, {{"command", json::array()}}},
  };
  for (const Case& c : cases) {
    FakePlane plane;
    serve_app_list(plane);
    json answer = {{"name", "web-run-3"}, {"status", "Pending"}};
    plane.on("POST", std::string(kAppPath) + "/runs", Reply::json(answer, 201));
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = quelt_against(plane, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ Started run web-run-3 for web.\n");
    auto posts = plane.requests("POST", std::string(kAppPath) + "/runs");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].json(), (json{{"spec", c.spec}})) << c.spec.dump();
  }
}

TEST(Run, JsonReturnsTheRunRecord) {
  FakePlane plane;
  serve_app_list(plane);
  json answer = {{"name", "web-run-1"}, {"status", "Pending"}, {"message", "simulated"}};
  plane.on("POST", std::string(kAppPath) + "/runs", Reply::json(answer, 201));
  RunResult r = quelt_against(plane, {"--json", "run", "--", "true"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(envelope(r.out), (json{{"command", "run"}, {"data", answer}, {"ok", true}}));
  // Without --wait nothing is followed.
  EXPECT_TRUE(plane.requests("GET", std::string(kAppPath) + "/runs").empty());
  EXPECT_TRUE(plane.requests("GET", "/v1/logs").empty());
}

TEST(Runs, ListsNameStatusExitStatusAndDuration) {
  FakePlane plane;
  serve_app_list(plane);
  json runs = json::array({{{"name", "web-run-2"}, {"status", "Running"}},
                           {{"name", "web-run-1"}},
                           {{"name", "a-very-long-application-name-run-10"},
                            {"status", "Failed"},
                            {"exitCode", 1},
                            {"durationMs", 2500}}});
  plane.on("GET", std::string(kAppPath) + "/runs", Reply::json(runs));
  RunResult r = quelt_against(plane, {"runs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "web-run-2                    Running    -        -\n"
            "web-run-1                    ?          -        -\n"
            "a-very-long-application-name-run-10 Failed     exit 1   2.5s\n");
  RunResult j = quelt_against(plane, {"--json", "runs"});
  EXPECT_EQ(envelope(j.out), (json{{"command", "runs"}, {"data", runs}, {"ok", true}}));
}

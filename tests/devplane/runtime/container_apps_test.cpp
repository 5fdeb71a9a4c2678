// Container images run for real by quelt-devplane: the sample image deployed with
// quelt, served, scaled and outliving nothing; images that fail to start, crash,
// or try to leave their root; and a machine where bubblewrap cannot run.
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "container_image.h"
#include "devplane_fixture.h"
#include "harness.h"
#include "runtime_support.h"
#include "secret_scan.h"
#include "site_pack.h"

namespace quelt::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using devplane::runtime::test::eventually;

const std::vector<std::string> kFastRestarts = {"--restart-backoff-ms", "50"};

// Writes a minimal app.toml into a fresh temp directory and returns that directory, which quelt_at
// then runs in. The app name and image are put between quotes as given, so they must not contain a
// quote or a newline.
std::string project_for(const std::string& app, const std::string& image) {
  const std::string dir = temp_dir();
  write_file(dir + "/app.toml", "app = \"" + app + "\"\nproject = \"demo\"\n\n[deploy]\nimage = \"" + image + "\"\n");
  return dir;
}

// Both read a nested status string through a JSON pointer and give an empty string when it is
// absent, so callers can compare against "Failed" or "Running" before any status exists.
std::string phase(const json& app) { return app.value("/status/phase"_json_pointer, std::string()); }
std::string message(const json& app) { return app.value("/status/message"_json_pointer, std::string()); }

// Every process (not yet reaped or not) below `pid`, found through /proc.
std::set<pid_t> descendants(pid_t pid) {
  std::set<pid_t> out;
  std::vector<pid_t> todo{pid};
  // Works as a stack. The insert into `out` guards each pid, so a pid listed twice is walked only
  // once, and `pid` itself is never part of the result.
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    // Each thread has its own children: devplane forks sandboxes from a thread of its own.
    std::string children;
    std::error_code ec;
    // The error_code overload keeps a process that has already exited from throwing; its task
    // directory then yields no children.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec))
      children += read_file(task.path().string() + "/children") + " ";
    // The joined children files hold space-separated pids with extra separators. The end > at test
    // skips the empty fields, so "12 34  56 " yields 12, 34 and 56.
    std::size_t at = 0;
    while (at < children.size()) {
      std::size_t end = children.find(' ', at);
      if (end == std::string::npos) end = children.size();
      if (end > at) {
        pid_t c = std::stoi(children.substr(at, end - at));
        if (out.insert(c).second) todo.push_back(c);
      }
      at = end + 1;
    }
  }
  return out;
}

// The environments of the live processes whose environment holds `mark` (a
// "NAME=value" entry), with their command lines.
struct MarkedProcess {
  std::map<std::string, std::string> env;
  std::string cmdline;
};
// Scans every process in /proc once, so the result is a snapshot: a process that starts or exits
// during the scan may or may not appear.
std::vector<MarkedProcess> processes_marked(const std::string& mark) {
  std::vector<MarkedProcess> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    // Only all-digit names are processes; entries such as "self" or "meminfo" are skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = read_file("/proc/" + pid + "/environ");
    MarkedProcess p;
    bool marked = false;
    // environ holds NUL-separated NAME=value entries. The mark must equal one whole entry. A name
    // that appears twice keeps its later value in env.
    for (std::size_t at = 0; at < environ.size();) {
      std::size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      const std::string entry_text = environ.substr(at, end - at);
      at = end + 1;
      if (entry_text == mark) marked = true;
      const std::size_t eq = entry_text.find('=');
      if (eq != std::string::npos) p.env[entry_text.substr(0, eq)] = entry_text.substr(eq + 1);
    }
    if (!marked) continue;
    p.cmdline = read_file("/proc/" + pid + "/cmdline");
    out.push_back(std::move(p));
  }
  return out;
}

// A zombie still has a /proc entry, so the state letter is checked too.
bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The command name in parentheses may contain ')' or spaces, hence rfind. The state letter sits
  // two characters after the last ')'. For example, "812 (httpd) Z 1 ..." gives 'Z' and so false.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class ContainerApps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped rather than failed on machines lacking the tools, so the rest of the suite still
    // runs.
    if (!containers_possible()) GTEST_SKIP() << "needs busybox-static, skopeo and bubblewrap";
  }
  // The output lines of the app's replicas and runs, as `quelt logs` lists them:
  // {"instance": replica or run name, "stream", "message"}.
  static std::vector<json> output_of(const Devplane& d, const std::string& dir) {
    // The rows cover the last ten minutes, capped at 1000. Later lines of a busy app can be cut
    // off by the cap.
    auto listed = quelt_at(d, dir, {"--json", "logs", "--since", "10m", "--no-follow", "--limit", "1000"});
    std::vector<json> out;
    std::size_t at = 0;
    while (at < listed.out.size()) {
      std::size_t nl = listed.out.find('\n', at);
      if (nl == std::string::npos) nl = listed.out.size();
      // Parsing with exceptions off turns a non-JSON line into a discarded value, which the
      // is_object test below rejects.
      json row = json::parse(listed.out.substr(at, nl - at), nullptr, false);
      at = nl + 1;
      if (!row.is_object() || !row["source"].is_string() || row["source"] != "container") continue;
      const std::string resource = row["resource"].is_string() ? row["resource"].get<std::string>() : "";
      // Only resources with the ctr- prefix count. The prefix is stripped, so "ctr-web-v1-2"
      // becomes instance "web-v1-2".
      if (resource.rfind("ctr-", 0) != 0) continue;
      out.push_back({{"instance", resource.substr(4)}, {"stream", row["stream"]}, {"message", row["message"]}});
    }
    return out;
  }
};

TEST_F(ContainerApps, TheSampleImageServesScalesAndDiesWithDevplane) {
  auto d = Devplane::start("", 0, kFastRestarts);
  std::string log;
  const std::string image = push_sample_image(*d, "demo/web:v1", &log);
  ASSERT_FALSE(image.empty()) << log;
  const std::string dir = project_for("web", image);

  auto deployed = quelt_at(*d, dir, {"--json", "deploy", "--timeout", "60s"});
  ASSERT_EQ(deployed.status, 0) << deployed.out << deployed.err;
  json done = last_envelope(deployed.out);
  // The deploy's final JSON envelope carries both the public URL and the app id that later API
  // calls use.
  const std::string url = done.value("/data/url"_json_pointer, std::string());
  const std::string id = done.value("/data/id"_json_pointer, std::string());
  // The URL must be a loopback address, and port_of takes the port from it for the raw requests.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << deployed.out;
  auto page = raw_get(port_of(url), "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Hello from a quelt sample image"), std::string::npos) << page.body;

  // A second replica; both take requests through the one URL.
  auto scaled = quelt_at(*d, dir, {"scale", "--replicas", "2"});
  ASSERT_EQ(scaled.status, 0) << scaled.err;
  // Blocks until the app reports two ready replicas. The checks below then confirm the count and
  // that the URL did not change.
  json app = d->wait_for_app(id, [](const json& j) { return j.value("/status/replicasReady"_json_pointer, 0) == 2; });
  EXPECT_EQ(app.value("/status/replicasReady"_json_pointer, 0), 2) << app.dump();
  EXPECT_EQ(app.value("/status/url"_json_pointer, std::string()), url) << "the URL survives scaling";
  // The served_by check below needs these requests to have reached both replicas.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(raw_get(port_of(url), "/").status, 200);
  std::set<std::string> served_by;
  // Polled, since the replicas' output reaches the logs some time after the requests.
  ASSERT_TRUE(eventually([&] {
    for (const auto& row : output_of(*d, dir))
      if (row.value("message", "").find("response:200") != std::string::npos) served_by.insert(row.value("instance", ""));
    return served_by.size() == 2;
  })) << "httpd's request lines name the replica that served";
  EXPECT_EQ(served_by, (std::set<std::string>{"web-v1-1", "web-v1-2"}));
  auto status = quelt_at(*d, dir, {"status"});
  EXPECT_NE(status.out.find("replicas: 2/2\n"), std::string::npos) << status.out;

  // A one-off run in a sandbox of the app's image: its exit status and its output.
  auto started = quelt_at(*d, dir, {"--json", "run", "--", "sh", "-c", "echo migrated; exit 3"});
  ASSERT_EQ(started.status, 0) << started.err;
  const std::string run_name = last_envelope(started.out).value("/data/name"_json_pointer, std::string());
  EXPECT_EQ(run_name, "web-run-1");
  json run;
  ASSERT_TRUE(eventually([&] {
    auto runs = quelt_at(*d, dir, {"--json", "runs"});
    // "/data/0" takes the first listed run; this test has started only one.
    run = last_envelope(runs.out).value("/data/0"_json_pointer, json());
    return run.value("status", "") == "Failed" || run.value("status", "") == "Succeeded";
  }, 30));
  EXPECT_EQ(run.value("status", ""), "Failed") << run.dump();
  EXPECT_EQ(run.value("exitCode", -1), 3) << run.dump();
  EXPECT_TRUE(run["startedAt"].is_string() && run["finishedAt"].is_string()) << run.dump();
  std::vector<std::string> run_lines;
  for (const auto& row : output_of(*d, dir))
    if (row.value("instance", "") == run_name) run_lines.push_back(row.value("stream", "") + " " + row.value("message", ""));
  EXPECT_EQ(run_lines, std::vector<std::string>{"stdout migrated"});

  // Killed outright, devplane takes every sandbox with it.
  const std::set<pid_t> tree = descendants(d->pid);
  std::size_t sandboxes = 0;
  // A replica is recognised by "httpd" in the command line of some process in the tree.
  for (pid_t p : tree)
    if (read_file("/proc/" + std::to_string(p) + "/cmdline").find("httpd") != std::string::npos) ++sandboxes;
  EXPECT_GE(sandboxes, 2u) << "two replicas, each a process tree under devplane";
  ::kill(d->pid, SIGKILL);
  ::waitpid(d->pid, nullptr, 0);
  d->pid = -1;
  // Every process of the snapshot must end, not just the direct children of devplane.
  EXPECT_TRUE(eventually([&] {
    for (pid_t p : tree)
      if (alive(p)) return false;
    return true;
  })) << "a process of the sandboxes survived devplane";
  // raw_get gives status 0 when nothing answers, so the front port must be gone with devplane.
  EXPECT_EQ(raw_get(port_of(url), "/").status, 0);
}

// `run --wait`, as CI runs its migrations: the run's output as it arrives, then
// its outcome as quelt's exit status.
TEST_F(ContainerApps, RunWaitFollowsARunToItsOutcome) {
  auto d = Devplane::start("", 0, kFastRestarts);
  std::string log;
  const std::string image = push_sample_image(*d, "demo/web:v1", &log);
  ASSERT_FALSE(image.empty()) << log;
  const std::string dir = project_for("web", image);
  auto deployed = quelt_at(*d, dir, {"deploy", "--timeout", "60s"});
  ASSERT_EQ(deployed.status, 0) << deployed.out << deployed.err;

  auto failed = quelt_at(*d, dir, {"run", "--wait", "--", "sh", "-c", "echo migrated; exit 3"});
  EXPECT_EQ(failed.status, 6) << failed.out << failed.err;
  // Human output: the start line, then the run's output line by line. The failure goes to stderr.
  EXPECT_EQ(failed.out, "✓ Started run web-run-1 for web.\nmigrated\n");
  EXPECT_EQ(failed.err, "error: run web-run-1 failed with exit status 3\n");

  // JSON: the run's rows as `logs --json` prints them, then the error envelope.
  auto failed_json = quelt_at(*d, dir, {"--json", "run", "--wait", "--", "sh", "-c", "echo migrated >&2; exit 3"});
  EXPECT_EQ(failed_json.status, 6) << failed_json.err;
  // Parses as one object only if stdout holds exactly one JSON value; a second row would make the
  // parse fail.
  json row = json::parse(failed_json.out, nullptr, false);
  ASSERT_TRUE(row.is_object()) << "one row: " << failed_json.out;
  EXPECT_EQ(row.value("message", ""), "migrated");
  EXPECT_EQ(row.value("stream", ""), "stderr");
  EXPECT_EQ(row.value("process", ""), "web-run-2");
  EXPECT_EQ(json::parse(failed_json.err, nullptr, false),
            (json{{"command", "run"},
                  {"error",
                   {{"code", "deploy_failed"}, {"exitStatus", 3}, {"message", "run web-run-2 failed with exit status 3"}}},
                  {"ok", false}}))
      << failed_json.err;

  // Output that comes over several polls prints as it comes, each line once.
  auto succeeded = quelt_at(*d, dir, {"run", "--wait", "--", "sh", "-c", "echo one; sleep 3; echo two"});
  EXPECT_EQ(succeeded.status, 0) << succeeded.err;
  EXPECT_EQ(succeeded.out, "✓ Started run web-run-3 for web.\none\ntwo\n✓ Run web-run-3 succeeded.\n");

  // A 4 s limit against a 60 s sleep makes quelt give up while the run is still Running.
  auto timed_out = quelt_at(*d, dir, {"run", "--wait", "--timeout", "4s", "--", "sh", "-c", "echo started; sleep 60"});
  EXPECT_EQ(timed_out.status, 7) << timed_out.err;
  EXPECT_EQ(timed_out.out, "✓ Started run web-run-4 for web.\nstarted\n");
  EXPECT_EQ(timed_out.err, "error: run web-run-4 did not finish (last status: Running)\n");

  auto runs = quelt_at(*d, dir, {"runs"});
  ASSERT_EQ(runs.status, 0) << runs.err;
  // The duration must be at least 3 s, because run 3 sleeps that long. Run 4, still going, shows
  // dashes for both exit and duration.
  EXPECT_THAT(runs.out, testing::ContainsRegex("web-run-3 +Succeeded +exit 0 +[3-9]\\.[0-9]s\n"));
  EXPECT_THAT(runs.out, testing::ContainsRegex("web-run-1 +Failed +exit 3 +[0-9]\\.[0-9]s\n"));
  EXPECT_THAT(runs.out, testing::ContainsRegex("web-run-4 +Running +- +-\n"));
}

TEST_F(ContainerApps, ImagesThatCannotStartOrKeepCrashingEndFailed) {
  auto d = Devplane::start("", 0, kFastRestarts);
  // A variant that execs /nope, which the image does not contain. The sandbox's start then fails,
  // and its error text must reach the deploy's error.
  const std::string bad = push_sample_variant(*d, "demo/bad", "v1", {}, {"/nope"});
  ASSERT_FALSE(bad.empty());
  auto r = quelt_at(*d, project_for("bad", bad), {"deploy", "--timeout", "60s"});
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_NE(r.err.find("replica bad-v1-1 exited with status 1 during start: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("execvp /nope: No such file or directory"), std::string::npos) << r.err;

  // Serves for 0.3 s and then exits 2 with "boom" on stderr. Each start therefore looks healthy
  // before it dies, which drives the restarts and then the crash loop.
  const std::string crashing = push_sample_variant(
      *d, "demo/crash", "v1", {"sh", "-c", "httpd -f -p 127.0.0.1:$PORT -h /www & sleep 0.3; echo boom >&2; exit 2"});
  ASSERT_FALSE(crashing.empty());
  // Created through the API, so the test follows the app's phase itself rather than a deploy's
  // exit status.
  auto posted = d->post("/v1/projects/demo/apps",
                        {{"spec", {{"name", "crash"}, {"kind", "web"}, {"image", crashing}, {"replicas", 1}}}});
  ASSERT_EQ(posted.status, 201) << posted.body;
  const std::string id = posted.json()["metadata"]["id"];
  // Forty seconds leaves room for five starts, each alive for 0.3 s, plus the restart backoff.
  json app = d->wait_for_app(id, [](const json& j) { return phase(j) == "Failed"; }, std::chrono::seconds(40));
  ASSERT_EQ(phase(app), "Failed") << app.dump();
  EXPECT_EQ(message(app).rfind("crash loop: replica crash-v1-1 exited 5 times", 0), 0u) << message(app);
  EXPECT_NE(message(app).find("(last: status 2: boom)"), std::string::npos) << message(app);
  std::set<std::string> kinds;
  // The event kinds show the app's history: it must have both run and restarted, not only failed.
  for (const auto& e : d->get("/v1/projects/demo/apps/" + id + "/events").json()) kinds.insert(e.value("kind", ""));
  EXPECT_TRUE(kinds.count("Running") && kinds.count("Restarting")) << "it ran, then restarted before failing";
}

TEST_F(ContainerApps, SecretsReachTheProcessesOfTheirDeploymentOnly) {
  auto d = Devplane::start("", 0, kFastRestarts);
  const std::string image = push_sample_tag(*d, "demo/envy", "v1");
  ASSERT_FALSE(image.empty());
  // The pid makes the mark and the values unique to this test process, so processes_marked finds
  // only this test's sandboxes.
  const std::string tag = std::to_string(::getpid());
  const std::string mark = "MARK=envtest-" + tag;
  // The app's own secret gives OWN_TOKEN; SHARED_TOKEN comes from app "shared"'s.
  const std::string dir = temp_dir();
  // MARK is a plain value and so lands in every process of the deployment. SHARED_TOKEN refers to
  // key TOKEN of secret "app-shared".
  write_file(dir + "/app.toml", "app = \"envy\"\nproject = \"demo\"\n\n[deploy]\nimage = \"" + image +
                                    "\"\n\n[env]\nMARK = \"envtest-" + tag +
                                    "\"\nSHARED_TOKEN = { secret = \"app-shared\", key = \"TOKEN\" }\n");
  const std::string elsewhere = temp_dir();
  struct Values {
    std::string own, shared;
  };
  const Values first{"own-first-" + tag + "-value", "shared-first-" + tag + "-value"};
  const Values second{"own-second-" + tag + "-value", "shared-second-" + tag + "-value"};
  for (const Values* v : {&first, &second}) {
    watch_secret(v->own);
    watch_secret(v->shared);
  }

  // Values go in on standard input, never on a command line; staged, nothing deploys.
  auto stage = [&](const Values& v) {
    // Runs quelt directly with the value on standard input, so the value never appears in quelt's
    // own arguments.
    auto import = [&](const std::string& cwd, std::vector<std::string> args, const std::string& line) {
      RunOptions o;
      o.args = std::move(args);
      o.cwd = cwd;
      o.env = {{"QUELT_API", d->api}, {"QUELT_API_TOKEN", d->key}, {"QUELT_EXTRA_CA_CERTS", d->ca_path}};
      o.stdin_data = line + "\n";
      auto r = run(o);
      EXPECT_EQ(r.status, 0) << r.err;
    };
    import(dir, {"secrets", "import", "--stage"}, "OWN_TOKEN=" + v.own);
    import(elsewhere, {"--project", "demo", "-a", "shared", "secrets", "import", "--stage"}, "TOKEN=" + v.shared);
  };
  // Whether every live process of the app (bubblewrap and what runs inside) holds `v`.
  auto processes_hold = [&](const Values& v) {
    auto seen = processes_marked(mark);
    for (const auto& p : seen) {
      // Every secret value ends in "-value", so this finds a secret in any marked process's
      // command line.
      EXPECT_EQ(p.cmdline.find("-value"), std::string::npos) << "a secret on a command line";
      auto own = p.env.find("OWN_TOKEN");
      auto shared = p.env.find("SHARED_TOKEN");
      // Any marked process missing either token, or holding another value, makes the whole check
      // false.
      if (own == p.env.end() || own->second != v.own || shared == p.env.end() || shared->second != v.shared)
        return false;
    }
    // An empty scan is false too, so a check made before the replicas started cannot pass.
    return !seen.empty();
  };
  // A one-off run's status: Succeeded when its environment holds exactly `v`. Its
  // command carries a hash of the values, not the values.
  auto run_sees = [&](const Values& v) {
    const std::string hash = sha256_digest(v.own + "/" + v.shared).substr(7);
    auto started = quelt_at(*d, dir, {"--json", "run", "--", "sh", "-c",
                                      "[ \"$(printf %s \"$OWN_TOKEN/$SHARED_TOKEN\" | sha256sum)\" = \"" + hash + "  -\" ]"});
    EXPECT_EQ(started.status, 0) << started.err;
    const std::string name = last_envelope(started.out).value("/data/name"_json_pointer, std::string());
    std::string status;
    // The result of eventually is ignored. A run that never ends returns its last seen status, or
    // an empty string if it was never listed.
    eventually([&] {
      auto runs = quelt_at(*d, dir, {"--json", "runs"});
      for (const auto& r : last_envelope(runs.out).value("/data"_json_pointer, json::array()))
        if (r.value("name", "") == name) status = r.value("status", "");
      return status == "Succeeded" || status == "Failed";
    }, 30);
    return status;
  };

  // The first values are staged before the first deploy, so that deploy carries them.
  stage(first);
  auto deployed = quelt_at(*d, dir, {"deploy", "--timeout", "60s"});
  ASSERT_EQ(deployed.status, 0) << deployed.out << deployed.err;
  EXPECT_TRUE(processes_hold(first)) << "the replica's environment lacks the secrets of its deployment";
  EXPECT_EQ(run_sees(first), "Succeeded");

  // A staged change reaches neither the running replica nor a run of the same deployment.
  stage(second);
  // A run started now still belongs to the running deployment, so it must see the first values,
  // not the staged second ones.
  EXPECT_EQ(run_sees(first), "Succeeded");
  EXPECT_TRUE(processes_hold(first)) << "a staged secret reached the running deployment";

  // The next deploy brings it: its replicas replace the old ones, runs see it too.
  auto redeployed = quelt_at(*d, dir, {"deploy", "--timeout", "60s"});
  ASSERT_EQ(redeployed.status, 0) << redeployed.out << redeployed.err;
  // Polled, because the new replicas replace the old ones over time and old processes still carry
  // the first values.
  EXPECT_TRUE(eventually([&] { return processes_hold(second); }, 30)) << "the new deployment lacks the new values";
  EXPECT_EQ(run_sees(second), "Succeeded");
}

TEST_F(ContainerApps, RollbackRunsTheImageTheEarlierVersionRanAfterItsTagMoved) {
  auto d = Devplane::start("", 0, kFastRestarts);
  const std::string image = push_sample_tag(*d, "demo/web", "latest");
  ASSERT_FALSE(image.empty());
  const std::string dir = project_for("web", image);
  auto v1 = quelt_at(*d, dir, {"--json", "deploy", "--timeout", "60s"});
  ASSERT_EQ(v1.status, 0) << v1.out << v1.err;
  // Kept, so that later requests go through the same front port across the redeploy and the
  // rollback.
  const int port = port_of(last_envelope(v1.out).value("/data/url"_json_pointer, std::string()));
  const std::string first_page = raw_get(port, "/").body;
  ASSERT_NE(first_page.find("Hello from a quelt sample image"), std::string::npos) << first_page;

  // The tag now names an image that serves another page.
  const std::string moved = push_sample_variant(
      *d, "demo/web", "latest", {"sh", "-c", "echo moved > /www/index.html; exec httpd -f -p 127.0.0.1:$PORT -h /www"});
  // The tag reference is unchanged even though it now names different content, which is what the
  // rollback must see through.
  ASSERT_EQ(moved, image);
  auto v2 = quelt_at(*d, dir, {"deploy", "--timeout", "60s"});
  ASSERT_EQ(v2.status, 0) << v2.out << v2.err;
  // The new deployment must serve the page written by the moved tag's command.
  EXPECT_TRUE(eventually([&] { return raw_get(port, "/").body == "moved\n"; }));

  // The rollback returns to the first version. That version must run the image it ran before, not
  // what "latest" names now.
  auto back = quelt_at(*d, dir, {"rollback"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(eventually([&] { return raw_get(port, "/").body == first_page; }, 30))
      << "the rollback ran what the tag names now: " << raw_get(port, "/").body;
}

TEST_F(ContainerApps, LayersThatReachOutsideTheRootFailTheDeployment) {
  auto d = Devplane::start("", 0, kFastRestarts);
  // Read before any layer is unpacked, to show afterwards that no layer wrote through to it.
  const std::string passwd_before = read_file("/etc/passwd");
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string named;
  };
  // Three ways out of the root: a ".." path, a hard link to /etc/passwd, and a symlink that climbs
  // above the root. In ustar, type '1' is a hard link and '2' is a symlink.
  const std::vector<Case> cases = {
      {"dotdot", {{"www/index.html", "x"}, {"../escape", "owned"}}, "../escape"},
      {"hardlink", {{"www/passwd", "", '1', "/etc/passwd"}}, "/etc/passwd"},
      {"symlink", {{"www/up", "", '2', "../../../../etc/passwd"}}, "../../../../etc/passwd"},
  };
  std::vector<std::pair<std::string, std::string>> apps;  // id, expected entry
  for (const auto& c : cases) {
    const std::string layer = zstd_bytes(tar_bytes(c.entries));
    // The bad layer comes after the sample layer, which is why the failure message names layer 2.
    const std::string image = push_image(*d, "demo/" + c.name, "v1",
                                         {{sample_layer()}, {layer, "application/vnd.oci.image.layer.v1.tar+zstd"}},
                                         {{"Cmd", {"sh"}}, {"Env", {"PATH=/bin"}}});
    ASSERT_FALSE(image.empty()) << c.name;
    auto posted = d->post("/v1/projects/demo/apps", {{"spec", {{"name", c.name}, {"kind", "web"}, {"image", image}}}});
    ASSERT_EQ(posted.status, 201) << posted.body;
    apps.emplace_back(posted.json()["metadata"]["id"], c.named);
  }
  for (const auto& [id, named] : apps) {
    // Waiting for either phase ends the wait at once if an image is wrongly accepted, so the
    // assertion fails instead of timing out.
    json app = d->wait_for_app(id, [](const json& j) { return phase(j) == "Failed" || phase(j) == "Running"; });
    ASSERT_EQ(phase(app), "Failed") << app.dump();
    EXPECT_NE(message(app).find("layer 2 refused: entry "), std::string::npos) << message(app);
    EXPECT_NE(message(app).find(named), std::string::npos) << message(app);
  }
  std::vector<std::string> escaped;
  // Searches the whole parent of the state directory, where a ".." entry unpacked one level too
  // high would land.
  for (const auto& p : fs::recursive_directory_iterator(fs::path(d->state_dir).parent_path()))
    if (p.path().filename() == "escape") escaped.push_back(p.path());
  // gtest streams the message only on failure, so escaped[0] is read only when the vector is
  // non-empty.
  EXPECT_TRUE(escaped.empty()) << escaped[0];
  EXPECT_EQ(read_file("/etc/passwd"), passwd_before);
  // A refused layer must leave no partial unpacking behind in the image cache.
  EXPECT_TRUE(fs::is_empty(d->state_dir + "/images")) << "nothing half-unpacked stays in the cache";
}

TEST_F(ContainerApps, ForeignImagesAndAMachineWithoutBubblewrapFailWithTheReason) {
  auto d = Devplane::start("", 0, {"--bwrap-bin", "/nonexistent/bwrap"});
  // Devplane reports at startup that it cannot run containers.
  EXPECT_TRUE(eventually([&] { return read_file(d->log_path).find("container images cannot run") != std::string::npos; }));
  const std::string sample = push_sample_image(*d, "demo/web:v1");
  ASSERT_FALSE(sample.empty());
  auto posted = d->post("/v1/projects/demo/apps", {{"spec", {{"name", "web"}, {"kind", "web"}, {"image", sample}}}});
  ASSERT_EQ(posted.status, 201);
  json app = d->wait_for_app(posted.json()["metadata"]["id"], [](const json& j) { return phase(j) == "Failed"; });
  ASSERT_EQ(phase(app), "Failed") << app.dump();
  EXPECT_EQ(message(app),
            "bubblewrap (/nonexistent/bwrap) is not installed — install Debian's bubblewrap package to run container "
            "images");
  const std::string devplane_log = read_file(d->log_path);
  // The first and last positions are equal only when the warning occurs exactly once; the wait
  // above ensured it occurs at all.
  EXPECT_EQ(devplane_log.find("container images cannot run"), devplane_log.rfind("container images cannot run"))
      << "said once";

  // An image reference outside devplane's own registry must fail with a message naming both
  // registries.
  auto foreign = d->post("/v1/projects/demo/apps",
                         {{"spec", {{"name", "nginx"}, {"kind", "web"}, {"image", "docker.io/library/nginx:1.25"}}}});
  app = d->wait_for_app(foreign.json()["metadata"]["id"], [](const json& j) { return phase(j) == "Failed"; });
  EXPECT_EQ(message(app), "images must be pushed to this platform's registry (" + d->registry +
                              ", not docker.io/library/nginx:1.25)");

  // Static sites do not need sandboxes.
  auto token = registry_token(*d, "repository:demo/site:push,pull", "_token", d->key).json();
  RegistryClient client(*d, token["token"]);
  const std::string digest = client.push_site("demo/site", zstd_bytes(tar_bytes({{"index.html", "site"}})), 1);
  ASSERT_FALSE(digest.empty());
  // A static site is served without a sandbox, so it must reach Running even with bubblewrap
  // missing.
  auto site = d->post("/v1/projects/demo/apps",
                      {{"spec", {{"name", "site"}, {"kind", "static"}, {"image", d->registry + "/demo/site@" + digest}}}});
  app = d->wait_for_app(site.json()["metadata"]["id"], [](const json& j) { return phase(j) == "Running"; });
  ASSERT_EQ(phase(app), "Running") << app.dump();
  EXPECT_EQ(raw_get(port_of(app.value("/status/url"_json_pointer, std::string())), "/").body, "site");
}

}  // namespace
}  // namespace quelt::test

// The lifecycle of an app on quelt-devplane: its release history, rollback,
// scaling, teardown, one-off runs and the timeline, through the API and through
// quelt itself.
#include <signal.h>

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "background.h"
#include "container_image.h"
#include "devplane_fixture.h"
#include "harness.h"
#include "test_names.h"

namespace quelt::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;

// Drives an app on a freshly started devplane through its lifecycle, first with raw API calls and
// then through the quelt command. The API tests deploy sample images, then cover rollback to a
// null or explicit version, refused rollback bodies, validated scale requests and the event
// timeline. Deployment outcomes are read newest first. The quelt tests deploy a static site twice,
// roll back, scale, list releases and events, and destroy, polling until each change shows. A
// final test runs `events --follow` in the background and checks that each deploy phase appears
// once and in order, printing how long each took to show after the server listed it.
std::vector<std::string> outcomes(const Devplane& d, const std::string& id) {
  std::vector<std::string> out;
  for (const json& dep : d.get(app_path(id) + "/deployments").json())
    out.push_back("v" + std::to_string(dep.value("version", 0)) + " " + dep.value("outcome", ""));
  return out;
}

// Polls until the app is settled and its currentVersion equals version, and returns the app JSON
// that met both conditions.
json wait_for_version(const Devplane& d, const std::string& id, int version) {
  return d.wait_for_app(id, [version](const json& j) {
    return settled(j) && j.value("/status/currentVersion"_json_pointer, 0) == version;
  });
}

TEST(DevplaneLifecycle, RollbackMakesANewDeploymentFromAnOldSnapshot) {
  NEEDS_CONTAINERS();
  auto d = Devplane::start();
  const std::string one = sample(*d, "1"), two = sample(*d, "2");
  const std::string id = deploy_web(*d, "web", one);
  deploy_web(*d, "web", two, 3);
  // Scaling to 2 after v2 lets the rollback show that the current replica count is kept.
  ASSERT_EQ(d->request("PATCH", app_path(id), R"({"spec":{"replicas":2}})").status, 200);
  // Deployment history comes back newest first, each entry formatted by outcomes.
  EXPECT_EQ(outcomes(*d, id), (std::vector<std::string>{"v2 Running", "v1 Superseded"}));

  // No version: the previous one that ran.
  auto back = d->request("POST", app_path(id) + "/rollback", R"({"spec":{"toVersion":null}})");
  ASSERT_EQ(back.status, 200) << back.body;
  // The rollback response already names v3 as current before the test waits for it to settle.
  EXPECT_EQ(back.json().value("/status/currentVersion"_json_pointer, 0), 3);
  json v3 = wait_for_version(*d, id, 3);
  ASSERT_TRUE(phase_is(v3, "Running")) << v3.dump();
  EXPECT_EQ(v3.value("/spec/image"_json_pointer, std::string()), one);
  EXPECT_EQ(v3.value("/spec/replicas"_json_pointer, 0), 2) << "the current scale stays";
  auto history = d->get(app_path(id) + "/deployments").json();
  // history[0] is v3, and rollbackOf names the version whose snapshot it copied.
  EXPECT_EQ(history[0].value("rollbackOf", 0), 1);
  EXPECT_EQ(history[0].value("createdBy", ""), "service-account");
  // v2, the version rolled away from, becomes RolledBack while v1 stays Superseded.
  EXPECT_EQ(outcomes(*d, id), (std::vector<std::string>{"v3 Running", "v2 RolledBack", "v1 Superseded"}));

  // An explicit version, the one rolled away from.
  ASSERT_EQ(d->request("POST", app_path(id) + "/rollback", R"({"spec":{"toVersion":2}})").status, 200);
  // Rolling back to v2 creates v4, which carries v2's image.
  EXPECT_EQ(wait_for_version(*d, id, 4).value("/spec/image"_json_pointer, std::string()), two);

  struct Refused {
    const char* body;
    int status;
    const char* detail;
  };
  // Each refusal is checked for both its status and its exact detail: an unknown version, a
  // version given as a string, and a body without a spec object.
  const Refused refused[] = {
      {R"({"spec":{"toVersion":9}})", 404, "app web has no version 9"},
      {R"({"spec":{"toVersion":"1"}})", 422, "spec.toVersion must be an integer or null"},
      {R"({"toVersion":1})", 422, "body must be an object with a \"spec\" object"},
  };
  for (const Refused& r : refused) {
    auto res = d->request("POST", app_path(id) + "/rollback", r.body);
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_EQ(res.json().value("detail", ""), r.detail) << r.body;
  }
  EXPECT_EQ(d->stop(), 0);
}

TEST(DevplaneLifecycle, NothingToRollBackToIsAConflict) {
  NEEDS_CONTAINERS();
  auto d = Devplane::start();
  const std::string id = deploy_web(*d, "solo", sample(*d, "1"));
  auto res = d->request("POST", app_path(id) + "/rollback", R"({"spec":{"toVersion":null}})");
  EXPECT_EQ(res.status, 409);
  EXPECT_THAT(res.json().value("detail", ""), HasSubstr("nothing to roll back to"));
  // The 409 leaves the history as it was.
  EXPECT_EQ(outcomes(*d, id), std::vector<std::string>{"v1 Running"}) << "nothing changed";
}

TEST(DevplaneLifecycle, ScaleIsValidatedAndRecorded) {
  NEEDS_CONTAINERS();
  auto d = Devplane::start();
  const std::string id = deploy_web(*d, "web", sample(*d, "1"));
  struct Case {
    const char* body;
    int status;
    const char* detail;  // for refusals
  };
  // The cases run in order against one app. A non-integer 2.5 is refused like out-of-range counts,
  // and an explicit cpuMillis that disagrees with small-1's 250 is refused. Only the last two
  // cases are accepted and shape the final state.
  const Case cases[] = {
      {R"({"spec":{"replicas":101}})", 422, "spec.replicas must be an integer from 0 to 100"},
      {R"({"spec":{"replicas":-1}})", 422, "spec.replicas must be an integer from 0 to 100"},
      {R"({"spec":{"replicas":2.5}})", 422, "spec.replicas must be an integer from 0 to 100"},
      {R"({"spec":{"size":"huge-9"}})", 422, "unknown size 'huge-9' — see `quelt sizes`"},
      {R"({"spec":{"size":"small-1","cpuMillis":999}})", 422, "spec.cpuMillis of size small-1 is 250"},
      {R"({"spec":{}})", 422, "nothing to scale: give spec.replicas and/or spec.size"},
      {R"({"spec":{"replicas":0}})", 200, ""},
      {R"({"spec":{"replicas":3,"size":"medium-2"}})", 200, ""},
  };
  for (const Case& c : cases) {
    auto res = d->request("PATCH", app_path(id), c.body);
    EXPECT_EQ(res.status, c.status) << c.body << " " << res.body;
    // Accepted cases carry no detail, so none is checked for them.
    if (c.status != 200) {
      EXPECT_EQ(res.json().value("detail", ""), c.detail) << c.body;
    }
  }
  // Waits for three ready replicas, so the spec values below are read after the scale really ran.
  json app = d->wait_for_app(id, [](const json& j) { return j.value("/status/replicasReady"_json_pointer, 0) == 3; });
  EXPECT_EQ(app["spec"].value("replicas", 0), 3);
  // medium-2 was given without resources, so 2000 millicores and 2048 MB come from the size
  // catalog.
  EXPECT_EQ(app["spec"].value("cpuMillis", 0), 2000) << "a size brings its catalog resources";
  EXPECT_EQ(app["spec"].value("memoryMb", 0), 2048);
  EXPECT_EQ(app.value("/status/replicasReady"_json_pointer, 0), 3) << "the replicas really started";
  std::vector<std::string> scaled;
  for (const json& e : d->get(app_path(id) + "/events").json())
    if (e.value("kind", "") == "Scaled") scaled.push_back(e.value("message", ""));
  // Only the two accepted PATCHes leave Scaled events; the six refusals leave none.
  EXPECT_EQ(scaled, (std::vector<std::string>{"scaled to 0 replicas",
                                               "scaled to 3 replicas, size medium-2, 2000m, 2048Mi"}));
}

TEST(DevplaneLifecycle, TimelineIsInSecondsAndKeysNeverCollide) {
  NEEDS_CONTAINERS();
  auto d = Devplane::start();
  const std::string image = sample(*d, "1");
  // Taken before the deploy, so every event time must be at or after it.
  const std::time_t before = std::time(nullptr);
  const std::string id = deploy_web(*d, "web", image);
  // Three scale events of one kind within a second each keep their own key.
  for (int r = 1; r <= 3; ++r)
    d->request("PATCH", app_path(id), R"({"spec":{"replicas":)" + std::to_string(r) + "}}");
  // The three PATCH responses go unchecked; only the events they leave are read.
  auto events = d->get(app_path(id) + "/events").json();
  std::vector<std::string> kinds;
  std::set<std::string> keys;
  for (const json& e : events) {
    kinds.push_back(e.value("kind", ""));
    // Each key is the event's second plus its kind. The set size equals the event count only if no
    // two events share both, including the three Scaled events sent in one burst.
    keys.insert(std::to_string(e.value("at", 0LL)) + "-" + e.value("kind", ""));
    EXPECT_GE(e.value("at", 0LL), before);
    // A millisecond timestamp would be about a thousand times the current time, so an upper bound
    // of now plus five seconds catches the wrong unit.
    EXPECT_LE(e.value("at", 0LL), std::time(nullptr) + 5) << "seconds, not milliseconds";
  }
  // The deploy leaves four phases, then one Scaled event per PATCH, in this order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Deploying", "Pulling", "Pulled", "Running", "Scaled", "Scaled", "Scaled"}));
  EXPECT_EQ(keys.size(), events.size());
}

// ---- through quelt ----

std::string write_site(const std::string& dir, const std::string& page) {
  // Writing into the same directory again replaces index.html, which gives the second deploy its
  // new content.
  write_file(dir + "/dist/index.html", page);
  write_file(dir + "/app.toml", "app = \"hello\"\nproject = \"demo\"\nkind = \"static\"\n\n[static]\ndir = \"dist\"\n");
  return dir;
}

json envelope_of(const std::string& out) {
  // Finds the last non-blank line: end is its last character and start is the newline before it.
  // For "log\n{\"ok\":true}\n\n" the slice is the envelope. Parsing without exceptions yields a
  // discarded value instead of throwing when that line is not JSON.
  auto end = out.find_last_not_of('\n');
  auto start = out.rfind('\n', end);
  return json::parse(out.substr(start == std::string::npos ? 0 : start + 1, end + 1), nullptr, false);
}

class QueltLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tried = run_quelt({"deploy"}, temp_dir());
    if (tried.err.find("not available yet") != std::string::npos) GTEST_SKIP() << "`quelt deploy` is not built yet";
  }
};

TEST_F(QueltLifecycle, DeployTwiceRollBackScaleWatchAndDestroy) {
  auto d = Devplane::start();
  const std::string dir = write_site(temp_dir(), "<h1>first</h1>\n");
  auto v1 = quelt_at(*d, dir, {"--json", "deploy", "--timeout", "60s"});
  ASSERT_EQ(v1.status, 0) << v1.out << v1.err;
  const std::string url = envelope_of(v1.out).value("/data/url"_json_pointer, std::string());
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  write_site(dir, "<h1>second</h1>\n");
  auto v2 = quelt_at(*d, dir, {"--json", "deploy", "--timeout", "60s"});
  ASSERT_EQ(v2.status, 0) << v2.out << v2.err;
  EXPECT_EQ(raw_get(port, "/").body, "<h1>second</h1>\n");

  auto releases = quelt_at(*d, dir, {"releases"});
  ASSERT_EQ(releases.status, 0) << releases.err;
  // Releases are listed newest first: version, outcome, the image in the demo/hello repository
  // pinned by a 64-hex sha256 digest, then who created it.
  EXPECT_THAT(releases.out, testing::MatchesRegex("v2   Running    127\\.0\\.0\\.1:[0-9]+/demo/hello@sha256:[0-9a-f]{64}  "
                                                  "service-account\n"
                                                  "v1   Superseded 127\\.0\\.0\\.1:[0-9]+/demo/hello@sha256:[0-9a-f]{64}  "
                                                  "service-account\n"));

  auto back = quelt_at(*d, dir, {"rollback", "--to", "1"});
  ASSERT_EQ(back.status, 0) << back.err;
  // Rolling back to v1 from v2 makes v3, as in the API test.
  EXPECT_EQ(back.out, "✓ Rolled back hello to v3.\n");
  // The rollback command returns before the new version serves, so the page is polled until the
  // first content comes back.
  auto page = poll_until([&] { return raw_get(port, "/").body; }, [](const std::string& b) { return b == "<h1>first</h1>\n"; });
  EXPECT_EQ(page, "<h1>first</h1>\n") << "the first artifact is served again";

  auto scaled = quelt_at(*d, dir, {"scale", "--replicas", "2"});
  ASSERT_EQ(scaled.status, 0) << scaled.err;
  // Polls status until both replicas are ready, then checks that the version line directly
  // precedes the replicas line.
  auto status = poll_until([&] { return quelt_at(*d, dir, {"status"}).out; },
                     [](const std::string& out) { return out.find("replicas: 2/2\n") != std::string::npos; });
  EXPECT_THAT(status, HasSubstr("version:  v3\nreplicas: 2/2\n"));

  auto events = quelt_at(*d, dir, {"events"});
  ASSERT_EQ(events.status, 0) << events.err;
  // Only substrings are matched, so other events and their order do not affect the check.
  for (const char* line : {"Deploying  deployment v1", "Pulling  pulling image", "Running  v1 is running",
                           "RollingBack  deployment v3 rolls back to v1", "Running  v3 is running",
                           "Scaled  scaled to 2 replicas"})
    EXPECT_THAT(events.out, HasSubstr(line));

  auto destroyed = quelt_at(*d, dir, {"destroy", "--yes"});
  ASSERT_EQ(destroyed.status, 0) << destroyed.err;
  // The success message returns before teardown completes, so the checks below poll for its
  // effects.
  EXPECT_EQ(destroyed.out, "✓ Destroying hello (teardown is level-triggered).\n");
  // A status of 0 from raw_get is taken to mean the port no longer answers.
  EXPECT_EQ(poll_until([&] { return raw_get(port, "/").status; }, [](int s) { return s == 0; }), 0) << "the port is closed";
  // Polls until status exits 4, which comes with the not-found message checked below.
  auto after = poll_until([&] { return quelt_at(*d, dir, {"status"}); }, [](const RunResult& r) { return r.status == 4; });
  EXPECT_EQ(after.err, "error: app 'hello' not found in project demo\n");
}

// `events --follow` started before a deploy prints every phase of it, once and
// in order, while the deploy goes on. How long each phase takes to show is
// printed, not asserted; bench/events_follow measures it at the normal pace.
TEST_F(QueltLifecycle, FollowShowsEachPhaseOfADeployAsItHappens) {
  NEEDS_CONTAINERS();
  auto d = Devplane::start();
  const std::string two = sample(*d, "2");
  deploy_web(*d, "web", sample(*d, "1"));
  RunOptions o;
  o.args = {"--project", "demo", "-a", "web", "events", "--follow"};
  // The background quelt gets the API address, token and CA file from its environment rather than
  // from flags.
  o.env = {{"QUELT_API", d->api}, {"QUELT_API_TOKEN", d->key}, {"QUELT_EXTRA_CA_CERTS", d->ca_path}};
  Background follow(o);
  // Waiting for v1's running line ensures the follow is already printing before v2 is deployed.
  ASSERT_TRUE(follow.wait_for_out([](const std::string& out) { return out.find("v1 is running") != std::string::npos; }))
      << follow.err();

  // A direct API POST of a new spec starts v2.
  ASSERT_EQ(d->post("/v1/projects/demo/apps", web_spec("web", two, 4)).status, 200);
  const std::vector<std::string> phases = {"Deploying  deployment v2", "Pulling  pulling image " + two,
                                           "Pulled  pulled " + two, "Running  v2 is running"};
  // When the server first lists each phase, and when the follow first prints it.
  std::map<std::string, Clock::time_point> on_server, printed;
  // The project holds only one app, so the first listing entry is web.
  const std::string id = d->get("/v1/projects/demo/apps").json()[0].value("/metadata/id"_json_pointer, std::string());
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Polls every 50 ms for up to 60 seconds, recording the first moment the server's events contain
  // each message and the first moment the follow printed each phase.
  while (printed.size() < phases.size() && Clock::now() < deadline) {
    const std::string events = d->get(app_path(id) + "/events").body;
    const std::string out = follow.out();
    for (const std::string& phase : phases) {
      // The server check uses only the message part, so "Deploying  deployment v2" becomes
      // "deployment v2".
      const std::string message = phase.substr(phase.find("  ") + 2);
      if (!on_server.count(phase) && events.find(message) != std::string::npos) on_server[phase] = Clock::now();
      if (!printed.count(phase) && out.find(phase) != std::string::npos) printed[phase] = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string out = follow.out();
  std::size_t at = out.find("v1 is running");
  // Each phase is searched from where the previous one was found, starting at v1's running line,
  // so a phase printed before its predecessor fails the search. A second find past each hit
  // detects duplicates.
  for (const std::string& phase : phases) {
    std::size_t next = out.find(phase, at);
    ASSERT_NE(next, std::string::npos) << phase << " missing or out of order in:\n" << out;
    EXPECT_EQ(out.find(phase, next + 1), std::string::npos) << phase << " printed twice";
    at = next;
    // A timing is printed only when the server side was seen; nothing is asserted about it.
    if (on_server.count(phase))
      std::printf("  %-40s shown %4lld ms after the server listed it\n", phase.c_str(),
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(printed[phase] - on_server[phase]).count()));
  }
  follow.signal(SIGINT);
  RunResult r = follow.wait();
  // Ended by SIGINT, the follow exits with 128 plus the signal number, which is 130 on POSIX
  // systems.
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_THAT(r.out, testing::Not(HasSubstr("\"ok\""))) << "a follow prints no envelope";
}

}  // namespace
}  // namespace quelt::test

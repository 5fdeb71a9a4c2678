// `quelt deploy` and `quelt launch` against a scripted control plane.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_plane.h"
#include "harness.h"
#include "json_util.h"
#include "registry_server.h"
#include "site_pack.h"
#include "test_ca.h"
#include "test_names.h"

namespace {

// A minimal web-app manifest whose fixed image the tests check against or override.
constexpr const char* kWebManifest =
    "app = \"shop\"\n"
    "project = \"demo\"\n"
    "[deploy]\n"
    "image = \"registry.example/shop:1\"\n";

// A reply for app app-1 named shop at currentVersion 4. message and url are set only when
// non-empty, so tests can also reply without those fields.
json app_doc(const std::string& phase, int ready = 0, const std::string& message = "",
             const std::string& url = "") {
  json status = {{"phase", phase}, {"replicasReady", ready}, {"currentVersion", 4}};
  if (!message.empty()) status["message"] = message;
  if (!url.empty()) status["url"] = url;
  return {{"metadata", {{"id", "app-1"}}}, {"spec", {{"name", "shop"}}}, {"status", status}};
}

// Parses each newline-terminated line of quelt's --json output; json::parse throws on a malformed
// line, which fails the test.
std::vector<json> lines_of(const std::string& text) {
  std::vector<json> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    lines.push_back(json::parse(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return lines;
}

// Runs quelt in a fresh directory holding only app.toml, with the fake plane's environment.
RunResult deploy(const FakePlane& plane, std::vector<std::string> args, const std::string& manifest = kWebManifest) {
  std::string dir = quelt::test::temp_dir();
  quelt::test::write_file(dir + "/app.toml", manifest);
  RunOptions o;
  o.cwd = dir;
  o.env = plane.env();
  o.args = std::move(args);
  return quelt::test::run(o);
}

}  // namespace

// --detach gives one deploy event and the envelope, with the POST as the only request.
TEST(Deploy, DetachPrintsOneEventAndTheEnvelopeWithoutPolling) {
  FakePlane plane;
  plane.on("POST", "/v1/projects/demo/apps", Reply::json(app_doc("Pending"), 201));
  RunResult r = deploy(plane, {"--json", "deploy", "--detach"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\"data\":{\"app\":\"shop\",\"phase\":\"deploying\",\"version\":4},\"event\":\"deploy\"}\n"
            "{\"command\":\"deploy\",\"data\":{\"app\":\"shop\",\"detached\":true,\"id\":\"app-1\",\"version\":4},"
            "\"ok\":true}\n");
  plane.expect_no_surprises();
  ASSERT_EQ(plane.requests().size(), 1u);
  json body = plane.requests()[0].json();
  EXPECT_EQ(body["spec"]["name"], "shop");
  EXPECT_EQ(body["spec"]["image"], "registry.example/shop:1");
}

// A 1 s timeout allows two polls before exit status 7; the unchanged Pending state prints only
// once.
TEST(Deploy, ShortTimeoutPollsTwiceAndTimesOut) {
  FakePlane plane;
  plane.on("POST", "/v1/projects/demo/apps", Reply::json(app_doc("Pending"), 201));
  plane.on("GET", "/v1/projects/demo/apps/app-1", Reply::json(app_doc("Pending")));
  RunResult r = deploy(plane, {"deploy", "--timeout", "1s"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "→ deploying shop v4 …\n  Pending (0 ready)\n");
  EXPECT_EQ(r.err, "error: app did not converge (last phase: Pending)\n");
  EXPECT_EQ(plane.requests("GET", "/v1/projects/demo/apps/app-1").size(), 2u);
}

// Failed ends with exit status 6. The message is printed when present, "deploy failed" when the
// field is absent, and an empty message is printed as it is, so absent and empty differ.
TEST(Deploy, FailedPhaseEndsWithTheMessageOrADefault) {
  struct Case {
    json failed;
    std::string error;
  };
  json no_message = app_doc("Failed");
  json empty_message = app_doc("Failed");
  empty_message["status"]["message"] = "";
  const std::vector<Case> cases = {
      {app_doc("Failed", 0, "image pull backoff"), "error: image pull backoff\n"},
      {no_message, "error: deploy failed\n"},
      {empty_message, "error: \n"},
  };
  for (const Case& c : cases) {
    FakePlane plane;
    plane.on("POST", "/v1/projects/demo/apps", Reply::json(app_doc("Pending"), 201));
    plane.on("GET", "/v1/projects/demo/apps/app-1", Reply::json(c.failed));
    RunResult r = deploy(plane, {"deploy"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, c.error);
  }
}

TEST(Deploy, EachDistinctStateIsPrintedOnce) {
  FakePlane plane;
  plane.on("POST", "/v1/projects/demo/apps", Reply::json(app_doc("Pending"), 201));
  // The same state answered three times prints a single line; each later change of ready count or
  // message prints one more.
  plane.on("GET", "/v1/projects/demo/apps/app-1", Reply::json(app_doc("Starting", 0, "pulling image"))).times(3);
  plane.on("GET", "/v1/projects/demo/apps/app-1", Reply::json(app_doc("Starting", 1, "pulling image"))).once();
  plane.on("GET", "/v1/projects/demo/apps/app-1", Reply::json(app_doc("Starting", 1, "probing"))).once();
  plane.on("GET", "/v1/projects/demo/apps/app-1", Reply::json(app_doc("Running", 2, "", "https://shop.example")));
  RunResult r = deploy(plane, {"deploy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "→ deploying shop v4 …\n"
            "  Starting (0 ready) — pulling image\n"
            "  Starting (1 ready) — pulling image\n"
            "  Starting (1 ready) — probing\n"
            "  Running (2 ready)\n"
            "✓ shop is Running. URL: https://shop.example\n");
  plane.expect_no_surprises();
}

TEST(Deploy, RunningWithoutUrl) {
  FakePlane plane;
  plane.on("POST", "/v1/projects/demo/apps", Reply::json(app_doc("Pending"), 201));
  plane.on("GET", "/v1/projects/demo/apps/app-1", Reply::json(app_doc("Running", 1)));
  RunResult human = deploy(plane, {"deploy"});
  EXPECT_EQ(human.status, 0);
  EXPECT_THAT(human.out, HasSubstr("\n✓ shop is Running.\n"));

  RunResult machine = deploy(plane, {"deploy", "--json"});
  EXPECT_EQ(machine.status, 0);
  std::vector<json> lines = lines_of(machine.out);
  ASSERT_EQ(lines.size(), 3u);
  // In JSON mode, an absent message is reported as "" and an absent url as null.
  EXPECT_EQ(lines[1], json::parse(R"({"data":{"message":"","phase":"Running","replicasReady":1},"event":"deploy"})"));
  EXPECT_EQ(lines[2]["data"],
            json::parse(R"({"app":"shop","id":"app-1","phase":"Running","url":null,"version":4})"));
}

TEST(Deploy, TheManifestNamesTheAppAndImageOverridesApplyToWebApps) {
  FakePlane plane;
  plane.on("POST", "/v1/projects/demo/apps", Reply::json(app_doc("Pending"), 201));
  // -a other does not rename the app, since the manifest's name wins, while --image replaces the
  // manifest's image.
  RunResult r = deploy(plane, {"deploy", "-a", "other", "--image", "registry.example/shop:2", "--detach"});
  EXPECT_EQ(r.status, 0) << r.err;
  json spec = plane.requests()[0].json()["spec"];
  EXPECT_EQ(spec["name"], "shop");
  EXPECT_EQ(spec["image"], "registry.example/shop:2");
}

TEST(Deploy, ResponseWithoutIdFails) {
  FakePlane plane;
  plane.on("POST", "/v1/projects/demo/apps", Reply::json({{"status", {{"phase", "Pending"}}}}, 201));
  RunResult r = deploy(plane, {"deploy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: deploy response missing id\n");
}

TEST(Deploy, EventsAreWrittenAsTheyHappen) {
  // While the platform answers the second poll, the lines of the first are
  // already in the output file: nothing waits in a buffer for the end.
  std::string dir = quelt::test::temp_dir();
  std::string out_file = dir + "/out.ndjson";
  std::string seen_during_second_poll;
  std::atomic<int> polls{0};
  FakePlane plane;
  plane.on("POST", "/v1/projects/demo/apps", Reply::json(app_doc("Pending"), 201));
  plane.on("GET", "/v1/projects/demo/apps/app-1", [&](const Recorded&) {
    if (++polls == 1) return Reply::json(app_doc("Starting", 0, "pulling image"));
    // Reading the file during the second poll captures what quelt had written by then: the
    // deploying event and the first Starting event.
    seen_during_second_poll = quelt::test::read_file(out_file);
    return Reply::json(app_doc("Running", 1));
  });
  quelt::test::write_file(dir + "/app.toml", kWebManifest);
  RunOptions o;
  o.cwd = dir;
  o.env = plane.env();
  o.args = {"--json", "deploy"};
  o.stdout_file = out_file;
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> during = lines_of(seen_during_second_poll);
  ASSERT_EQ(during.size(), 2u) << seen_during_second_poll;
  EXPECT_EQ(during[0]["data"]["phase"], "deploying");
  EXPECT_EQ(during[1]["data"]["phase"], "Starting");
  // The final file has four lines: deploying, Starting, Running and the envelope.
  EXPECT_EQ(lines_of(quelt::test::read_file(out_file)).size(), 4u);
}

TEST(Deploy, StaticSiteIsPackedPushedAndDeployedPinnedToItsDigest) {
  const quelt::test::TestCa& ca = quelt::test::test_ca();
  std::string error;
  // A real registry served with the test CA's certificate, so skopeo can read back what quelt
  // pushed.
  auto registry = quelt::test::RegistryServer::start(ca.server_cert, ca.server_key, &error);
  ASSERT_TRUE(registry) << error;

  FakePlane plane;
  plane.on("GET", "/v1/projects/demo/registry", Reply::json({{"spec", {{"domain", registry->host()}}}}));
  // The plane lists an existing site app at version 6, so this push is tagged v7.
  plane.on("GET", "/v1/projects/demo/apps",
           Reply::json(json::array({{{"spec", {{"name", "site"}}}, {"status", {{"currentVersion", 6}}}}})));
  plane.on("GET", "/v1/registry/token", Reply::json({{"token", "registry-token"}}));
  plane.on("POST", "/v1/projects/demo/apps", Reply::json(app_doc("Pending"), 201));
  plane.on("GET", "/v1/projects/demo/apps/app-1", Reply::json(app_doc("Running", 1, "", "http://127.0.0.1:1/")));

  std::string dir = quelt::test::temp_dir();
  quelt::test::write_file(dir + "/public/index.html", "<h1>hi</h1>\n");
  quelt::test::write_file(dir + "/public/css/site.css", "h1 { color: red }\n");
  // --image is ignored for a static app; the deployed image is the pushed digest reference.
  RunResult r = deploy(plane, {"--json", "deploy", "--image", "ignored:1"},
                       "app = \"site\"\nproject = \"demo\"\nkind = \"static\"\n"
                       "[http]\nport = 80\n[static]\ndir = \"" + dir + "/public\"\nspa = true\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  plane.expect_no_surprises();

  std::vector<json> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0]["data"]["phase"], "packed");
  EXPECT_EQ(lines[0]["data"]["files"], 2);
  EXPECT_EQ(lines[1]["data"]["phase"], "pushed");
  EXPECT_EQ(lines[2]["data"]["phase"], "deploying");
  EXPECT_EQ(lines[3]["data"]["phase"], "Running");
  EXPECT_EQ(lines[4]["command"], "deploy");

  std::string digest = lines[1]["data"]["digest"];
  std::string reference = registry->host() + "/demo/site@" + digest;
  EXPECT_EQ(lines[1]["data"]["reference"], reference);

  json spec = plane.requests("POST", "/v1/projects/demo/apps")[0].json()["spec"];
  EXPECT_EQ(spec["image"], reference);
  // Only spa is set and the other static options are null. httpPort is left out even though the
  // manifest sets [http] port = 80.
  EXPECT_EQ(spec["staticConfig"], json::parse(R"({"immutable":null,"notFound":null,"spa":true})"));
  EXPECT_FALSE(spec.contains("httpPort"));

  // The new version's tag and "latest" both name the pushed manifest.
  for (const char* tag : {"v7", "latest"}) {
    RunOptions skopeo;
    skopeo.program = "/usr/bin/skopeo";
    skopeo.argv0 = "skopeo";
    // skopeo fetches the raw manifest under each tag, and its sha256 must equal the digest quelt
    // reported.
    skopeo.args = {"inspect", "--raw", "--tls-verify=false", "docker://" + registry->host() + "/demo/site:" + tag};
    RunResult raw = quelt::test::run(skopeo);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(quelt::sha256_digest(raw.out), digest) << tag;
  }
}

TEST(Deploy, AnyTimeoutTextIsAcceptedWithoutCrashing) {
  // Unparsable texts fall back to five minutes, tiny ones to a second, and a
  // deadline past what the clock can hold means waiting without one.
  FakePlane plane;
  plane.on("POST", "/v1/projects/demo/apps", Reply::json(app_doc("Pending"), 201));
  plane.on("GET", "/v1/projects/demo/apps/app-1", Reply::json(app_doc("Running", 1)));
  // The plane answers Running at once, so each text only has to be accepted; every run must exit
  // 0.
  for (const char* timeout : {"9223372036854775807", "2562047788015215h", "-9223372036854775808", "soon", "0", "-5m"}) {
    RunResult r = deploy(plane, {"deploy", "--timeout", timeout});
    EXPECT_EQ(r.status, 0) << timeout << ": " << r.err;
  }
}
TEST(Launch, WritesTheManifestThenDeploys) {
  FakePlane plane;
  plane.on("POST", "/v1/projects/demo/apps", Reply::json(app_doc("Pending"), 201));
  plane.on("GET", "/v1/projects/demo/apps/app-1", Reply::json(app_doc("Running", 1)));
  std::string dir = quelt::test::temp_dir() + "/shop";
  quelt::test::write_file(dir + "/.keep", "");
  RunOptions o;
  o.cwd = dir;
  o.env = plane.env();
  // launch names the app after the directory (shop), writes app.toml with the given image, and
  // then deploys it.
  o.args = {"--json", "--project", "demo", "launch", "--image", "registry.example/shop:3"};
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  // The first line reports the written manifest: app shop, kind web, file app.toml.
  EXPECT_EQ(lines[0], json::parse(R"({"command":"launch","data":{"app":"shop","file":"app.toml","kind":"web"},"ok":true})"));
  EXPECT_EQ(lines[1]["event"], "launch");
  EXPECT_EQ(lines[3]["command"], "launch");
  EXPECT_EQ(lines[3]["data"]["phase"], "Running");
  EXPECT_EQ(plane.requests()[0].json()["spec"]["image"], "registry.example/shop:3");
  EXPECT_THAT(quelt::test::read_file(dir + "/app.toml"), HasSubstr("image = \"registry.example/shop:3\""));
}

TEST(Launch, RefusedInitDeploysNothing) {
  FakePlane plane;
  // The directory already holds an app.toml and no --image is given: launch exits 5 with no output
  // and sends no request.
  RunResult r = deploy(plane, {"--json", "launch"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(plane.requests().empty());
}

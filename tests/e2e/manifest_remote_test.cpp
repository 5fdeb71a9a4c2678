// diff and projects list against the fake control plane.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_plane.h"
#include "harness.h"
#include "json_util.h"
#include "test_names.h"

namespace {

// quelt in `cwd`, pointed at `plane` with a service-account key.
RunResult run_against(const FakePlane& plane, std::vector<std::string> args, const std::string& cwd = "",
                      const std::string& home = "") {
  // The environment starts as plane.env(), which supplies the bearer key that the first diff test
  // finds on every request.
  RunOptions o;
  o.args = std::move(args);
  o.cwd = cwd;
  o.env = plane.env();
  // HOME is replaced only when a home is given, so the precedence tests can plant a context.json
  // under a temp directory; otherwise the environment from plane.env() is left as it is.
  if (!home.empty()) o.env["HOME"] = home;
  return run(o);
}

// Each call makes a fresh temp directory holding only app.toml, so runs never see one another's
// manifests; tests use it as the working directory, where diff looks for the manifest.
std::string manifest_dir(const std::string& toml) {
  std::string dir = temp_dir();
  write_file(dir + "/app.toml", toml);
  return dir;
}

// Two entries share the name shop and lookup takes the first, so tests register only app-shop and
// a fetch of app-shop-2 would be an unregistered request. Ids sit under metadata.id and names
// under spec.name.
json apps_list() {
  return json::parse(R"([
    {"metadata": {"id": "app-other"}, "spec": {"name": "other"}},
    {"metadata": {"id": "app-shop"}, "spec": {"name": "shop"}},
    {"metadata": {"id": "app-shop-2"}, "spec": {"name": "shop"}}
  ])");
}

// Lists the recorded requests as "METHOD target" strings, in the order the plane saw them, for
// ElementsAre.
std::vector<std::string> paths(const FakePlane& plane) {
  std::vector<std::string> out;
  for (const auto& r : plane.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

}  // namespace

// The manifest has no [scale] table, so local replicas fall back to 1 and differ from the server's
// 3, and its image nginx:2 differs from nginx:1. Both output forms list image before replicas.
TEST(Diff, ReplicasDefaultToOneLocallyAndImageIsCompared) {
  FakePlane plane;
  plane.on("GET", "/v1/projects/demo/apps", Reply::json(apps_list()));
  plane.on("GET", "/v1/projects/demo/apps/app-shop",
           Reply::json({{"spec", {{"image", "nginx:1"}, {"replicas", 3}}}}));
  std::string dir = manifest_dir("app = \"shop\"\nproject = \"demo\"\n[deploy]\nimage = \"nginx:2\"\n");

  RunResult r = run_against(plane, {"diff"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "~ image: local=\"nginx:2\" server=\"nginx:1\"\n~ replicas: local=1 server=3\n");
  EXPECT_EQ(r.err, "");

  // The JSON form carries the same two differences, with replicas as numbers rather than strings,
  // and inSync false; the exit status stays 0 even though the sides differ.
  r = run_against(plane, {"--json", "diff"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"command\":\"diff\",\"data\":{\"diff\":[{\"field\":\"image\",\"local\":\"nginx:2\",\"server\":\"nginx:1\"},"
            "{\"field\":\"replicas\",\"local\":1,\"server\":3}],\"inSync\":false},\"ok\":true}\n");
  // This covers the requests of both runs: the apps list and the app fetch each time.
  for (const auto& req : plane.requests()) EXPECT_EQ(req.header("Authorization"), "Bearer test-key");
  plane.expect_no_surprises();
}

// Both compared fields match, with replicas given explicitly this time, so the text form prints
// the tick line and the JSON form an empty diff with inSync true.
TEST(Diff, InSync) {
  FakePlane plane;
  plane.on("GET", "/v1/projects/demo/apps", Reply::json(apps_list()));
  plane.on("GET", "/v1/projects/demo/apps/app-shop",
           Reply::json({{"spec", {{"image", "nginx:1"}, {"replicas", 2}}}}));
  std::string dir = manifest_dir("app = \"shop\"\nproject = \"demo\"\n[deploy]\nimage = \"nginx:1\"\n[scale]\nreplicas = 2\n");
  RunResult r = run_against(plane, {"diff"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "✓ app.toml matches the server's desired state.\n");
  r = run_against(plane, {"--json", "diff"}, dir);
  EXPECT_EQ(r.out, "{\"command\":\"diff\",\"data\":{\"diff\":[],\"inSync\":true},\"ok\":true}\n");
}

TEST(Diff, ServerValuesThatAreMissingOrOfAnotherType) {
  struct Case {
    std::string manifest;
    json server;
    std::string out;
  };
  const std::vector<Case> cases = {
      // No local image: only replicas are compared.
      {"", json{{"spec", {{"image", "anything"}, {"replicas", 1}}}}, "✓ app.toml matches the server's desired state.\n"},
      // An empty local image is not compared either.
      {"[deploy]\nimage = \"\"\n", json{{"spec", {{"replicas", 1}}}}, "✓ app.toml matches the server's desired state.\n"},
      // Absent image reads as "", a float or text replica count as 0.
      {"[deploy]\nimage = \"x\"\n", json{{"spec", {{"replicas", 1.0}}}},
       "~ image: local=\"x\" server=\"\"\n~ replicas: local=1 server=0\n"},
      {"[scale]\nreplicas = 0\n", json{{"spec", {{"replicas", "0"}}}}, "✓ app.toml matches the server's desired state.\n"},
      {"[scale]\nreplicas = 4\n", json(nullptr), "~ replicas: local=4 server=0\n"},
  };
  // A fresh plane per case keeps routes and recorded requests from carrying over between cases.
  for (const Case& c : cases) {
    FakePlane plane;
    plane.on("GET", "/v1/projects/demo/apps", Reply::json(apps_list()));
    plane.on("GET", "/v1/projects/demo/apps/app-shop", Reply::json(c.server));
    // Every manifest starts with app shop in project demo; the case's text only adds [deploy] or
    // [scale].
    RunResult r = run_against(plane, {"diff"}, manifest_dir("app = \"shop\"\nproject = \"demo\"\n" + c.manifest));
    EXPECT_EQ(r.status, 0) << c.manifest << r.err;
    EXPECT_EQ(r.out, c.out) << c.manifest;
  }
}

// The context file under home names project b. The cases show the precedence: --project beats the
// manifest's project, which beats the context file.
TEST(Diff, ProjectPrecedenceAndTheManifestsOwnApp) {
  std::string home = temp_dir();
  write_file(home + "/.config/quelt/context.json", "{\"project\": \"b\"}");
  struct Case {
    std::vector<std::string> args;
    std::string manifest;
    std::string project;
  };
  const std::vector<Case> cases = {
      {{"diff", "--project", "c"}, "app = \"shop\"\nproject = \"a\"\n", "c"},
      {{"diff"}, "app = \"shop\"\nproject = \"a\"\n", "a"},
      {{"diff"}, "app = \"shop\"\n", "b"},
      // --app does not choose what diff compares: the manifest's app does.
      {{"diff", "-a", "other"}, "app = \"shop\"\n", "b"},
      // Names are one path segment whatever they hold.
      {{"diff", "--project", "team/x y"}, "app = \"shop\"\n", "team%2Fx%20y"},
  };
  for (const Case& c : cases) {
    FakePlane plane;
    // Only the expected project's routes exist, so a request to any other project is unregistered
    // and expect_no_surprises fails the case.
    plane.on("GET", "/v1/projects/" + c.project + "/apps", Reply::json(apps_list()));
    plane.on("GET", "/v1/projects/" + c.project + "/apps/app-shop", Reply::json({{"spec", {{"replicas", 1}}}}));
    RunResult r = run_against(plane, c.args, manifest_dir(c.manifest), home);
    EXPECT_EQ(r.status, 0) << c.project << ": " << r.err;
    plane.expect_no_surprises();
  }
}

// Lookup reads a bare array only, so the object with items behaves like an empty list. Names match
// spec.name exactly, so Shop is skipped, and the id used is metadata.id, not a top-level id.
TEST(Diff, AppLookup) {
  struct Case {
    json apps;
    int status;
    std::string err;
    std::string app_path;  // the app document fetched, when found
  };
  const std::string not_found = "error: app 'shop' not found in project demo\n";
  const std::vector<Case> cases = {
      {apps_list(), 0, "", "/v1/projects/demo/apps/app-shop"},
      {json::array(), 4, not_found, ""},
      {json{{"items", apps_list()}}, 4, not_found, ""},
      // The first match decides, even when its id is unusable.
      {json::parse(R"([{"metadata":{"id":7},"spec":{"name":"shop"}},{"metadata":{"id":"b"},"spec":{"name":"shop"}}])"),
       4, not_found, ""},
      {json::parse(R"([{"spec":{"name":"Shop"}},{"id":"x","spec":{"name":"shop"},"metadata":{"id":"real"}}])"), 0, "",
       "/v1/projects/demo/apps/real"},
  };
  for (const Case& c : cases) {
    FakePlane plane;
    plane.on("GET", "/v1/projects/demo/apps", Reply::json(c.apps));
    // The app document is registered only where lookup should reach it; in the not-found cases any
    // fetch would show up as a surprise.
    if (!c.app_path.empty()) plane.on("GET", c.app_path, Reply::json({{"spec", {{"replicas", 1}}}}));
    RunResult r = run_against(plane, {"diff"}, manifest_dir("app = \"shop\"\nproject = \"demo\"\n"));
    EXPECT_EQ(r.status, c.status) << c.apps.dump();
    EXPECT_EQ(r.err, c.err) << c.apps.dump();
    plane.expect_no_surprises();
  }
}

// Each step supplies one more piece of context, showing which check fires first: manifest, then
// project, then login, then the server.
TEST(Diff, FailuresComeInContextOrder) {
  FakePlane plane;  // nothing registered: any request is a surprise
  std::string home = temp_dir();

  // No manifest at all.
  RunResult r = run_against(plane, {"diff", "--project", "p"}, temp_dir(), home);
  // The empty temp directory has no app.toml, which ends the run with status 4 even though a
  // project was given.
  EXPECT_EQ(r.status, 4);
  // No project: reported before the missing login.
  RunOptions o;
  // These runs build RunOptions by hand without plane.env(), so no key is set and the command is
  // not logged in.
  o.args = {"diff"};
  o.cwd = manifest_dir("app = \"shop\"\n");
  o.env["HOME"] = home;
  r = run(o);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("no project"));
  // Not logged in: reported before any request.
  o.args = {"diff", "--project", "p"};
  r = run(o);
  EXPECT_EQ(r.status, 3) << r.err;
  // An error from the server ends the command with its code.
  plane.on("GET", "/v1/projects/p/apps", Reply::json({{"detail", "project p is archived"}}, 403));
  // The 403 reply's detail becomes the error text as it stands, status is 3, nothing reaches
  // standard output and the app fetch is never made.
  r = run_against(plane, {"diff", "--project", "p"}, manifest_dir("app = \"shop\"\n"), home);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "error: project p is archived\n");
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(paths(plane), ElementsAre("GET /v1/projects/p/apps"));
}

// Orgs without metadata.id are skipped, and org 2 is percent-encoded into one path segment. A
// project prints as metadata.id, else a top-level id, else ? when the id is not a string; a reply
// that is not an array adds nothing.
TEST(ProjectsList, EveryOrganisationsProjectsInOrder) {
  FakePlane plane;
  plane.on("GET", "/v1/orgs", Reply::json(json::parse(R"([
    {"metadata": {"id": "org-1"}},
    {"metadata": {"name": "no id"}},
    {"metadata": {"id": "org 2"}},
    {"metadata": {"id": "org-3"}}
  ])")));
  plane.on("GET", "/v1/orgs/org-1/projects", Reply::json(json::parse(R"([
    {"metadata": {"id": "web"}, "spec": {"x": 1}},
    {"id": "legacy"},
    {"metadata": {"id": 5}}
  ])")));
  plane.on("GET", "/v1/orgs/org%202/projects", Reply::json({{"not", "an array"}}));
  plane.on("GET", "/v1/orgs/org-3/projects", Reply::json(json::parse(R"([{"metadata": {"id": "data"}}])")));

  RunResult r = run_against(plane, {"projects", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Worked through: org-1 gives web, legacy from its top-level id, and ? for id 5; org 2 gives
  // nothing; org-3 gives data.
  EXPECT_EQ(r.out, "web\nlegacy\n?\ndata\n");

  r = run_against(plane, {"--json", "projects", "list"});
  EXPECT_EQ(r.status, 0);
  // The JSON form lists the project objects themselves, unchanged and in the same order, including
  // the one printed as ?.
  EXPECT_EQ(r.out,
            "{\"command\":\"projects\",\"data\":[{\"metadata\":{\"id\":\"web\"},\"spec\":{\"x\":1}},{\"id\":\"legacy\"},"
            "{\"metadata\":{\"id\":5}},{\"metadata\":{\"id\":\"data\"}}],\"ok\":true}\n");
  plane.expect_no_surprises();
}

// The second org's 500 fails the whole command: the project already fetched from org a is not
// printed, and the status is 1.
TEST(ProjectsList, AFailingRequestPrintsNothing) {
  FakePlane plane;
  plane.on("GET", "/v1/orgs", Reply::json(json::parse(R"([{"metadata":{"id":"a"}},{"metadata":{"id":"b"}}])")));
  plane.on("GET", "/v1/orgs/a/projects", Reply::json(json::parse(R"([{"metadata":{"id":"web"}}])")));
  plane.on("GET", "/v1/orgs/b/projects", Reply::text(500, "boom"));
  RunResult r = run_against(plane, {"projects", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: HTTP 500 Internal Server Error\n");

  FakePlane empty;
  // An orgs reply that is an object rather than an array counts as no orgs, so no projects are
  // requested and the data is an empty array.
  empty.on("GET", "/v1/orgs", Reply::json({{"orgs", json::array()}}));
  r = run_against(empty, {"--json", "projects", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"command\":\"projects\",\"data\":[],\"ok\":true}\n");
}

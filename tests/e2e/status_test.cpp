// `quelt status` against a scripted control plane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_plane.h"
#include "harness.h"
#include "json_util.h"
#include "test_names.h"

namespace {

// Runs quelt with the fake plane's environment and the given arguments.
RunResult status(const FakePlane& plane, std::vector<std::string> args) {
  RunOptions o;
  o.env = plane.env();
  o.args = std::move(args);
  return quelt::test::run(o);
}

// The list holds two apps, so the lookup must pick the one whose spec name matches; that app's id
// "id 1" holds a space, which the second request must send percent-encoded as %20.
void serve_app(FakePlane& plane, const json& app) {
  plane.on("GET", "/v1/projects/demo/apps",
           Reply::json(json::array({{{"metadata", {{"id", "other"}}}, {"spec", {{"name", "api"}}}},
                                    {{"metadata", {{"id", "id 1"}}}, {"spec", {{"name", "web"}}}}})));
  plane.on("GET", "/v1/projects/demo/apps/id%201", Reply::json(app));
}

}  // namespace

TEST(Status, PrintsTheAppsStateInAlignedLines) {
  FakePlane plane;
  json app = {{"metadata", {{"id", "id 1"}}},
              {"spec", {{"name", "web"}, {"replicas", 3}}},
              {"status",
               {{"phase", "Running"},
                {"currentVersion", 7},
                {"replicasReady", 2},
                {"url", "https://web.example"},
                {"message", "rolling"}}}};
  serve_app(plane, app);
  RunResult r = status(plane, {"status", "-a", "web", "--project", "demo"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Labels are padded to one width, the version gets a "v" in front, and replicas read as
  // ready/desired.
  EXPECT_EQ(r.out,
            "app:      web\n"
            "phase:    Running\n"
            "version:  v7\n"
            "replicas: 2/3\n"
            "url:      https://web.example\n"
            "message:  rolling\n");
  plane.expect_no_surprises();

  RunResult j = status(plane, {"--json", "status", "-a", "web", "--project", "demo"});
  EXPECT_EQ(j.status, 0);
  // JSON mode returns the plane's app document unchanged inside the envelope.
  EXPECT_EQ(json::parse(j.out), (json{{"command", "status"}, {"data", app}, {"ok", true}}));
}

TEST(Status, MissingFieldsReadAsDefaults) {
  FakePlane plane;
  // A fractional replica count reads as 0, as do the absent status fields; the phase shows as "?",
  // and url and message lines are left out when absent.
  serve_app(plane, {{"metadata", {{"id", "id 1"}}}, {"spec", {{"name", "web"}, {"replicas", 1.5}}}});
  RunResult r = status(plane, {"status", "-a", "web", "--project", "demo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "app:      web\nphase:    ?\nversion:  v0\nreplicas: 0/0\n");
}

TEST(Status, UnknownAppIsNotFound) {
  FakePlane plane;
  // The app list is still served, but "nope" matches no spec name, which gives exit status 4.
  serve_app(plane, json::object());
  RunResult r = status(plane, {"status", "-a", "nope", "--project", "demo"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "error: app 'nope' not found in project demo\n");
}

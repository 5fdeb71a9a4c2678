// The control API served for real by quelt-devplane: bearer checks and sessions,
// the OpenAPI document, the seeded organisation and project, refusals that
// always carry a detail, and request bodies too deeply nested to parse.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devplane_fixture.h"

namespace quelt::test {
namespace {

using nlohmann::json;

// Every bearer case is tried against all four routes; each 401 must also carry a detail in its
// JSON body.
TEST(ControlApi, BearerIsRequiredAndSessionsWork) {
  auto d = Devplane::start();
  struct Case {
    const char* what;
    std::optional<std::string> bearer;
    int status;
  };
  // The empty bearer is the case labelled "no bearer". The suffixed key shows that a value merely
  // beginning with the real key is refused.
  const std::vector<Case> cases = {
      {"no bearer", std::string(), 401},
      {"wrong key", std::string("qdp_0000"), 401},
      {"key with a suffix", d->key + "x", 401},
      {"service-account key", d->key, 200},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/v1/me", "/v1/orgs", "/v1/projects/demo/apps", "/v1/projects/demo/registry"}) {
      auto r = d->request("GET", path, "", c.bearer);
      EXPECT_EQ(r.status, c.status) << c.what << " " << path;
      if (c.status == 401) {
        EXPECT_TRUE(r.json().contains("detail")) << r.body;
      }
    }
  }
  // The OpenAPI document is served to the same empty bearer that the other routes refuse.
  EXPECT_EQ(d->request("GET", "/v1/openapi.json", "", std::string()).status, 200);

  // A session: its token has an expiry, works as a bearer, and renews from the refresh token.
  auto session = d->request("POST", "/v1/auth/sessions", "{}").json();
  const std::string token = session.value("token", "");
  const std::string refresh = session.value("refresh_token", "");
  ASSERT_FALSE(token.empty());
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(d->request("GET", "/v1/me", "", token).status, 200);
  // One character of the signature changed (always to another one) is refused.
  std::string forged = token;
  // If the second-to-last character is 'A' it becomes 'B'; any other character becomes 'A', so the
  // token always differs from the original.
  char& c = forged[forged.size() - 2];
  c = c == 'A' ? 'B' : 'A';
  EXPECT_EQ(d->request("GET", "/v1/me", "", forged).status, 401);
  // Refreshing works with an empty bearer: the refresh token alone authenticates.
  auto renewed = d->request("POST", "/v1/auth/cli/refresh", json{{"refresh_token", refresh}}.dump(), std::string());
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const std::string fresh = renewed.json().value("token", "");
  EXPECT_EQ(d->request("GET", "/v1/me", "", fresh).status, 200);
  EXPECT_EQ(d->request("POST", "/v1/auth/cli/refresh", json{{"refresh_token", "qdr_nope"}}.dump(), std::string()).status,
            401);
  // Logging out with the refresh token (204) revokes it, so the identical refresh that succeeded
  // above is refused with 401 afterwards.
  EXPECT_EQ(d->request("POST", "/v1/auth/cli/logout", json{{"refresh_token", refresh}}.dump(), std::string()).status,
            204);
  EXPECT_EQ(d->request("POST", "/v1/auth/cli/refresh", json{{"refresh_token", refresh}}.dump(), std::string()).status,
            401);

  // The key file is private.
  auto perms = std::filesystem::status(d->state_dir + "/service-account.key").permissions();
  // Masking with perms::all keeps only the permission bits, so the file must be exactly owner read
  // and write (0600).
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The server must shut down with exit status 0.
  EXPECT_EQ(d->stop(), 0);
}

TEST(ControlApi, OpenApiListsEveryRouteItServes) {
  auto d = Devplane::start();
  auto doc = d->get("/v1/openapi.json").json();
  EXPECT_EQ(doc.value("openapi", ""), "3.1.0");
  const auto& paths = doc.at("paths");
  // Templated paths are matched literally, braces included, as keys of the document's "paths"
  // object.
  for (const char* p : {"/v1/me", "/v1/auth/cli/refresh", "/v1/orgs", "/v1/orgs/{org}/projects",
                        "/v1/projects/{project}/apps", "/v1/projects/{project}/apps/{app}",
                        "/v1/projects/{project}/apps/{app}/deployments", "/v1/projects/{project}/apps/{app}/events",
                        "/v1/projects/{project}/apps/{app}/rollback", "/v1/projects/{project}/apps/{app}/runs",
                        "/v1/projects/{project}/registry", "/v1/registry/token"})
    EXPECT_TRUE(paths.contains(p)) << p;
  for (const char* m : {"get", "patch", "delete"}) EXPECT_TRUE(paths["/v1/projects/{project}/apps/{app}"].contains(m)) << m;
}

TEST(ControlApi, OrganisationAndDemoProjectExist) {
  auto d = Devplane::start();
  auto orgs = d->get("/v1/orgs").json();
  ASSERT_TRUE(orgs.is_array());
  ASSERT_EQ(orgs.size(), 1u);
  // The id is read through a JSON pointer, defaulting to an empty string, and is then used to
  // build the projects path.
  const std::string org = orgs[0].value("/metadata/id"_json_pointer, std::string());
  auto projects = d->get("/v1/orgs/" + org + "/projects").json();
  ASSERT_TRUE(projects.is_array());
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].value("/metadata/id"_json_pointer, std::string()), "demo");
  EXPECT_EQ(d->get("/v1/orgs/nope/projects").status, 404);
  // The registry's domain must equal the one the fixture records for this devplane.
  EXPECT_EQ(d->get("/v1/projects/demo/registry").json().value("/spec/domain"_json_pointer, std::string()), d->registry);
}

TEST(ControlApi, BadRequestsGetADetail) {
  auto d = Devplane::start();
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
  };
  // Bodies that do not parse, such as a truncated one or one with a duplicate key, give 400.
  // Bodies that parse but have the wrong shape give 422. An unknown project, app or route gives
  // 404, and so does a percent-encoded "../.." app name.
  const std::vector<Case> cases = {
      {"POST", "/v1/projects/demo/apps", "{\"spec\": ", 400},
      {"POST", "/v1/projects/demo/apps", "{\"spec\": {}, \"spec\": {}}", 400},
      {"POST", "/v1/projects/demo/apps", "[]", 422},
      {"POST", "/v1/projects/demo/apps", R"({"spec": {"image": "x"}})", 422},
      {"POST", "/v1/projects/demo/apps", R"({"spec": {"name": "Bad Name", "image": "x"}})", 422},
      {"POST", "/v1/projects/demo/apps", R"({"spec": {"name": "web", "image": "  "}})", 422},
      {"POST", "/v1/projects/demo/apps", R"({"spec": {"name": "web", "image": "x", "replicas": -1}})", 422},
      {"POST", "/v1/projects/demo/apps", R"({"spec": {"name": "web", "image": "x", "replicas": 1.5}})", 422},
      {"POST", "/v1/projects/demo/apps", R"({"spec": {"name": "s", "kind": "static", "image": "nginx"}})", 422},
      {"POST", "/v1/projects/nope/apps", R"({"spec": {"name": "web", "image": "x"}})", 404},
      {"GET", "/v1/projects/demo/apps/app-0000", "", 404},
      {"GET", "/v1/projects/demo/apps/%2e%2e%2f%2e%2e", "", 404},
      {"DELETE", "/v1/projects/demo/apps/app-0000", "", 404},
      {"GET", "/v1/nothing/here", "", 404},
      {"PATCH", "/v1/projects/demo/apps/app-0000", "not json", 400},
  };
  for (const auto& c : cases) {
    auto r = d->request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
    // Every refusal, 404s included, must be a JSON object whose "detail" is a string.
    EXPECT_TRUE(r.json().is_object() && r.json()["detail"].is_string()) << r.body;
  }
  // Still serving afterwards.
  EXPECT_EQ(d->get("/v1/me").status, 200);
}

// Bodies are measured before they are parsed: one nested too deeply is refused
// with a 400 that says why, on a route that needs the key and on one that does
// not, while a body just within the limit is read (and refused for its shape).
TEST(ControlApi, ADeeplyNestedBodyIsRefusedBeforeItIsParsed) {
  auto d = Devplane::start();
  // nested(n) is n opening brackets followed by n closing ones; for example, nested(2) is "[[]]".
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string too_deep = "{\"spec\": " + nested(4'000'000) + "}";
  // The apps route uses the fixture's default bearer (nullopt). The pair route is sent the empty
  // bearer, so both the route that needs a key and the one that does not are covered.
  for (const auto& [path, bearer] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"/v1/projects/demo/apps", std::nullopt}, {"/v1/auth/cli/pair", std::string()}}) {
    auto r = d->request("POST", path, too_deep, bearer);
    EXPECT_EQ(r.status, 400) << path << " -> " << r.body.substr(0, 200);
    EXPECT_EQ(r.json().value("detail", ""), "request body nests arrays and objects deeper than 64 levels") << path;
  }
  // 63 brackets inside the outer object make 64 levels, exactly at the limit. The body is
  // therefore parsed, then refused with 422 because "spec" is an array rather than an object.
  auto within = d->request("POST", "/v1/projects/demo/apps", "{\"spec\": " + nested(63) + "}");
  EXPECT_EQ(within.status, 422) << within.body;
  EXPECT_EQ(within.json().value("detail", ""), "body must be an object with a \"spec\" object");
  // Still serving after the oversized bodies.
  EXPECT_EQ(d->get("/v1/me").status, 200);
}

}  // namespace
}  // namespace quelt::test

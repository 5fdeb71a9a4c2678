// `quelt secrets` against a scripted control plane: the whole-map writes, staging,
// the redeploy of the matching app, .env import, and answers that must never
// make the client overwrite what is stored.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_plane.h"
#include "harness.h"
#include "json_util.h"
#include "test_names.h"

namespace {

const json kSecretList = json::array({{{"metadata", {{"id", "s-9"}}}, {"spec", {{"name", "app-shopper"}, {"keys", {"X"}}}}},
                                      {{"metadata", {{"id", "s 1"}}}, {"spec", {{"name", "app-shop"}, {"keys", {"A", "B"}}}}}});

// `manifest` is written as app.toml when not empty.
RunResult secrets(const FakePlane& plane, const std::vector<std::string>& args, const std::string& manifest = "",
                  const std::string& stdin_data = "") {
  RunOptions o;
  o.cwd = quelt::test::temp_dir();
  if (!manifest.empty()) quelt::test::write_file(o.cwd + "/app.toml", manifest);
  o.env = plane.env();
  o.args = {"--project", "demo", "-a", "shop", "secrets"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.stdin_data = stdin_data;
  return quelt::test::run(o);
}

// The existing secret app-shop (id "s 1") holding `data`.
void serve_existing(FakePlane& plane, const json& data) {
  plane.on("GET", "/v1/projects/demo/secrets", Reply::json(kSecretList));
  plane.on("POST", "/v1/projects/demo/secrets/s%201/reveal", Reply::json({{"data", data}})).once();
}

}  // namespace

TEST(Secrets, SetCreatesTheSecretWithTheWholeMap) {
  FakePlane plane;
  plane.on("GET", "/v1/projects/demo/secrets", Reply::json(json::array()));
  plane.on("POST", "/v1/projects/demo/secrets", Reply::json({}, 201)).once();
  RunResult r = secrets(plane, {"set", "A=1", "B=x=y", "C=", "A=2", "--stage"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Secrets set 4 key(s) (staged — deploy to apply).\n");
  auto posts = plane.requests("POST", "/v1/projects/demo/secrets");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"spec":{"data":{"A":"2","B":"x=y","C":""},"name":"app-shop"}})");
  plane.expect_no_surprises();
}

TEST(Secrets, SetUpdatesAnExistingSecretWithAPatch) {
  FakePlane plane;
  serve_existing(plane, {{"A", "old"}, {"B", "kept"}});
  plane.on("PATCH", "/v1/projects/demo/secrets/s%201", Reply::json({})).once();
  RunResult r = secrets(plane, {"--json", "set", "A=new", "--stage"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["data"], (json{{"app", "shop"}, {"staged", true}}));
  EXPECT_EQ(plane.requests("PATCH", "/v1/projects/demo/secrets/s%201")[0].body,
            R"({"spec":{"data":{"A":"new","B":"kept"}}})");
  EXPECT_EQ(plane.requests("POST", "/v1/projects/demo/secrets/s%201/reveal")[0].body, "{}");
  plane.expect_no_surprises();
}

TEST(Secrets, SetRejectsAPairWithoutEqualsBeforeAnyRequest) {
  FakePlane plane;
  RunResult r = secrets(plane, {"set", "A=1", "oops"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: bad KEY=VALUE: 'oops'\n");
  EXPECT_TRUE(plane.requests().empty());
}

TEST(Secrets, UnsetOfTheLastKeyDeletesTheSecret) {
  FakePlane plane;
  serve_existing(plane, {{"ONLY", "v"}});
  plane.on("DELETE", "/v1/projects/demo/secrets/s%201", Reply::empty()).once();
  RunResult r = secrets(plane, {"unset", "ONLY", "--stage"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Secrets unset 'ONLY' (staged — deploy to apply).\n");
  plane.expect_no_surprises();
}

TEST(Secrets, UnsetOfAMissingKeyWritesNothing) {
  FakePlane plane;
  serve_existing(plane, {{"A", "1"}});
  RunResult r = secrets(plane, {"unset", "B"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "error: no such secret key 'B'\n");
  EXPECT_TRUE(plane.requests("PATCH", "/v1/projects/demo/secrets/s%201").empty());
  EXPECT_TRUE(plane.requests("POST", "/v1/projects/demo/apps").empty());
}

TEST(Secrets, ListShowsKeysAndNeverReveals) {
  FakePlane plane;
  plane.on("GET", "/v1/projects/demo/secrets", Reply::json(kSecretList));
  RunResult r = secrets(plane, {"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "A\nB\n");
  RunResult j = secrets(plane, {"--json", "list"});
  EXPECT_EQ(json::parse(j.out)["data"], (json{{"app", "shop"}, {"keys", {"A", "B"}}}));
  plane.expect_no_surprises();  // no reveal route exists: a reveal would be a surprise

  FakePlane none;
  none.on("GET", "/v1/projects/demo/secrets", Reply::json(json::array()));
  RunResult empty = secrets(none, {"--json", "list"});
  EXPECT_EQ(json::parse(empty.out)["data"]["keys"], json::array());
}

TEST(Secrets, MalformedAnswersFailAndWriteNothing) {
  struct Case {
    const char* name;
    json list;
    json reveal;  // null: no reveal expected
    const char* message;
  };
  const std::vector<Case> cases = {
      {"reveal without data", kSecretList, {{"value", "x"}}, "error: bad response: the reveal of app-shop has no \"data\" object\n"},
      {"data not an object", kSecretList, {{"data", "A=1"}}, "error: bad response: the reveal of app-shop has no \"data\" object\n"},
      {"value not a string", kSecretList, {{"data", {{"A", "1"}, {"B", 7}}}},
       "error: bad response: the value of B in app-shop is not a string\n"},
      {"list not an array", {{"items", kSecretList}}, nullptr, "error: bad response: the secret list is not an array\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlane plane;
    plane.on("GET", "/v1/projects/demo/secrets", Reply::json(c.list));
    if (!c.reveal.is_null()) plane.on("POST", "/v1/projects/demo/secrets/s%201/reveal", Reply::json(c.reveal));
    RunResult r = secrets(plane, {"set", "C=3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    for (const auto& req : plane.requests()) {
      EXPECT_TRUE(req.method == "GET" || req.path.ends_with("/reveal")) << req.method << " " << req.path;
    }
  }
}

TEST(Secrets, ImportKeepsValuesIntact) {
  FakePlane plane;
  serve_existing(plane, {{"KEEP", "k"}});
  plane.on("PATCH", "/v1/projects/demo/secrets/s%201", Reply::json({})).once();
  const std::string env =
      "# a comment\r\n"
      "\r\n"
      "   KEY = \"va lue\"  \r\n"
      "export TOKEN=abc\n"
      "QUOTED=\"\"inner\"\"\n"
      "HALF=\"open\n"
      "SINGLE='kept'\n"
      "no equals sign here\n"
      "KEY=again\n"
      "LAST=\"x=y\"";
  RunResult r = secrets(plane, {"import", "--stage"}, "", env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Secrets imported 7 key(s) (staged — deploy to apply).\n");
  json data = plane.requests("PATCH", "/v1/projects/demo/secrets/s%201")[0].json()["spec"]["data"];
  EXPECT_EQ(data, (json{{"KEEP", "k"},
                        {"KEY", "again"},
                        {"TOKEN", "abc"},
                        {"QUOTED", "\"inner\""},
                        {"HALF", "\"open"},
                        {"SINGLE", "'kept'"},
                        {"LAST", "x=y"}}));
  plane.expect_no_surprises();
}

TEST(Secrets, ImportRejectsABadKeyByLineBeforeAnyRequest) {
  for (const char* line : {"1ABC=secret-value", "MY-KEY=secret-value", "A B=secret-value", "=secret-value"}) {
    SCOPED_TRACE(line);
    FakePlane plane;
    RunResult r = secrets(plane, {"import"}, "", std::string("GOOD=1\n# c\n") + line + "\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("line 3"));
    EXPECT_THAT(r.err, Not(HasSubstr("secret-value")));
    EXPECT_TRUE(plane.requests().empty());
  }
}

TEST(Secrets, RedeploysOnlyTheAppWhoseSecretChanged) {
  const std::string shop = "app = \"shop\"\nproject = \"demo\"\n[deploy]\nimage = \"img:1\"\n";
  const std::string other = "app = \"blog\"\nproject = \"demo\"\n[deploy]\nimage = \"img:1\"\n";
  struct Case {
    const char* name;
    std::string manifest;
    bool redeploys;
  };
  for (const Case& c : {Case{"same app", shop, true}, Case{"another app", other, false}, Case{"no app.toml", "", false}}) {
    SCOPED_TRACE(c.name);
    FakePlane plane;
    plane.on("GET", "/v1/projects/demo/secrets", Reply::json(json::array()));
    plane.on("POST", "/v1/projects/demo/secrets", Reply::json({}, 201));
    if (c.redeploys) plane.on("POST", "/v1/projects/demo/apps", Reply::json({{"metadata", {{"id", "a"}}}}));
    RunResult r = secrets(plane, {"--json", "set", "A=1"}, c.manifest);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["data"], (json{{"app", "shop"}, {"applied", true}}));
    auto posts = plane.requests("POST", "/v1/projects/demo/apps");
    ASSERT_EQ(posts.size(), c.redeploys ? 1u : 0u);
    if (c.redeploys) {
      EXPECT_EQ(posts[0].json()["spec"]["name"], "shop");
    }
    plane.expect_no_surprises();

    RunResult human = secrets(plane, {"set", "A=1"}, c.manifest);
    EXPECT_EQ(human.out, c.redeploys ? "✓ Secrets set 1 key(s); redeploying.\n"
                                     : "✓ Secrets set 1 key(s). Run `quelt deploy` to roll the change out.\n");
  }
}

TEST(Secrets, RedeployFailureIsTheCommandsError) {
  FakePlane plane;
  plane.on("GET", "/v1/projects/demo/secrets", Reply::json(json::array()));
  plane.on("POST", "/v1/projects/demo/secrets", Reply::json({}, 201));
  RunResult r = secrets(plane, {"set", "A=1"}, "app = \"shop\"\n");  // no image to deploy
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("no image"));
}

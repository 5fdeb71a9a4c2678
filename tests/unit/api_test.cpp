/*
 * Unit tests for Api against a FakePlane on loopback, each run inside an IsolatedEnv. They check
 * how connect picks a token and base URL from the environment, the --api argument or a stored
 * session refreshed through /v1/auth/cli/refresh. They also check how the four verbs build
 * requests, how success bodies are parsed, which Code and message each error status gets, and that
 * transport and certificate failures come back as Code::Network. Two once() replies on one route
 * are used one after the other, which the refresh test relies on.
 */
#include "api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "credentials.h"
#include "fake_plane.h"
#include "identity.h"
#include "url.h"

using quelt::Api;
using quelt::Code;
using quelt::json;
using quelt::test::FakePlane;
using quelt::test::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// A distinctive value, so a substring check can prove the token is left out of error messages.
const std::string kToken = "tok-9f8e7d6c5b4a";

class ApiTest : public ::testing::Test {
 protected:
  // Declared before plane_, so it is built first and destroyed last, and the plane lives wholly
  // inside the isolated environment.
  quelt::test::IsolatedEnv iso_;
  FakePlane plane_;
};

TEST_F(ApiTest, ConnectWithoutCredentialsIsNotLoggedIn) {
  // The isolated environment has no token variable and no stored session, so there is nothing to
  // log in with.
  auto api = Api::connect(std::nullopt);
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().code, Code::Auth);
  EXPECT_EQ(api.error().message, "not logged in — run `quelt login` or set QUELT_API_TOKEN");
}

TEST_F(ApiTest, ConnectWithAKeyUsesTheOverrideOrQuiltApi) {
  // QUELT_API carries a trailing slash that base_url must drop.
  quelt::test::ScopedEnv env{{"QUELT_API_TOKEN", kToken}, {"QUELT_API", plane_.url() + "/"}};
  auto api = Api::connect(std::nullopt);
  ASSERT_TRUE(api) << api.error().message;
  EXPECT_EQ(api->base_url(), plane_.url());
  EXPECT_EQ(api->token(), kToken);
  // An explicit argument wins over QUELT_API, and its trailing slash is dropped as well.
  EXPECT_EQ(Api::connect(std::string("https://flag.example/"))->base_url(), "https://flag.example");
}

TEST_F(ApiTest, ConnectWithAStoredSessionRefreshesOrFails) {
  // The session expires 30 seconds from now, and the refresh routes below show that connect
  // refreshes it.
  std::int64_t soon = quelt::now_secs() + 30;
  quelt::test::write_credentials(iso_.home(), plane_.url(), "acct", quelt::test::jwt_expiring_at(soon), "refresh-1");
  // The first refresh is refused with 401 and the second returns a new token, each reply used
  // once.
  plane_.on("POST", "/v1/auth/cli/refresh", Reply::json({{"detail", "revoked"}}, 401)).once();
  plane_.on("POST", "/v1/auth/cli/refresh", Reply::json({{"token", "new-session"}})).once();

  auto rejected = Api::connect(std::string("https://ignored.example"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code, Code::Auth);
  EXPECT_EQ(rejected.error().message, "refresh rejected (401 Unauthorized) — run `quelt login`");

  // The session keeps the base it was created with, whatever --api says.
  auto api = Api::connect(std::string("https://ignored.example"));
  ASSERT_TRUE(api) << api.error().message;
  EXPECT_EQ(api->base_url(), plane_.url());
  EXPECT_EQ(api->token(), "new-session");
  plane_.expect_no_surprises();
}

TEST_F(ApiTest, VerbsSendJsonWithTheBearerToken) {
  plane_.on("GET", "/v1/me", Reply::json({{"id", "u1"}}));
  plane_.on("POST", "/v1/projects/p/apps", Reply::json({{"created", true}}, 201));
  plane_.on("PATCH", "/v1/projects/p/apps/a1", Reply::json({{"patched", true}}));
  plane_.on("DELETE", "/v1/projects/p/apps/a1", Reply::empty(204));
  // Trailing slashes on the base give exactly one "/" before the path.
  Api api(plane_.url() + "///", kToken);

  EXPECT_EQ(*api.get("/v1/me"), (json{{"id", "u1"}}));
  EXPECT_EQ(*api.post("/v1/projects/p/apps", json{{"spec", {{"name", "web"}, {"image", "x"}}}}), (json{{"created", true}}));
  EXPECT_EQ(*api.patch("/v1/projects/p/apps/a1", json{{"replicas", 2}}), (json{{"patched", true}}));
  // A 204 with an empty body reads as JSON null.
  EXPECT_EQ(*api.del("/v1/projects/p/apps/a1"), json(nullptr));

  auto seen = plane_.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
    // Only the bearer token is added; no Accept or User-Agent header is sent.
    EXPECT_EQ(r.header("Accept"), std::nullopt);
    EXPECT_EQ(r.header("User-Agent"), std::nullopt);
  }
  EXPECT_EQ(seen[0].target, "/v1/me");
  // The body is compact and its keys come out sorted: "image" comes before "name" although the
  // spec gave name first.
  EXPECT_EQ(seen[1].body, R"({"spec":{"image":"x","name":"web"}})");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].body, R"({"replicas":2})");
  EXPECT_EQ(seen[3].body, "");
  // DELETE sends no body, so it carries no Content-Type.
  EXPECT_EQ(seen[3].header("Content-Type"), std::nullopt);
  plane_.expect_no_surprises();
}

TEST_F(ApiTest, NamesReachThePlaneAsOneSegment) {
  // "a/b?c#d" is encoded as a%2Fb%3Fc%23d, so it stays one path segment; the empty query shows
  // that '?' did not start a query.
  plane_.on("GET", "/v1/projects/a%2Fb%3Fc%23d/apps", Reply::json(json::array()));
  Api api(plane_.url(), kToken);
  EXPECT_EQ(*api.get(quelt::api_path("/v1/projects/{}/apps", {"a/b?c#d"})), json::array());
  ASSERT_EQ(plane_.requests().size(), 1u);
  EXPECT_EQ(plane_.requests()[0].query, "");
  plane_.expect_no_surprises();
}

TEST_F(ApiTest, SuccessBodies) {
  plane_.on("GET", "/no-content", Reply::empty(204));
  plane_.on("GET", "/spaces", Reply::text(200, "  \n\t \n", "application/json"));
  plane_.on("GET", "/value", Reply::text(200, " [1, \"two\"] \n", "application/json"));
  plane_.on("GET", "/html", Reply::text(200, "<html>hello</html>", "text/html"));
  plane_.on("GET", "/cut", Reply::text(200, R"({"value":"secret-revealed-valu)"));
  Api api(plane_.url(), kToken);

  EXPECT_EQ(*api.get("/no-content"), json(nullptr));
  // A body of only whitespace counts as empty and reads as null.
  EXPECT_EQ(*api.get("/spaces"), json(nullptr));
  EXPECT_EQ(*api.get("/value"), (json{1, "two"}));
  auto bad = api.get("/html");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::Failure);
  EXPECT_THAT(bad.error().message, StartsWith("bad response: "));
  // The JSON library's exception name is kept out of the message.
  EXPECT_THAT(bad.error().message, Not(HasSubstr("json.exception")));
  // The parser's excerpt of the input stays out of the message.
  auto cut = api.get("/cut");
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message, StartsWith("bad response: "));
  EXPECT_THAT(cut.error().message, Not(HasSubstr("secret")));
}

TEST_F(ApiTest, ErrorStatusesMapToCodesAndMessages) {
  struct Case {
    int status;
    Reply reply;
    Code code;
    std::string message;
  };
  // The Reply is taken by value and gets a new status, so the 503 case keeps a JSON body that was
  // built with the default status.
  auto with_status = [](Reply r, int status) {
    r.status = status;
    return r;
  };
  // 400 and 422 map to Usage, 401 and 403 to Auth, 404 to NotFound, 409 and 412 to Conflict, and
  // anything else to Failure. The detail becomes the message only when it is a non-blank string;
  // otherwise the message is "HTTP <status> <reason>", so {"detail": 404} gives "HTTP 404 Not
  // Found".
  const std::vector<Case> cases = {
      {400, Reply::json({{"detail", "bad spec"}}, 400), Code::Usage, "bad spec"},
      {422, Reply::json({{"detail", "name taken"}}, 422), Code::Usage, "name taken"},
      {401, Reply::json({{"detail", "token expired"}}, 401), Code::Auth, "token expired"},
      {403, Reply::text(403, ""), Code::Auth, "HTTP 403 Forbidden"},
      {404, Reply::json({{"detail", "app not found"}}, 404), Code::NotFound, "app not found"},
      {404, Reply::text(404, "<html><body>Not here</body></html>", "text/html"), Code::NotFound, "HTTP 404 Not Found"},
      {404, Reply::json({{"detail", 404}}, 404), Code::NotFound, "HTTP 404 Not Found"},
      {404, Reply::json({{"detail", " \t"}}, 404), Code::NotFound, "HTTP 404 Not Found"},  // a blank detail
      {404, Reply::json({{"error", "x"}}, 404), Code::NotFound, "HTTP 404 Not Found"},
      {409, Reply::json({{"detail", "already exists"}}, 409), Code::Conflict, "already exists"},
      {412, Reply::json({{"detail", "version moved"}}, 412), Code::Conflict, "version moved"},
      {500, Reply::text(500, "oops"), Code::Failure, "HTTP 500 Internal Server Error"},
      {503, with_status(Reply::json({{"detail", "maintenance"}}), 503), Code::Failure, "maintenance"},
      {304, Reply::empty(304), Code::Failure, "HTTP 304 Not Modified"},
  };
  // Each case gets its own path, /case/i, so its reply cannot be served to another case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    plane_.on("GET", "/case/" + std::to_string(i), cases[i].reply);
  }
  Api api(plane_.url(), kToken);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::to_string(cases[i].status) + " " + cases[i].message);
    auto res = api.get("/case/" + std::to_string(i));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, cases[i].code);
    EXPECT_EQ(res.error().message, cases[i].message);
  }
  plane_.expect_no_surprises();
}

TEST_F(ApiTest, UnreachablePlaneIsANetworkErrorWithoutTheToken) {
  // Nothing listens on an unused port, so the connection fails before any HTTP exchange.
  Api api("https://127.0.0.1:" + std::to_string(quelt::test::unused_port()), kToken);
  auto res = api.get("/v1/me");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, Code::Network);
  EXPECT_THAT(res.error().message, StartsWith("request failed: "));
  EXPECT_THAT(res.error().message, Not(HasSubstr(kToken)));
}

TEST_F(ApiTest, UntrustedPlaneIsANetworkError) {
  // The root is made fresh and is not the one Api trusts, so certificate verification fails.
  quelt::test::TestCa other = quelt::test::make_test_ca(iso_.home() + "/other-ca");
  FakePlane stranger(other);
  stranger.on("GET", "/v1/me", Reply::json({{"id", "u1"}}));
  auto res = Api(stranger.url(), kToken).get("/v1/me");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, Code::Network);
  EXPECT_THAT(res.error().message, StartsWith("request failed: "));
  EXPECT_THAT(res.error().message, HasSubstr("certificate"));
  // The TLS handshake fails before any request is sent, so the plane records none.
  EXPECT_TRUE(stranger.requests().empty());
}

}  // namespace

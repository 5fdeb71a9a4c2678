// devplane's sign-in flows spoken to directly, as a browser without JavaScript and
// the CLI would: the sign-in form and its redirect, remote pairing, and revocation.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "identity/login_flows.h"
#include "login_flow.h"  // parse_callback_query
#include "url.h"
#include "test_names.h"

using nlohmann::json;
using testing::HasSubstr;

namespace {

// Stays at status 0 with empty strings when no response arrived, so a dead server fails every
// status check.
struct Answer {
  int status = 0;
  std::string body;
  std::string location;
};

// Sends the fields as a urlencoded form and returns the Location header, so the test can inspect a
// redirect's target.
Answer form_post(const Devplane& d, const std::string& path, const httplib::Params& fields) {
  httplib::Client c("127.0.0.1", d.api_port);
  c.set_read_timeout(30);
  auto res = c.Post(path.c_str(), fields);
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Location")};
}

// Fetches a page with a plain GET and keeps status, body and Location the same way form_post does.
Answer page(const Devplane& d, const std::string& target) {
  httplib::Client c("127.0.0.1", d.api_port);
  auto res = c.Get(target.c_str());
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Location")};
}

TEST(DevplaneLogin, SignInFormAcceptsOnlyTheLoopbackCallback) {
  auto d = Devplane::start();
  struct Case {
    std::string return_to;
    int status;
  } cases[] = {
      {"http://127.0.0.1:5000/callback", 200},
      {"http://127.0.0.1:65535/callback", 200},
      {"http://127.0.0.1:65536/callback", 400},
      {"http://127.0.0.1:0/callback", 400},
      {"http://127.0.0.1:5000/callback?x=1", 400},
      {"http://127.0.0.1:5000/other", 400},
      {"https://127.0.0.1:5000/callback", 400},
      {"http://localhost:5000/callback", 400},
      {"http://127.0.0.1.evil.example:5000/callback", 400},
      {"http://evil.example/callback", 400},
      {"", 400},
  };
  for (const Case& c : cases) {
    // The login_hint holds a quote and angle brackets so the rendered form can be checked for HTML
    // escaping.
    Answer a = page(*d, "/v1/auth/cli/hrd?return_to=" + quelt::urlencode(c.return_to) + "&login_hint=" +
                            quelt::urlencode("a\"><b>@x"));
    EXPECT_EQ(a.status, c.status) << c.return_to;
    if (c.status == 200) {
      // The hint must come back escaped inside the value attribute, so it cannot end the attribute
      // or open a tag.
      EXPECT_THAT(a.body, HasSubstr("value=\"a&quot;&gt;&lt;b&gt;@x\""));
      EXPECT_THAT(a.body, HasSubstr(">Sign in</button>"));
      EXPECT_THAT(a.body, HasSubstr(">Deny</button>"));
    }
    // Even with the correct key, a rejected return_to answers 400 with no Location. Only the
    // accepted ones redirect with 303.
    Answer post = form_post(*d, "/v1/auth/cli/hrd", {{"return_to", c.return_to}, {"action", "allow"}, {"key", d->key}});
    EXPECT_EQ(post.status, c.status == 200 ? 303 : 400) << c.return_to;
    if (c.status != 200) {
      EXPECT_EQ(post.location, "");
    }
  }
}

TEST(DevplaneLogin, OpenApiDescribesTheFlows) {
  auto d = Devplane::start();
  json paths = d->get("/v1/openapi.json").json()["paths"];
  for (const char* p : {"/v1/auth/cli/hrd", "/v1/auth/cli/pair", "/v1/auth/cli/claim", "/v1/auth/cli/verify"}) {
    EXPECT_TRUE(paths.contains(p)) << p;
  }
  // The form endpoint is documented as taking form-encoded bodies, the verify page as returning
  // HTML, and claim as taking JSON.
  EXPECT_TRUE(paths["/v1/auth/cli/hrd"]["post"]["requestBody"]["content"].contains("application/x-www-form-urlencoded"));
  EXPECT_TRUE(paths["/v1/auth/cli/verify"]["get"]["responses"]["200"]["content"].contains("text/html"));
  EXPECT_TRUE(paths["/v1/auth/cli/claim"]["post"]["requestBody"]["content"].contains("application/json"));
}

TEST(DevplaneLogin, SignInRedirectsWithASessionThatRefreshesUntilRevoked) {
  auto d = Devplane::start();
  const std::string cb = "http://127.0.0.1:4321/callback";

  // Denying needs no key and sends the browser back to the callback with error=access_denied.
  Answer deny = form_post(*d, "/v1/auth/cli/hrd", {{"return_to", cb}, {"action", "deny"}});
  EXPECT_EQ(deny.status, 303);
  EXPECT_EQ(deny.location, cb + "?error=access_denied");

  // A wrong key gets a 401 page that explains itself. There is no redirect, so the CLI's callback
  // never hears of a failed guess.
  Answer wrong = form_post(*d, "/v1/auth/cli/hrd", {{"return_to", cb}, {"action", "allow"}, {"key", "guess"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.location, "");
  EXPECT_THAT(wrong.body, HasSubstr("That key is not right."));

  Answer ok = form_post(*d, "/v1/auth/cli/hrd", {{"return_to", cb}, {"action", "allow"}, {"key", d->key}});
  ASSERT_EQ(ok.status, 303);
  // rfind from position 0 works as a starts-with check on the callback plus "?".
  ASSERT_EQ(ok.location.rfind(cb + "?", 0), 0u) << ok.location;
  // Parses the query after "?". complete() must hold before the token and refresh values are
  // dereferenced below.
  quelt::CallbackParams p = quelt::parse_callback_query(ok.location.substr(cb.size() + 1));
  ASSERT_TRUE(p.complete()) << ok.location;
  EXPECT_EQ(p.account, "service-account");
  EXPECT_FALSE(p.error);

  // The session token works on /v1/me, and the refresh token renews it until revoked.
  auto me = d->request("GET", "/v1/me", "", *p.token);
  // The session token from the redirect works as a bearer on /v1/me.
  EXPECT_EQ(me.status, 200);
  EXPECT_TRUE(me.json()["displayName"].is_string());
  EXPECT_EQ(d->post("/v1/auth/cli/refresh", {{"refresh_token", *p.refresh}}).status, 200);
  EXPECT_EQ(d->post("/v1/auth/cli/logout", {{"refresh_token", *p.refresh}}).status, 204);
  // Refresh gives 200, logout revokes with 204, and the same refresh token then gives 401.
  EXPECT_EQ(d->post("/v1/auth/cli/refresh", {{"refresh_token", *p.refresh}}).status, 401);
}

TEST(DevplaneLogin, PairingIsPendingThenReadyOnceThenGone) {
  auto d = Devplane::start();
  auto pair = d->request("POST", "/v1/auth/cli/pair", R"({"login_hint":null})", "");
  ASSERT_EQ(pair.status, 201) << pair.body;
  json p = pair.json();
  const std::string id = p["pairingId"], secret = p["secret"], url = p["verificationUrl"];
  // The verification URL carries only the pairing id and never the secret, so whoever approves in
  // a browser does not learn what the claimer holds.
  EXPECT_EQ(url, d->api + "/v1/auth/cli/verify?pairing=" + id);
  EXPECT_EQ(url.find(secret), std::string::npos);
  EXPECT_TRUE(p["interval"].is_number_integer());
  // The pairing must stay open for at least 30 seconds.
  EXPECT_GE(p["expiresIn"].get<int>(), 30);

  // Claims are sent with no bearer. The pairing id and secret alone identify the claimer.
  auto claim = [&](const std::string& pid, const std::string& s) {
    return d->request("POST", "/v1/auth/cli/claim", json{{"pairing_id", pid}, {"secret", s}}.dump(), "");
  };
  EXPECT_EQ(claim(id, secret).json(), (json{{"status", "pending"}}));
  EXPECT_EQ(claim(id, "ps_wrong").status, 403);
  // A wrong secret gives 403 and an unknown id gives 410, matching Forbidden and Gone in
  // PairingBook.
  EXPECT_EQ(claim("pr_unknown", secret).status, 410);

  // Drops the API base from the verification URL, keeping the path and query for page().
  const std::string target = url.substr(d->api.size());
  Answer form = page(*d, target);
  EXPECT_EQ(form.status, 200);
  EXPECT_THAT(form.body, HasSubstr(">Approve</button>"));
  EXPECT_EQ(form_post(*d, "/v1/auth/cli/verify", {{"pairing", id}, {"action", "approve"}, {"key", "guess"}}).status, 401);
  // The failed approval with a wrong key left the pairing pending.
  EXPECT_EQ(claim(id, secret).json(), (json{{"status", "pending"}}));
  Answer approved = form_post(*d, "/v1/auth/cli/verify", {{"pairing", id}, {"action", "approve"}, {"key", d->key}});
  EXPECT_EQ(approved.status, 200);
  EXPECT_THAT(approved.body, HasSubstr("Sign-in approved"));
  // Once decided, the verify page for that pairing answers 410.
  EXPECT_EQ(page(*d, target).status, 410);

  // A wrong secret neither consumes nor reveals the approved sign-in.
  EXPECT_EQ(claim(id, "ps_wrong").status, 403);
  auto ready = claim(id, secret);
  ASSERT_EQ(ready.status, 200);
  json r = ready.json();
  EXPECT_EQ(r["status"], "ready");
  // A ready claim carries the account and a session token, and the token works on /v1/me.
  EXPECT_EQ(r["account"], "service-account");
  EXPECT_EQ(d->request("GET", "/v1/me", "", r["token"].get<std::string>()).status, 200);
  // The sign-in is handed over once; a repeat claim with the right secret gets 410.
  EXPECT_EQ(claim(id, secret).status, 410);

  // Denying takes the key too; a denied pairing is gone for its claimer.
  json other = d->request("POST", "/v1/auth/cli/pair", "{}", "").json();
  const std::string other_id = other["pairingId"], other_secret = other["secret"];
  // Deny without a key and deny with a wrong key are both refused with 401.
  EXPECT_EQ(form_post(*d, "/v1/auth/cli/verify", {{"pairing", other_id}, {"action", "deny"}}).status, 401);
  EXPECT_EQ(form_post(*d, "/v1/auth/cli/verify", {{"pairing", other_id}, {"action", "deny"}, {"key", "guess"}}).status,
            401);
  EXPECT_EQ(claim(other_id, other_secret).json(), (json{{"status", "pending"}}));
  Answer denied = form_post(*d, "/v1/auth/cli/verify", {{"pairing", other_id}, {"action", "deny"}, {"key", d->key}});
  EXPECT_EQ(denied.status, 200);
  // After the keyed denial, the claimer sees 410, the same as for an unknown pairing.
  EXPECT_EQ(claim(other_id, other_secret).status, 410);
}

// One client cannot fill the book of pairings: its share is capped and the answer
// says so, while the sign-ins already open go on.
TEST(LoginFlows, PairingsPerClientAreCapped) {
  auto d = Devplane::start();
  std::vector<json> opened;
  // Fills this client's share through the HTTP endpoint; every pairing opened along the way must
  // get 201.
  for (std::size_t i = 0; i < devplane::PairingBook::kMaxOpenPerAddress; ++i) {
    auto r = d->request("POST", "/v1/auth/cli/pair", "{}", "");
    ASSERT_EQ(r.status, 201) << r.body;
    opened.push_back(r.json());
  }
  auto refused = d->request("POST", "/v1/auth/cli/pair", "{}", "");
  // Going over the share answers 429, with a detail that names the per-address limit.
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_THAT(refused.json().value("detail", ""), HasSubstr("too many sign-ins are waiting from this address"));
  // The pairings already open are unaffected: the first one still claims as pending.
  auto claim = d->request("POST", "/v1/auth/cli/claim",
                          json{{"pairing_id", opened.front()["pairingId"]}, {"secret", opened.front()["secret"]}}.dump(), "");
  EXPECT_EQ(claim.json(), (json{{"status", "pending"}}));
}

}  // namespace

// `quelt login` (browser and remote pairing), `whoami`, `logout` and `doctor`
// against a scripted control plane. A stub `xdg-open` on PATH records the URL the
// browser would be sent to; the test plays the browser's redirect itself.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devplane_fixture.h"  // raw_get
#include "fake_plane.h"
#include "harness.h"
#include "identity.h"
#include "json_util.h"
#include "secret_scan.h"
#include "stub_opener.h"

using quelt::json;
using quelt::test::FakePlane;
using quelt::test::Recorded;
using quelt::test::Reply;
using quelt::test::RunOptions;
using quelt::test::RunResult;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Every credentials check in this file reads this path under the HOME the test gave the run.
std::string credentials_file(const std::string& home) { return home + "/.config/quelt/credentials.json"; }

// Runs quelt against `plane` without a service-account key, in `home`, bounded so
// that a broken test cannot wait forever.
RunOptions login_options(const FakePlane& plane, const std::string& home, std::vector<std::string> args) {
  RunOptions o;
  o.env = plane.env();
  o.env["HOME"] = home;
  // Without the key the CLI takes the browser, pairing or stored-session path; tests that want the
  // key clear this list and set it themselves.
  o.unset_env = {"QUELT_API_TOKEN"};
  // Because the program is timeout, args must begin with the 60-second limit and quelt's path, so
  // any test that rebuilds o.args has to keep that prefix, as ServiceAccountKeyNeedsNoBrowser
  // does.
  o.program = "/usr/bin/timeout";
  o.args = {"60", quelt::test::quelt_path()};
  for (auto& a : args) o.args.push_back(std::move(a));
  return o;
}

// A browser login in the background, with a stub opener that records the URL.
class BrowserLogin {
 public:
  // The process starts in the constructor on its own thread, so the test can play the browser
  // while quelt waits. home is a fresh temp dir, so each login gets its own credentials file.
  BrowserLogin(const FakePlane& plane, std::vector<std::string> args) : home(quelt::test::temp_dir()) {
    RunOptions o = login_options(plane, home, std::move(args));
    // PATH comes from the stub opener, so the command quelt launches to open a browser is the
    // recording stub.
    o.env["PATH"] = opener_.path_env();
    // The lambda captures the options by value, so they outlive the constructor, and
    // std::launch::async forces a real thread rather than a deferred call.
    result_ = std::async(std::launch::async, [o] { return quelt::test::run(o); });
  }

  // The URL handed to the opener; empty when none came.
  std::string opened_url() {
    // Only the first successful call waits, up to 20 s. Later calls return the cached URL. A
    // missing call, or one with other than exactly one argument, leaves url_ empty, so the next
    // call waits again.
    if (url_.empty()) {
      auto call = opener_.wait_for_call(std::chrono::seconds(20));
      if (call && call->args.size() == 1) url_ = call->args[0];
    }
    return url_;
  }

  // The listener's port, from the return_to of the opened URL.
  int callback_port() {
    std::smatch m;
    std::string url = opened_url();
    static const std::regex re("return_to=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)%2Fcallback");
    return std::regex_search(url, m, re) ? std::stoi(m[1].str()) : 0;
  }

  // This blocks until quelt exits. A std::future can be read only once, so call it at most once
  // per login.
  RunResult finish() { return result_.get(); }

  std::string home;

 private:
  quelt::test::StubOpener opener_;
  std::string url_;
  std::future<RunResult> result_;
};

TEST(Login, BrowserCallbackStoresTheSessionAfterStrayRequests) {
  FakePlane plane;
  // The '+' in the token and the space in the refresh token check decoding. In the callback query
  // below, "%2Bb" must come back as "+b" and "+d" as " d".
  const std::string token = "tok-" + std::string(24, 'a') + "+b";
  const std::string refresh = "ref-" + std::string(24, 'c') + " d";
  quelt::test::watch_secret(token);
  quelt::test::watch_secret(refresh);
  // The surrounding spaces in displayName must be trimmed: the output expects "Logged in as Ada
  // Lovelace."
  plane.on("GET", "/v1/me", Reply::json({{"displayName", "  Ada Lovelace "}, {"username", "ada"}}));

  BrowserLogin login(plane, {"login", "--email", "a+b@c.d"});
  const int port = login.callback_port();
  ASSERT_GT(port, 0) << login.opened_url();
  EXPECT_EQ(login.opened_url(), plane.url() + "/v1/auth/cli/hrd?return_to=http%3A%2F%2F127.0.0.1%3A" +
                                    std::to_string(port) + "%2Fcallback&login_hint=a%2Bb%40c.d");

  // Neither stray request ends the login: a favicon fetch and a bare /callback both get 404, and
  // the real callback after them still succeeds.
  EXPECT_EQ(quelt::test::raw_get(port, "/favicon.ico").status, 404);
  EXPECT_EQ(quelt::test::raw_get(port, "/callback").status, 404);
  auto page = quelt::test::raw_get(port, "/callback?token=tok-" + std::string(24, 'a') + "%2Bb&refresh=ref-" +
                                             std::string(24, 'c') + "+d&account=acct-1");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, testing::HasSubstr("You're signed in to quelt."));

  RunResult r = login.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Opening your browser to sign in…\nIf it doesn't open, visit:\n  " + login.opened_url() +
                       "\n\n✓ Logged in as Ada Lovelace.\n");
  EXPECT_EQ(r.err, "");

  const std::string file = credentials_file(login.home);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file; the permission bits must be exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds exactly these four keys, and the tokens are stored in their decoded form.
  EXPECT_EQ(json::parse(quelt::test::read_file(file)),
            (json{{"api_base", plane.url()}, {"account", "acct-1"}, {"session_token", token}, {"refresh_token", refresh}}));
  // Exactly one /v1/me call fetches the display label, and it already uses the new session token.
  auto me = plane.requests("GET", "/v1/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("Authorization"), "Bearer " + token);
  plane.expect_no_surprises();
}

// Every case must end with exit 3, the quoted error on stderr, a 200 page, no credentials file and
// no call to the plane at all.
TEST(Login, CallbacksThatFailStoreNothing) {
  struct Case {
    std::string query;
    std::string message;
    std::string page;
  } cases[] = {
      {"error=access+denied&token=t&refresh=r&account=a", "identity provider returned an error: access denied",
       "Login failed."},
      {"token=t", "login callback did not carry the expected tokens", "Login failed."},
      {"token=t&refresh=r&account=%20%E3%80%80", "login callback did not carry the expected tokens", "Login failed."},
      {"state=x", "login callback did not carry the expected tokens", "Unexpected callback."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    FakePlane plane;
    BrowserLogin login(plane, {"login"});
    const int port = login.callback_port();
    ASSERT_GT(port, 0);
    auto page = quelt::test::raw_get(port, "/callback?" + c.query);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, testing::HasSubstr(c.page));
    RunResult r = login.finish();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "error: " + c.message + "\n");
    EXPECT_FALSE(fs::exists(credentials_file(login.home)));
    EXPECT_TRUE(plane.requests().empty());
  }
}

TEST(Login, JsonModeAnnouncesTheUrlBeforeWaiting) {
  FakePlane plane;
  // /v1/me answers 500, yet the login still exits 0, so fetching the label does not decide
  // success.
  plane.on("GET", "/v1/me", Reply::json({{"detail", "nope"}}, 500));
  BrowserLogin login(plane, {"--json", "login"});
  const int port = login.callback_port();
  ASSERT_GT(port, 0);
  quelt::test::raw_get(port, "/callback?token=session-token-1&refresh=refresh-token-1&account=acct");
  RunResult r = login.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  // The label falls back to the account when /v1/me fails.
  const json event = {{"data", {{"action", "open_url"}, {"url", login.opened_url()}}}, {"event", "login"}};
  const json success = {
      {"command", "login"}, {"data", {{"account", "acct"}, {"api", plane.url()}, {"label", "acct"}}}, {"ok", true}};
  // stdout must be exactly two compact JSON lines: the open_url event, then the success envelope.
  EXPECT_EQ(r.out, event.dump() + "\n" + success.dump() + "\n");
}

TEST(Login, ServiceAccountKeyNeedsNoBrowser) {
  FakePlane plane;
  const std::string home = quelt::test::temp_dir();
  RunOptions o = login_options(plane, home, {"--json", "--api", "https://api.example//", "login"});
  o.unset_env.clear();
  // The key is trimmed of its spaces, and it must not appear in the output.
  o.env["QUELT_API_TOKEN"] = " a-service-account-key ";
  quelt::test::watch_secret("a-service-account-key");
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out),
            (json{{"command", "login"},
                  {"data", {{"api", "https://api.example"}, {"mode", "service-account-key"}}},
                  {"ok", true}}));
  // A key-based login writes nothing under HOME, not even the config directory.
  EXPECT_FALSE(fs::exists(home + "/.config"));

  // The timeout prefix is kept; without --json the same login prints a one-line human message.
  o.args = {"60", quelt::test::quelt_path(), "login"};
  r = quelt::test::run(o);
  EXPECT_EQ(r.out, "✓ Using the QUELT_API_TOKEN service-account key — no browser login needed.\n");
}

// ---- remote pairing ----

json pairing(std::int64_t interval, std::int64_t expires_in) {
  // The caller picks the interval and expiresIn values; the id, secret and URL are fixed so that
  // requests and output can be compared exactly.
  return {{"pairingId", "pair-1"},
          {"secret", "pairing-secret-0123456789"},
          {"verificationUrl", "https://login.example/verify?p=pair-1"},
          {"interval", interval},
          {"expiresIn", expires_in}};
}

TEST(Pairing, PollsUntilReadyAndNeverShowsTheSecret) {
  FakePlane plane;
  quelt::test::watch_secret("pairing-secret-0123456789");
  quelt::test::watch_secret("session-token-from-pairing");
  quelt::test::watch_secret("refresh-token-from-pairing");
  // An interval of 0 keeps polling fast. The expiresIn of 5 shows up below as expires_in_secs 30.
  plane.on("POST", "/v1/auth/cli/pair", Reply::json(pairing(0, 5), 201));
  // These three once-only replies are used in order: pending, then a 500 that must not end
  // polling, then ready. That is why exactly three claims are expected.
  plane.on("POST", "/v1/auth/cli/claim", Reply::json({{"status", "pending"}})).once();
  plane.on("POST", "/v1/auth/cli/claim", Reply::json({{"detail", "busy"}}, 500)).once();
  plane.on("POST", "/v1/auth/cli/claim",
           Reply::json({{"status", "ready"},
                        {"token", "session-token-from-pairing"},
                        {"refresh", "refresh-token-from-pairing"},
                        {"account", "acct-2"}}))
      .once();
  plane.on("GET", "/v1/me", Reply::json({{"email", "ada@example.com"}}));

  const std::string home = quelt::test::temp_dir();
  // --no-browser selects pairing, and --email becomes login_hint in the pair request.
  RunResult r = quelt::test::run(login_options(plane, home, {"--json", "login", "--no-browser", "--email", "ada@x"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const json event = {
      {"data", {{"action", "open_url"}, {"expires_in_secs", 30}, {"url", "https://login.example/verify?p=pair-1"}}},
      {"event", "login"}};
  const json success = {{"command", "login"},
                        {"data", {{"account", "acct-2"}, {"api", plane.url()}, {"label", "ada@example.com"}}},
                        {"ok", true}};
  EXPECT_EQ(r.out, event.dump() + "\n" + success.dump() + "\n");

  auto pair = plane.requests("POST", "/v1/auth/cli/pair");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0].json(), (json{{"login_hint", "ada@x"}}));
  // Starting a pairing sends no Authorization header.
  EXPECT_EQ(pair[0].header("Authorization"), std::nullopt);
  auto claims = plane.requests("POST", "/v1/auth/cli/claim");
  ASSERT_EQ(claims.size(), 3u);
  for (const Recorded& c : claims) {
    EXPECT_EQ(c.json(), (json{{"pairing_id", "pair-1"}, {"secret", "pairing-secret-0123456789"}}));
  }
  const std::string stored = quelt::test::read_file(credentials_file(home));
  EXPECT_EQ(json::parse(stored)["session_token"], "session-token-from-pairing");
  // The pairing secret is sent with each claim but is never written to the credentials file.
  EXPECT_EQ(stored.find("pairing-secret"), std::string::npos);
  plane.expect_no_surprises();
}

TEST(Pairing, OverSshAnExpiredPairingEndsTheLogin) {
  FakePlane plane;
  plane.on("POST", "/v1/auth/cli/pair", Reply::json(pairing(1, 600)));
  // A 410 on the first claim ends the login at once with exit 3, instead of polling for the full
  // 600 s.
  plane.on("POST", "/v1/auth/cli/claim", Reply::json({{"detail", "gone"}}, 410));
  const std::string home = quelt::test::temp_dir();
  RunOptions o = login_options(plane, home, {"login"});
  o.env["SSH_TTY"] = "";  // present, even empty, means a remote shell
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "error: login expired — run `quelt login` again\n");
  EXPECT_EQ(r.out,
            "To sign in, open this URL in a browser on any device:\n\n  https://login.example/verify?p=pair-1\n\n"
            "Waiting for you to finish signing in… (Ctrl-C to cancel)\n");
  auto pair = plane.requests("POST", "/v1/auth/cli/pair");
  ASSERT_EQ(pair.size(), 1u);
  // Without --email, login_hint is sent as JSON null rather than being left out.
  EXPECT_EQ(pair[0].json(), (json{{"login_hint", nullptr}}));
  EXPECT_FALSE(fs::exists(credentials_file(home)));
}

// Each case runs against a fresh plane and home. A refused pair request exits 8, malformed answers
// exit 1, and no case may leave credentials behind.
TEST(Pairing, RefusedOrMalformedAnswers) {
  json no_interval = pairing(1, 60);
  no_interval.erase("interval");
  json float_interval = pairing(1, 60);
  float_interval["interval"] = 1.5;
  struct Case {
    const char* name;
    Reply pair;
    // When claim is empty, no claim route is registered, so those cases must fail on the pair
    // answer alone.
    std::optional<Reply> claim;
    int status;
    std::string message;
  } cases[] = {
      {"refused", Reply::json({{"detail", "down"}}, 503), std::nullopt, 8,
       "could not start remote login: HTTP 503 Service Unavailable"},
      {"no interval", Reply::json(no_interval), std::nullopt, 1, "bad pairing response: missing field `interval`"},
      {"float interval", Reply::json(float_interval), std::nullopt, 1,
       "bad pairing response: `interval` is not a signed integer"},
      {"duplicate member",
       Reply::text(200, R"({"pairingId":"a","pairingId":"b","secret":"s","verificationUrl":"u","interval":1,"expiresIn":60})",
                   "application/json"),
       std::nullopt, 1, "bad pairing response: "},
      {"blank refresh", Reply::json(pairing(1, 60)),
       Reply::json({{"status", "ready"}, {"token", "t"}, {"refresh", " "}, {"account", "a"}}), 1,
       "server returned an incomplete login result"},
      {"claim not json", Reply::json(pairing(1, 60)), Reply::text(200, "<html>"), 1, "bad claim response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlane plane;
    plane.on("POST", "/v1/auth/cli/pair", c.pair);
    if (c.claim) plane.on("POST", "/v1/auth/cli/claim", *c.claim);
    const std::string home = quelt::test::temp_dir();
    RunResult r = quelt::test::run(login_options(plane, home, {"login", "--no-browser"}));
    EXPECT_EQ(r.status, c.status);
    // StartsWith lets the cases with an empty detail after the colon accept whatever parser
    // message follows.
    EXPECT_THAT(r.err, testing::StartsWith("error: " + c.message));
    EXPECT_FALSE(fs::exists(credentials_file(home)));
  }
}

// ---- whoami and logout ----

TEST(Whoami, ServiceAccountKeyWithoutNetwork) {
  FakePlane plane;
  RunOptions o;
  // With the key passed to plane.env, whoami reports the service-account mode and sends no
  // request.
  o.env = plane.env("key-for-whoami");
  o.args = {"whoami"};
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Account:  service-account key (QUELT_API_TOKEN)\nAPI:      " + plane.url() + "\n");
  EXPECT_TRUE(plane.requests().empty());
}

TEST(Whoami, SessionLinesAndTheExpiryBeforeRefresh) {
  FakePlane plane;
  const std::string home = quelt::test::temp_dir();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // A token expiring 3630 s from now prints as "valid for 60m": 3630 s is 60.5 minutes, shown as
  // 60m.
  quelt::test::write_credentials(home, plane.url(), "acct", quelt::test::jwt_expiring_at(now + 3630), "refresh-1");
  plane.on("GET", "/v1/me", Reply::json({{"username", "ada"}}));
  RunResult r = quelt::test::run(login_options(plane, home, {"whoami"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Account:  ada  (acct)\nAPI:      " + plane.url() + "\nSession:  valid for 60m (auto-refreshes)\n");

  // Expired: the command refreshes for its own call but reports the session it found.
  FakePlane plane2;
  const std::string fresh = quelt::test::jwt_expiring_at(now + 900);
  // The token expired 100 s ago. The refresh reply supplies a fresh token, and the failing /v1/me
  // leaves label null.
  quelt::test::write_credentials(home, plane2.url(), "acct", quelt::test::jwt_expiring_at(now - 100), "refresh-1");
  plane2.on("POST", "/v1/auth/cli/refresh", Reply::json({{"token", fresh}}));
  plane2.on("GET", "/v1/me", Reply::json({{"detail", "boom"}}, 500));
  r = quelt::test::run(login_options(plane2, home, {"--json", "whoami"}));
  EXPECT_EQ(r.status, 0) << r.err;
  json data = json::parse(r.out)["data"];
  EXPECT_EQ(data["session"], "expired");
  // The check is <= -100 because seconds may pass between writing the file and running whoami.
  EXPECT_LE(data["expires_in_secs"].get<std::int64_t>(), -100);
  EXPECT_EQ(data["label"], nullptr);
  EXPECT_EQ(data["mode"], "session");
  // The refreshed token is written back to the credentials file even though the report shows the
  // old, expired session.
  EXPECT_EQ(json::parse(quelt::test::read_file(credentials_file(home)))["session_token"], fresh);
  plane2.expect_no_surprises();
}

TEST(Whoami, NotLoggedIn) {
  RunResult r = quelt::test::run_quelt({"whoami"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "error: not logged in — run `quelt login` or set QUELT_API_TOKEN\n");
}

TEST(Logout, RevokesThenDeletesAndSucceedsAgain) {
  FakePlane plane;
  const std::string home = quelt::test::temp_dir();
  // The trailing slash on the API base must still reach the fake plane's logout route. The
  // leftover .tmp file must be removed as well.
  quelt::test::write_credentials(home, plane.url() + "/", "acct", "session-1", "refresh-to-revoke");
  quelt::test::write_file(home + "/.config/quelt/credentials.tmp", "left over");
  plane.on("POST", "/v1/auth/cli/logout", Reply::empty(204));
  RunResult r = quelt::test::run(login_options(plane, home, {"logout"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Logged out.\n");
  auto revoke = plane.requests("POST", "/v1/auth/cli/logout");
  ASSERT_EQ(revoke.size(), 1u);
  EXPECT_EQ(revoke[0].json(), (json{{"refresh_token", "refresh-to-revoke"}}));
  // Revoking sends only the refresh token in the body, with no Authorization header.
  EXPECT_EQ(revoke[0].header("Authorization"), std::nullopt);
  EXPECT_FALSE(fs::exists(credentials_file(home)));
  EXPECT_FALSE(fs::exists(home + "/.config/quelt/credentials.tmp"));

  r = quelt::test::run(login_options(plane, home, {"--json", "logout"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"command":"logout","data":{"logged_out":true},"ok":true})" "\n");
  // The second logout, with nothing stored, still succeeds and adds no request, so the count stays
  // at one.
  EXPECT_EQ(plane.requests().size(), 1u);
}

TEST(Logout, UnreachableServerStillForgetsAndNoHomeFails) {
  const std::string home = quelt::test::temp_dir();
  // Nothing listens on this port, so the revoke call fails. Logout still exits 0 and deletes the
  // file.
  quelt::test::write_credentials(home, "http://127.0.0.1:" + std::to_string(quelt::test::unused_port()), "acct",
                                 "session-1", "refresh-1");
  RunOptions o;
  o.env["HOME"] = home;
  o.args = {"logout"};
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(credentials_file(home)));

  o.env.clear();
  // With HOME unset there is no credentials path, so logout fails with exit 1.
  o.unset_env = {"HOME"};
  r = quelt::test::run(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: could not clear credentials: HOME not set\n");
}

// ---- doctor ----

TEST(Doctor, AllChecksForAnAppWithAnHttpsUrl) {
  FakePlane plane;
  plane.on("GET", "/v1/openapi.json", Reply::json({{"openapi", "3.1.0"}}));
  plane.on("GET", "/v1/projects/demo/apps", Reply::json(json::array({{{"metadata", {{"id", "a1"}}}, {"spec", {{"name", "web"}}}}})));
  plane.on("GET", "/v1/projects/demo/apps/a1",
           Reply::json({{"status", {{"phase", "Running"}, {"url", "https://user:pw@localhost:8443/x?y=1"}}}}));
  const std::string dir = quelt::test::temp_dir();
  quelt::test::write_file(dir + "/app.toml", "app = \"web\"\nproject = \"demo\"\n\n[deploy]\nimage = \"nginx\"\n");
  RunOptions o;
  o.env = plane.env();
  o.cwd = dir;
  o.args = {"doctor"};
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ auth: credentials resolved\n✓ api: " + plane.url() +
                       "\n✓ app: web is Running\n✓ dns: localhost resolves\n");
  plane.expect_no_surprises();
}

TEST(Doctor, NeverFailsAndLeavesOutWhatCannotRun) {
  // Not logged in: only the auth check, failed, and still exit 0.
  RunResult r = quelt::test::run_quelt({"--json", "doctor"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(json::parse(r.out)["data"],
            (json{{"ok", false},
                  {"checks", json::array({{{"check", "auth"},
                                           {"ok", false},
                                           {"detail", "not logged in — run `quelt login` or set QUELT_API_TOKEN"}}})}}));

  // An app whose URL is not https gets no dns check; outside a project only auth and api.
  FakePlane plane;
  plane.on("GET", "/v1/openapi.json", Reply::json({{"detail", "down"}}, 502));
  plane.on("GET", "/v1/projects/demo/apps", Reply::json(json::array({{{"metadata", {{"id", "a1"}}}, {"spec", {{"name", "web"}}}}})));
  // The app status has no phase, so the app line shows "?". The http URL gets no dns line.
  plane.on("GET", "/v1/projects/demo/apps/a1", Reply::json({{"status", {{"url", "http://web.local"}}}}));
  const std::string dir = quelt::test::temp_dir();
  quelt::test::write_file(dir + "/app.toml", "app = \"web\"\nproject = \"demo\"\n\n[deploy]\nimage = \"nginx\"\n");
  RunOptions o;
  o.env = plane.env();
  o.cwd = dir;
  o.args = {"doctor"};
  r = quelt::test::run(o);
  EXPECT_EQ(r.status, 0);
  // A 502 from the API shows its detail "down" as a failed check, and doctor still exits 0.
  EXPECT_EQ(r.out, "✓ auth: credentials resolved\n✗ api: down\n✓ app: web is ?\n");

  // A fresh directory has no app.toml, so the app check is left out.
  o.cwd = quelt::test::temp_dir();
  r = quelt::test::run(o);
  EXPECT_EQ(r.out, "✓ auth: credentials resolved\n✗ api: down\n");
}

}  // namespace

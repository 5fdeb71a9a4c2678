// Signing in with a real browser against a real devplane: Chromium, headless, driven
// by tests/js/login_browser.js. For the browser login a stub `xdg-open` on PATH hands
// the URL to that script; for the remote pairing the test reads the URL quelt prints.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "harness.h"
#include "identity.h"
#include "secret_scan.h"
#include "test_names.h"


namespace {

namespace fs = std::filesystem;

// Path of the Node.js script that drives Chromium; both BrowserOpener and the pairing test run it.
const std::string kDriver = source_dir() + "/tests/js/login_browser.js";

// The browser and its driver are installed by scripts/install-deps; a bare
// checkout without them skips rather than hangs.
bool browser_available() {
  // All three must be present: playwright-core in tests/js/node_modules, the chromium binary, and
  // node on PATH.
  return fs::exists(source_dir() + "/tests/js/node_modules/playwright-core") &&
         fs::exists("/usr/bin/chromium") && std::system("command -v node >/dev/null 2>&1") == 0;
}

// A macro rather than a function, so GTEST_SKIP returns from the test body itself.
#define REQUIRE_BROWSER()                                                                       \
  if (!browser_available()) GTEST_SKIP() << "Chromium, Node.js or tests/js/node_modules missing: " \
                                            "run scripts/install-deps"

// Single-quotes a value for /bin/sh, turning each ' into '\'' (close, escaped quote, reopen): it's
// becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// quelt bounded in time, pointed at the devplane, with no key in its environment.
RunOptions quelt_options(const Devplane& d, const std::string& home, std::vector<std::string> args) {
  RunOptions o;
  // timeout 120 bounds each quelt run, so a stuck login fails the test instead of hanging it.
  o.program = "/usr/bin/timeout";
  o.args = {"120", quelt::test::quelt_path(), "--api", d.api};
  for (auto& a : args) o.args.push_back(std::move(a));
  // HOME points at a fresh temp dir, so credentials land in HOME/.config/quelt and never touch the
  // user's own.
  o.env["HOME"] = home;
  return o;
}

// A stub opener that runs the browser driver on the URL and records its result.
struct BrowserOpener {
  // Writes an xdg-open script that quelt runs with the login URL as $1. The devplane key reaches
  // the driver only through its environment. Output goes to a .part file that is renamed when the
  // driver ends, so result() never reads a half-written file.
  BrowserOpener(const Devplane& d, const std::string& mode, bool stray) : dir(quelt::test::temp_dir()) {
    result_file = dir + "/browser-result";
    quelt::test::write_file(dir + "/xdg-open",
                            "#!/bin/sh\nQUELT_DEVPLANE_KEY=" + shell_quote(d.key) + " timeout 90 node " +
                                shell_quote(kDriver) + " " + mode + " \"$1\"" + (stray ? " --stray" : "") + " > " +
                                shell_quote(result_file + ".part") + " 2>&1\nmv " +
                                shell_quote(result_file + ".part") + " " + shell_quote(result_file) + "\n");
    // owner_all makes the stub executable, which it must be for quelt to run it from PATH.
    fs::permissions(dir + "/xdg-open", fs::perms::owner_all);
  }
  // Puts the stub's directory first, so its xdg-open is found before any installed one.
  std::string path_env() const { return dir + ":" + std::getenv("PATH"); }

  // The driver's JSON line, waiting for it to finish (it closes the browser after quelt is done).
  json result() const {
    // Polls every 50 ms for up to 60 s. Only the first line is parsed, and text that is not JSON
    // is returned under "unparsed" so the failure message shows it.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (fs::exists(result_file)) {
        std::string text = quelt::test::read_file(result_file);
        json doc = json::parse(text.substr(0, text.find('\n')), nullptr, false);
        return doc.is_discarded() ? json{{"unparsed", text}} : doc;
      }
      std::this_thread::sleep_for(50ms);
    }
    return json{{"error", "no result from the browser driver"}};
  }

  std::string dir;
  std::string result_file;
};

// Parses without throwing: a missing or broken file yields a discarded value, which the is_object
// checks reject.
json stored(const std::string& home) {
  return json::parse(quelt::test::read_file(home + "/.config/quelt/credentials.json"), nullptr, false);
}

TEST(BrowserLogin, SignInSurvivesStrayRequestsThenWhoamiRefreshAndLogout) {
  REQUIRE_BROWSER();
  auto d = Devplane::start();
  quelt::test::watch_secret(d->key);
  const std::string home = quelt::test::temp_dir();
  // stray=true makes the driver also send extra requests. The expectations require each of them to
  // get 404 while the sign-in still succeeds.
  BrowserOpener opener(*d, "sign-in", /*stray=*/true);

  RunOptions o = quelt_options(*d, home, {"login", "--email", "dev@example.com"});
  o.env["PATH"] = opener.path_env();
  RunResult r = quelt::test::run(o);
  json browser = opener.result();
  ASSERT_EQ(r.status, 0) << r.err << "\nbrowser: " << browser.dump();
  // The email reaches the URL encoded as login_hint, with "@" as %40.
  EXPECT_THAT(r.out, HasSubstr("login_hint=dev%40example.com"));
  EXPECT_THAT(r.out, HasSubstr("✓ Logged in as quelt-devplane service account.\n"));
  EXPECT_EQ(browser["ok"], true) << browser.dump();
  EXPECT_EQ(browser["stray"], json::array({404, 404}));
  EXPECT_THAT(browser.value("text", ""), HasSubstr("You're signed in to quelt."));

  // The session is stored privately, and nothing printed shows it.
  struct stat st {};
  ASSERT_EQ(stat((home + "/.config/quelt/credentials.json").c_str(), &st), 0);
  // Owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json creds = stored(home);
  ASSERT_TRUE(creds.is_object());
  EXPECT_EQ(creds["api_base"], d->api);
  EXPECT_EQ(creds["account"], "service-account");
  const std::string refresh = creds["refresh_token"];
  quelt::test::watch_secret(creds["session_token"]);
  quelt::test::watch_secret(refresh);

  r = quelt::test::run(quelt_options(*d, home, {"whoami"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Account:  quelt-devplane service account  (service-account)\n"));
  EXPECT_THAT(r.out, HasSubstr("Session:  valid for "));

  // An expired session token is renewed with the stored refresh token on next use.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Replaces the session with a token that expired 10 s ago but keeps the real refresh token, so
  // the next whoami has to renew the session.
  quelt::test::write_credentials(home, d->api, "service-account", quelt::test::jwt_expiring_at(now - 10), refresh);
  r = quelt::test::run(quelt_options(*d, home, {"--json", "whoami"}));
  EXPECT_EQ(r.status, 0) << r.err;
  // whoami reports the session it found as expired, yet the token stored afterwards is a new one
  // that the devplane accepts.
  EXPECT_EQ(json::parse(r.out)["data"]["session"], "expired");
  const std::string renewed = stored(home)["session_token"];
  quelt::test::watch_secret(renewed);
  EXPECT_EQ(d->request("GET", "/v1/me", "", renewed).status, 200);

  r = quelt::test::run(quelt_options(*d, home, {"logout"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Logged out.\n");
  EXPECT_FALSE(fs::exists(home + "/.config/quelt/credentials.json"));
  // Logout also revokes the refresh token on the server, which now answers 401.
  EXPECT_EQ(d->post("/v1/auth/cli/refresh", {{"refresh_token", refresh}}).status, 401);
}

TEST(BrowserLogin, DenyEndsTheLoginWithTheBrokersError) {
  REQUIRE_BROWSER();
  auto d = Devplane::start();
  const std::string home = quelt::test::temp_dir();
  BrowserOpener opener(*d, "deny", false);
  RunOptions o = quelt_options(*d, home, {"login"});
  o.env["PATH"] = opener.path_env();
  RunResult r = quelt::test::run(o);
  json browser = opener.result();
  // Denial ends with exit status 3 and the provider's access_denied text, and no credentials file
  // is written.
  EXPECT_EQ(r.status, 3) << browser.dump();
  EXPECT_EQ(r.err, "error: identity provider returned an error: access_denied\n");
  EXPECT_THAT(browser.value("text", ""), HasSubstr("Login failed."));
  EXPECT_FALSE(fs::exists(home + "/.config/quelt/credentials.json"));
}

TEST(BrowserLogin, RemotePairingApprovedOnTheVerificationPage) {
  REQUIRE_BROWSER();
  auto d = Devplane::start();
  const std::string home = quelt::test::temp_dir();
  const std::string out_file = quelt::test::temp_dir() + "/stdout";
  // With --no-browser, quelt prints the verification URL as a JSON event. Stdout goes to a file so
  // the test can read it while quelt runs in the async task.
  RunOptions o = quelt_options(*d, home, {"--json", "login", "--no-browser"});
  o.stdout_file = out_file;
  auto login = std::async(std::launch::async, [o] { return quelt::test::run(o); });

  // The event line names the verification URL before quelt starts polling.
  json event;
  // Waits up to 20 s for a complete first line; a line without its newline yet is not parsed.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    std::string text = quelt::test::read_file(out_file);
    if (text.find('\n') != std::string::npos) {
      event = json::parse(text.substr(0, text.find('\n')), nullptr, false);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(event.is_object()) << quelt::test::read_file(out_file);
  const std::string url = event["data"]["url"];
  // rfind with position 0 checks that the URL starts with the devplane's verify endpoint.
  EXPECT_EQ(url.rfind(d->api + "/v1/auth/cli/verify?", 0), 0u) << url;
  EXPECT_GE(event["data"]["expires_in_secs"].get<int>(), 30);

  RunOptions b;
  b.program = "/usr/bin/timeout";
  // Here the driver is run directly rather than through xdg-open, and it approves on the
  // verification page; quelt's polling then completes.
  b.args = {"90", "node", kDriver, "approve", url};
  b.env["QUELT_DEVPLANE_KEY"] = d->key;
  RunResult browser = quelt::test::run(b);
  EXPECT_EQ(browser.status, 0) << browser.out << browser.err;
  EXPECT_THAT(browser.out, HasSubstr("The CLI is signed in."));

  // get() waits for quelt to exit.
  RunResult r = login.get();
  ASSERT_EQ(r.status, 0) << r.err;
  std::string printed = quelt::test::read_file(out_file);
  EXPECT_THAT(printed, HasSubstr(R"("label":"quelt-devplane service account")"));
  json creds = stored(home);
  ASSERT_TRUE(creds.is_object());
  EXPECT_EQ(creds["account"], "service-account");
  quelt::test::watch_secret(creds["session_token"]);
  quelt::test::watch_secret(creds["refresh_token"]);
  EXPECT_EQ(d->request("GET", "/v1/me", "", creds["session_token"]).status, 200);
}

}  // namespace

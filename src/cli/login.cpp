// `login`: a service-account key needs none; otherwise the browser signs in at the
// broker, which redirects to a one-shot listener on 127.0.0.1, or, where no local
// browser can reach that listener, a remote pairing.
#include "login.h"

#include <chrono>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "api.h"
#include "browser.h"
#include "callback_listener.h"
#include "command_table.h"
#include "credentials.h"
#include "defaults.h"
#include "login_flow.h"
#include "text.h"

namespace quelt {
namespace {

// How long the browser login waits for the broker's redirect.
constexpr auto kBrowserLoginTime = std::chrono::minutes(10);

// The optional email is passed on to the sign-in page; no_browser forces the pairing flow.
struct LoginOptions {
  std::optional<std::string> email;
  bool no_browser = false;
};

// An unset variable and one that is not valid UTF-8 are both treated as absent; a QUELT_API with
// invalid bytes therefore falls back to the compiled default.
std::optional<std::string> env_text(const Environment& env, const char* name) {
  std::optional<std::string> v = env.get(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// --api, else $QUELT_API, else the compiled default; without trailing slashes.
std::string login_base(const Session& s) {
  const std::optional<std::string>& api_override = s.globals().api;
  // Every trailing slash is removed, so a base ending in "//" loses both and later paths join with
  // a single slash.
  std::string base = api_override ? *api_override : env_text(s.env(), "QUELT_API").value_or(kDefaultApiBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Either variable being set at all is taken as a remote shell, where the loopback redirect may not
// reach this machine.
bool over_ssh(const Environment& env) { return env.get("SSH_CONNECTION") || env.get("SSH_TTY"); }

MaybeError login_in_browser(Session& s, const std::string& base, const std::optional<std::string>& email) {
  const Output& out = s.out();
  // The listener is bound before the URL is built, because the URL carries the port it was given.
  Expected<CallbackListener, std::string> listener = CallbackListener::bind();
  if (!listener) return make_error(Code::Failure, listener.error());
  const std::string url = broker_login_url(base, listener->port(), email);

  // In JSON mode an open_url event replaces the human text, so an agent driving the command learns
  // the URL to open.
  if (out.is_json()) {
    out.event("", json{{"action", "open_url"}, {"url", url}});
  } else {
    out.line("Opening your browser to sign in…");
    out.line("If it doesn't open, visit:\n  " + url + "\n");
  }
  // Whether the browser opened is not checked; the printed or emitted URL is the fallback.
  open_browser(url);

  // The wait ends ten minutes from now. A listener error is a Failure, an empty result is a
  // timed-out Auth error, and only a callback goes on.
  auto callback = listener->wait(s.clock().now() + kBrowserLoginTime);
  if (!callback) return make_error(Code::Failure, callback.error());
  if (!*callback) return make_error(Code::Auth, kLoginTimedOut);
  const CallbackParams& params = **callback;
  // An error from the identity provider is reported before the tokens are checked, so its message
  // is not masked by the missing-token error.
  if (params.error) return make_error(Code::Auth, "identity provider returned an error: " + *params.error);
  if (!params.complete()) return make_error(Code::Auth, "login callback did not carry the expected tokens");
  return finish_login(s, base, *params.token, *params.refresh, *params.account);
}

MaybeError cmd_login(Session& s, const LoginOptions& c) {
  const std::string base = login_base(s);
  // A non-blank key wins over any interactive login: nothing is saved, and only the base it would
  // use is reported.
  if (auto key = env_text(s.env(), "QUELT_API_TOKEN"); key && !is_blank(*key)) {
    s.out().line("✓ Using the QUELT_API_TOKEN service-account key — no browser login needed.");
    s.out().success(json{{"mode", "service-account-key"}, {"api", base}});
    return std::nullopt;
  }
  // Pairing is chosen either by the flag or automatically over SSH; otherwise the browser flow
  // with its local listener runs.
  if (c.no_browser || over_ssh(s.env())) return login_by_pairing(s, base, c.email);
  return login_in_browser(s, base, c.email);
}

}  // namespace

Run login_command(CLI::App& app, Options& options) {
  LoginOptions& o = options.get<LoginOptions>();
  app.add_option("--email", o.email, "Suggest this account to the sign-in page")->type_name("EMAIL");
  app.add_flag("--no-browser", o.no_browser,
               "Don't open/expect a local browser — print a URL to open on any device and poll for the result. "
               "Auto-enabled over SSH. Use this for remote/headless shells where the loopback callback can't "
               "reach your terminal");
  return run_with(o, cmd_login);
}

MaybeError finish_login(Session& s, const std::string& base, const std::string& token, const std::string& refresh,
                        const std::string& account) {
  const Output& out = s.out();
  // Blank tokens are refused here too, so every caller gets the same check before anything is
  // saved.
  if (is_blank(token) || is_blank(refresh) || is_blank(account)) {
    return make_error(Code::Auth, "login callback did not carry the expected tokens");
  }
  std::string label = account;
  // The new token is used right away to fetch /v1/me for a readable label; if that call fails, the
  // account id stands as the label and login still succeeds.
  Api session(base, token, s.http());
  if (Expected<json, CliError> me = session.get("/v1/me")) label = account_label(*me, account);

  Credentials creds{base, account, token, refresh};
  // Credentials are saved before success is printed, so a failed save reports an error and never
  // claims a login.
  if (auto err = creds.save()) return make_error(Code::Failure, "could not save credentials: " + *err);
  out.line("✓ Logged in as " + label + ".");
  out.success(json{{"account", account}, {"label", label}, {"api", base}});
  return std::nullopt;
}

}  // namespace quelt

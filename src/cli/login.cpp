// `login`: a service-account key needs none; otherwise the browser signs in at the
// broker, which redirects to a one-shot listener on 127.0.0.1, or, where no local
// browser can reach that listener, a remote pairing.
#include "login.h"

#include <chrono>
#include <cstdlib>

#include "api.h"
#include "callback_listener.h"
#include "credentials.h"
#include "defaults.h"
#include "handlers.h"
#include "login_flow.h"
#include "browser.h"
#include "text.h"

namespace quelt {
namespace {

// How long the browser login waits for the broker's redirect.
constexpr auto kBrowserLoginTime = std::chrono::minutes(10);

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// --api, else $QUELT_API, else the compiled default; without trailing slashes.
std::string login_base(const std::optional<std::string>& api_override) {
  std::string base = api_override ? *api_override : env_text("QUELT_API").value_or(kDefaultApiBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool over_ssh() { return std::getenv("SSH_CONNECTION") != nullptr || std::getenv("SSH_TTY") != nullptr; }

MaybeError login_in_browser(const std::string& base, const std::optional<std::string>& email, const Output& out) {
  Expected<CallbackListener, std::string> listener = CallbackListener::bind();
  if (!listener) return make_error(Code::Failure, listener.error());
  const std::string url = broker_login_url(base, listener->port(), email);

  if (out.is_json()) {
    out.event("", json{{"action", "open_url"}, {"url", url}});
  } else {
    out.line("Opening your browser to sign in…");
    out.line("If it doesn't open, visit:\n  " + url + "\n");
  }
  open_browser(url);

  auto callback = listener->wait(std::chrono::steady_clock::now() + kBrowserLoginTime);
  if (!callback) return make_error(Code::Failure, callback.error());
  if (!*callback) return make_error(Code::Auth, kLoginTimedOut);
  const CallbackParams& params = **callback;
  if (params.error) return make_error(Code::Auth, "identity provider returned an error: " + *params.error);
  if (!params.complete()) return make_error(Code::Auth, "login callback did not carry the expected tokens");
  return finish_login(base, *params.token, *params.refresh, *params.account, out);
}

}  // namespace

MaybeError finish_login(const std::string& base, const std::string& token, const std::string& refresh,
                        const std::string& account, const Output& out) {
  if (is_blank(token) || is_blank(refresh) || is_blank(account)) {
    return make_error(Code::Auth, "login callback did not carry the expected tokens");
  }
  std::string label = account;
  Api session(base, token);
  if (Expected<json, CliError> me = session.get("/v1/me")) label = account_label(*me, account);

  Credentials creds{base, account, token, refresh};
  if (auto err = creds.save()) return make_error(Code::Failure, "could not save credentials: " + *err);
  out.line("✓ Logged in as " + label + ".");
  out.success(json{{"account", account}, {"label", label}, {"api", base}});
  return std::nullopt;
}

MaybeError cmd_login(const Cli& cli, const cmd::Login& c, const Output& out) {
  const std::string base = login_base(cli.api);
  if (auto key = env_text("QUELT_API_TOKEN"); key && !is_blank(*key)) {
    out.line("✓ Using the QUELT_API_TOKEN service-account key — no browser login needed.");
    out.success(json{{"mode", "service-account-key"}, {"api", base}});
    return std::nullopt;
  }
  if (c.no_browser || over_ssh()) return login_by_pairing(base, c.email, out);
  return login_in_browser(base, c.email, out);
}

}  // namespace quelt

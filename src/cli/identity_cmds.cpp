// `logout` and `whoami`: forget the stored session, and show which identity and API
// the next command would use.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "api.h"
#include "command_table.h"
#include "credentials.h"
#include "http.h"
#include "login_flow.h"
#include "session.h"

namespace quelt {
namespace {

// Removes `path`; a file that is not there counts as removed. The error is the system's text.
std::optional<std::string> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return std::string(std::strerror(errno));
}

// Asks the server to revoke the refresh token; every outcome is ignored.
void revoke(const http::ClientSource& http, const Credentials& creds) {
  std::string base = creds.api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.method = "POST";
  req.url = base + "/v1/auth/cli/logout";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = dump_compact(json{{"refresh_token", creds.refresh_token}});
  if (auto client = http()) (void)(*client)->send(req);
}

MaybeError cmd_logout(Session& s, const NoOptions&) {
  const Output& out = s.out();
  if (std::optional<Credentials> creds = Credentials::load(); creds && !creds->refresh_token.empty())
    revoke(s.http(), *creds);

  Expected<std::string, std::string> path = Credentials::path();
  if (!path) return make_error(Code::Failure, "could not clear credentials: " + path.error());
  if (auto err = remove_file(*path)) return make_error(Code::Failure, "could not clear credentials: " + *err);
  // A save that was cut short leaves its temporary copy, which holds the tokens too.
  std::string tmp = path->substr(0, path->rfind('.')) + ".tmp";
  if (auto err = remove_file(tmp)) return make_error(Code::Failure, "could not clear credentials: " + *err);

  out.line("✓ Logged out.");
  out.success(json{{"logged_out", true}});
  return std::nullopt;
}

MaybeError cmd_whoami(Session& s, const NoOptions&) {
  const Output& out = s.out();
  std::optional<Credentials> creds = Credentials::resolve(s.globals().api);
  if (!creds) return make_error(Code::Auth, "not logged in — run `quelt login` or set QUELT_API_TOKEN");

  if (creds->key_mode()) {
    out.line("Account:  service-account key (QUELT_API_TOKEN)");
    out.line("API:      " + creds->api_base);
    out.success(json{{"mode", "service-account-key"}, {"api", creds->api_base}});
    return std::nullopt;
  }

  // The session as stored, before connecting may refresh it.
  const std::optional<std::int64_t> exp = jwt_exp(creds->session_token);

  std::optional<std::string> label;
  if (Expected<Api, CliError> api = s.api()) {
    if (Expected<json, CliError> me = api->get("/v1/me")) label = account_label(*me, creds->account);
  }

  out.line(label ? "Account:  " + *label + "  (" + creds->account + ")" : "Account:  " + creds->account);
  out.line("API:      " + creds->api_base);

  json remaining_json = nullptr;
  std::string state = "unknown";
  if (exp) {
    std::int64_t remaining = 0;
    if (__builtin_sub_overflow(*exp, s.clock().now_secs(), &remaining)) remaining = INT64_MIN;
    remaining_json = remaining;
    if (remaining < 1) {
      state = "expired";
      out.line("Session:  expired (will refresh on next use)");
    } else {
      state = "valid";
      out.line("Session:  valid for " + std::to_string(remaining / 60) + "m (auto-refreshes)");
    }
  } else {
    out.line("Session:  unknown");
  }

  out.success(json{{"mode", "session"},
                   {"account", creds->account},
                   {"label", label ? json(*label) : json(nullptr)},
                   {"api", creds->api_base},
                   {"session", state},
                   {"expires_in_secs", remaining_json}});
  return std::nullopt;
}

}  // namespace

Run logout_command(CLI::App&, Options& options) { return run_with(options.get<NoOptions>(), cmd_logout); }
Run whoami_command(CLI::App&, Options& options) { return run_with(options.get<NoOptions>(), cmd_whoami); }

}  // namespace quelt

// `doctor`: a chain of checks from the credentials to the app's public host name.
// Each check runs only when the ones it builds on passed; the command itself never
// fails, its findings are the output.
#include <netdb.h>
#include <sys/socket.h>
#include <vector>

#include "api.h"
#include "command_table.h"
#include "context.h"
#include "manifest.h"
#include "session.h"
#include "url.h"
#include "url_host.h"

namespace quelt {
namespace {

// One finding of the doctor: its name, whether it passed, and the text printed beside it, which is
// the success text when it passed and the error message when it did not.
struct Check {
  std::string name;
  bool ok = false;
  std::string detail;
};

// True only when the lookup for a stream socket on port 443 succeeds and returns at least one
// address; an empty name is false without any lookup, and every getaddrinfo failure counts as not
// resolving.
bool resolves(const std::string& host) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0) return false;
  const bool any = found != nullptr;
  ::freeaddrinfo(found);
  return any;
}

// The app of app.toml, when it loads, its project resolves and the platform knows the app.
std::optional<json> app_status(const Overrides& flags, const Api& api, std::string& name) {
  // Each step stops at its first failure with nothing, so a missing manifest, an unknown project
  // or app, or a failed fetch all give the same empty result.
  Expected<AppToml, CliError> manifest = load_app_toml();
  if (!manifest) return std::nullopt;
  std::optional<AppToml> loaded = std::move(*manifest);
  Expected<std::string, CliError> project = resolve_project(flags, loaded);
  if (!project) return std::nullopt;
  Expected<std::string, CliError> app = resolve_app(flags, loaded);
  if (!app) return std::nullopt;
  Expected<std::string, CliError> id = app_id_by_name(api, *project, *app);
  if (!id) return std::nullopt;
  Expected<json, CliError> doc = api.get(api_path("/v1/projects/{}/apps/{}", {*project, *id}));
  if (!doc) return std::nullopt;
  // The name is written only on success, so the caller reads it only when the optional holds the
  // app document.
  name = *app;
  return std::move(*doc);
}

MaybeError cmd_doctor(Session& s, const NoOptions&) {
  const Output& out = s.out();
  std::vector<Check> checks;
  Expected<Api, CliError> api = s.api();
  // The auth check always comes first; every later check needs the Api it produces.
  checks.push_back({"auth", bool(api), api ? "credentials resolved" : api.error().message});

  if (api) {
    // The OpenAPI document is fetched only as a reachability probe; its content is unused and a
    // pass shows the base URL.
    Expected<json, CliError> spec = api->get("/v1/openapi.json");
    checks.push_back({"api", bool(spec), spec ? api->base_url() : spec.error().message});

    std::string name;
    // When the app cannot be found, no "app" check is added at all, rather than a failed one, and
    // the dns check is skipped with it.
    if (std::optional<json> app = app_status(s.globals().overrides(), *api, name)) {
      checks.push_back({"app", true, name + " is " + read_string(*app, "/status/phase", "?")});
      const std::string url = read_string(*app, "/status/url");
      if (url.rfind("https://", 0) == 0) {
        const std::string host = url_host(url);
        const bool ok = resolves(host);
        checks.push_back({"dns", ok, host + (ok ? " resolves" : " does NOT resolve (cert cannot issue)")});
      }
    }
  }

  // all_ok is false when any check failed, yet success is still reported and nothing is returned,
  // so the command's exit shows no failure; the findings carry it.
  bool all_ok = true;
  json list = json::array();
  for (const Check& c : checks) {
    all_ok = all_ok && c.ok;
    out.line(std::string(c.ok ? "✓" : "✗") + " " + c.name + ": " + c.detail);
    list.push_back({{"check", c.name}, {"ok", c.ok}, {"detail", c.detail}});
  }
  out.success(json{{"ok", all_ok}, {"checks", list}});
  return std::nullopt;
}

}  // namespace

Run doctor_command(CLI::App&, Options& options) { return run_with(options.get<NoOptions>(), cmd_doctor); }

}  // namespace quelt

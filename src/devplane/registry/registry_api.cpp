/*
 * Serves the registry's routes of the control API. registry_routes binds one shared Registry,
 * which holds references to the store, the identity and the registry's status, to a handler that
 * describes a project's registry and to the token endpoint. The token handler checks Basic
 * credentials, parses each requested scope into repository grants limited to pull and push, and
 * asks Identity to sign a token for them.
 */
#include "registry/registry_api.h"

#include <algorithm>

#include <httplib.h>

#include "api/http_reply.h"
#include "api/lookups.h"
#include "db/store.h"
#include "identity/crypto.h"
#include "identity/identity.h"
#include "registry/artifact.h"

namespace devplane {
namespace {

using quelt::json;
using Req = httplib::Request;
using Res = httplib::Response;

// What the routes of this surface read.
struct Registry {
  // References only: the store, the identity and the status must outlive the routes that hold this
  // struct.
  Store& store;
  Identity& identity;
  const RegistryStatus& status;
};

void get_registry(Registry& c, const Params& p, const Req&, Res& res) {
  // Answers only for a project that require_project accepts.
  if (!require_project(c.store, p[0], res)) return;
  send_json(res, 200,
            {{"metadata", {{"id", "registry"}, {"project", p[0]}}},
             {"spec", {{"domain", c.status.host}, {"auth", "token"}, {"tokenService", kRegistryService}}},
             {"status", {{"ready", c.status.ready.load()}}}});
}

// Accepts only the standard base64 alphabet. Padding is stripped, "+" and "/" are mapped to "-"
// and "_" for base64url_decode, and text that already holds "-" or "_" is rejected, so "ab+/" is
// decoded as "ab-_".
std::optional<std::string> base64_decode(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (auto& ch : text) {
    if (ch == '+') ch = '-';
    else if (ch == '/') ch = '_';
    else if (ch == '-' || ch == '_') return std::nullopt;
  }
  return base64url_decode(text);
}

// The registry's token endpoint (its auth realm): Basic "_token" and a bearer the
// control plane accepts, or "_apikey" and the service-account key (what the
// credential helper hands Docker for a key), in exchange for a short-lived token
// for the scopes asked.
void get_registry_token(Registry& c, const Params&, const Req& req, Res& res) {
  auto deny = [&res](const std::string& detail) {
    // The challenge header tells the client to answer with Basic credentials.
    res.set_header("WWW-Authenticate", "Basic realm=\"quelt-devplane\"");
    send_error(res, 401, detail);
  };
  const std::string h = req.get_header_value("Authorization");
  if (h.size() <= 6 || h.compare(0, 6, "Basic ") != 0)
    return deny("registry tokens need Basic credentials: user _token, password an API token "
                "(or user _apikey, password the service-account key)");
  auto decoded = base64_decode(h.substr(6));
  // The split is at the first colon, so a password may itself contain colons.
  const std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
  if (colon == std::string::npos) return deny("malformed Basic credentials");
  const std::string user = decoded->substr(0, colon);
  const std::string password = decoded->substr(colon + 1);
  if (user == "_apikey") {
    if (!secrets_equal(password, c.identity.key())) return deny("invalid service-account key");
  } else if (user != "_token") {
    return deny("the registry user name must be _token or _apikey");
  } else if (!c.identity.bearer_valid(password)) {
    return deny("invalid API token");
  }

  // The service parameter is optional, but when it is given it must name this registry.
  if (req.has_param("service") && req.get_param_value("service") != kRegistryService)
    return send_error(res, 400, std::string("unknown service; this registry is ") + kRegistryService);
  std::vector<RegistryAccess> access;
  for (std::size_t i = 0; i < req.get_param_value_count("scope"); ++i) {
    // Several scopes may also share one parameter, separated by spaces.
    std::string all = req.get_param_value("scope", i);
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find(' ', start);
      if (end == std::string::npos) end = all.size();
      std::string scope = all.substr(start, end - start);
      start = end + 1;
      if (scope.empty()) continue;
      const std::size_t first = scope.find(':');
      const std::size_t last = scope.rfind(':');
      // The scope "repository:demo/site:pull,push" has its type before the first colon and its
      // actions after the last colon. A scope with only one colon is malformed.
      if (first == std::string::npos || first == last) return send_error(res, 400, "malformed scope: " + scope);
      const std::string type = scope.substr(0, first);
      const std::string name = scope.substr(first + 1, last - first - 1);
      // Skipped without an error, so such a request still gets a token, just without those scopes.
      if (type != "repository") continue;  // catalog and other resources: never granted
      if (!valid_repository(name)) return send_error(res, 400, "malformed repository name: " + name);
      // The project is the first path component: "demo/site" gives "demo". A name with a single
      // component is refused with 403.
      const std::string project = name.substr(0, name.find('/'));
      if (name.find('/') == std::string::npos || !c.store.project_exists(project))
        return send_error(res, 403, "repository " + name + " is not in a project of this platform");
      RegistryAccess grant{"repository", name, {}};
      std::string actions = scope.substr(last + 1);
      std::size_t a = 0;
      // Splits the actions on commas, keeping only pull and push and dropping repeats:
      // "pull,pull,delete" gives ["pull"]. A grant whose action list ends up empty is still added.
      while (a <= actions.size()) {
        std::size_t b = actions.find(',', a);
        if (b == std::string::npos) b = actions.size();
        std::string action = actions.substr(a, b - a);
        if ((action == "pull" || action == "push") &&
            std::find(grant.actions.begin(), grant.actions.end(), action) == grant.actions.end())
          grant.actions.push_back(action);
        a = b + 1;
      }
      access.push_back(std::move(grant));
    }
  }
  // An empty result from registry_token is how a signing failure shows up here.
  std::string token = c.identity.registry_token(access);
  if (token.empty()) return send_error(res, 500, "could not sign the registry token");
  // The same token is sent under both field names, so a client can read either one.
  send_json(res, 200, {{"token", token}, {"access_token", token}, {"expires_in", kRegistryTokenSeconds}});
}

}  // namespace

std::vector<Route> registry_routes(Store& store, Identity& identity, const RegistryStatus& status) {
  // One Registry is shared by both handlers through the shared pointer.
  auto s = std::make_shared<Registry>(Registry{store, identity, status});
  return {
      {"GET", "/v1/projects/{project}/registry", "The project's OCI registry host", true, "", with(s, get_registry)},
      {"GET", "/v1/registry/token", "Registry token (the registry's auth realm)", false,
       "HTTP Basic: user _token and an API token, or user _apikey and the service-account key",
       with(s, get_registry_token),
       [](json& op) {
         // Documents the two query parameters in the operation's description.
         op["parameters"] = json::array({{{"name", "service"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                                         {{"name", "scope"}, {"in", "query"}, {"schema", {{"type", "string"}}}}});
       }},
  };
}

}  // namespace devplane

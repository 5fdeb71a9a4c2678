// devplane's API handlers, every route, called the way the server calls them
// (after its bearer check), on a real store in a scratch directory. The first byte
// picks the route, the second the path parameters and whether the body is a form;
// the rest is the body, or for GET and DELETE the query string (the log scope,
// window, filters and cursor; the registry token's service and scopes; …). Never a
// crash, always a status, and every JSON refusal carries its "detail" text. The
// same bytes go to the bearer check, which must accept nothing but the key: a
// signed token cannot be guessed.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "api/surfaces.h"
#include "identity/identity.h"
#include "identity/login_flows.h"
#include "logs/log_store.h"
#include "identity/pki.h"
#include "registry/registry_api.h"
#include "runtime/reconciler.h"
#include "resources/resource_api.h"
#include "runtime/container_apps.h"
#include "runtime/container_runtime.h"
#include "runtime/image_store.h"
#include "scratch_dir.h"
#include "sites/site_server.h"
#include "db/store.h"

namespace {

using namespace devplane;

// Everything a handler may reach, built once and never started: no thread, no
// child process, no listening socket.
struct Plane {
  fuzz::Scratch scratch;
  std::string dir = scratch.base();
  std::optional<Pki> pki;
  Store store;
  std::unique_ptr<Identity> identity;
  LogStore logs;
  SiteServers sites;
  runtime::ImageStore images{dir + "/images"};
  std::unique_ptr<runtime::ContainerRuntime> runtime;
  std::unique_ptr<runtime::ContainerApps> containers;
  std::unique_ptr<Reconciler> reconciler;
  std::unique_ptr<Resources> resources;
  RegistryStatus registry{"127.0.0.1:1", true};
  PairingBook pairings;
  std::vector<Route> all;
  std::vector<const Route*> routes;

  Plane() {
    auto made = ensure_pki(dir + "/pki");
    if (!made) std::abort();
    pki.emplace(std::move(*made));
    if (!store.open(dir + "/devplane.db")) std::abort();
    if (!logs.open(dir + "/logs.db")) std::abort();
    identity = std::make_unique<Identity>("fuzz-key", "fuzz-session-secret", store, *pki);
    runtime::RuntimeSettings settings;
    settings.work_dir = dir + "/runtime";
    runtime = std::make_unique<runtime::ContainerRuntime>(
        settings, [](std::vector<runtime::OutputLine>&&) {}, [](const std::string&) {});
    containers = std::make_unique<runtime::ContainerApps>(
        runtime::ContainerAppsConfig{"127.0.0.1:1", pki->ca_cert_path, settings.work_dir, "no sandbox here"}, store,
        *identity, images, *runtime);
    ReconcilerConfig rc;
    rc.sites_dir = dir + "/sites";
    rc.registry_host = "127.0.0.1:1";
    rc.ca_path = pki->ca_cert_path;
    reconciler = std::make_unique<Reconciler>(rc, store, *identity, sites, *containers);
    auto opened = open_resources(dir);
    if (!opened) std::abort();
    resources = std::move(*opened);
    all = api_routes({store, *identity, pairings, *reconciler, registry, logs, *resources});
    // The routes with a body first, in the order the seed corpus was made for.
    for (const Route& r : all)
      if (r.method == "POST" || r.method == "PATCH") routes.push_back(&r);
    // Not the instance teardown: it waits on the services' worker, which never runs here.
    for (const Route& r : all)
      if (r.method != "POST" && r.method != "PATCH" &&
          !(r.method == "DELETE" && r.path == "/v1/projects/{project}/service-instances/{instance}"))
        routes.push_back(&r);
  }
};

// Path parameters: the default project or an unknown one, then a name that the
// seed bodies create ("shop", "db") or one that never exists.
const char* const kProjects[] = {"demo", "nowhere"};
const char* const kNames[] = {"shop", "db", "missing", ".."};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Plane plane;
  if (size < 2) return 0;
  const Route& route = *plane.routes[data[0] % plane.routes.size()];
  std::vector<std::string> params;
  for (std::size_t at = route.path.find('{'), n = 0; at != std::string::npos; at = route.path.find('{', at + 1), ++n)
    params.push_back(n == 0 ? kProjects[(data[1] >> 2) & 1] : kNames[data[1] & 3]);
  // Apps are addressed by id: "shop" stands for the first app there is.
  if (params.size() == 2 && params[1] == "shop" && route.path.find("/apps/{app}") != std::string::npos) {
    auto apps = plane.store.apps("demo");
    if (!apps.empty()) params[1] = apps.front().id;
  }

  httplib::Request req;
  req.method = route.method;
  req.path = route.path;
  req.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (plane.identity->bearer_valid(req.body) && req.body != "fuzz-key") std::abort();
  if (route.method == "GET" || route.method == "DELETE") {  // the query, as the server parses it
    httplib::detail::parse_query_text(req.body, req.params);
    req.body.clear();
  } else if (data[1] & 0x80) {  // a browser form, parsed as the server parses one
    req.set_header("Content-Type", "application/x-www-form-urlencoded");
    httplib::detail::parse_query_text(req.body, req.params);
  } else {
    req.set_header("Content-Type", "application/json");
  }
  httplib::Response res;
  route.handler(params, req, res);

  if (res.status < 100 || res.status > 599) std::abort();
  if (res.status >= 400 && res.get_header_value("Content-Type").find("json") != std::string::npos) {
    quelt::json doc = quelt::json::parse(res.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("detail") || !doc["detail"].is_string()) std::abort();
  }
  return 0;
}

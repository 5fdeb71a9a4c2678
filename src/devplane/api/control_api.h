// The control plane's HTTP API: one route table that both registers the handlers
// and generates /v1/openapi.json, so the document cannot drift from the server.
//
// Conventions: JSON bodies; errors are {"detail": "…"} with 400 (malformed JSON),
// 401 (no or a bad bearer), 403, 404 (unknown resource) or 422 (a well-formed
// request the platform refuses); resources carry "metadata", "spec" and "status".
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "identity/identity.h"
#include "json_util.h"
#include "identity/login_flows.h"
#include "runtime/reconciler.h"
#include "db/store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace devplane {

struct Resources;
class LogStore;

struct ControlContext {
  Store& store;
  Identity& identity;
  Reconciler& reconciler;
  std::string registry_host;
  std::atomic<bool> registry_ready = true;  // false while the registry restarts
  LogStore* logs = nullptr;                 // the /v1/logs endpoints read it
  PairingBook pairings;                     // remote sign-ins waiting for the browser
  Resources* resources = nullptr;           // secrets, domains and managed services
};

struct Route {
  std::string method;   // GET, POST, PATCH, DELETE
  std::string path;     // "/v1/projects/{project}/apps/{app}"
  std::string summary;
  bool bearer = true;   // false: public, or authenticated another way (described)
  std::string auth_note;
  std::function<void(ControlContext&, const std::vector<std::string>& params, const httplib::Request&,
                     httplib::Response&)>
      handler;
};

const std::vector<Route>& control_routes();

// The OpenAPI 3.1 document of `routes`.
quelt::json openapi_document(const std::vector<Route>& routes);

// Registers every route (with bearer checks, JSON error handling and a JSON 404 for
// anything else) on `server`.
void install_control_api(httplib::Server& server, ControlContext& context);

}  // namespace devplane

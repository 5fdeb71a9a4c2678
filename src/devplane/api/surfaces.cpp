/*
 * Gathers every surface's routes into one table, led by the route that serves the OpenAPI
 * document, and registers that table with the identity as the bearer check.
 */
#include "api/surfaces.h"

#include <httplib.h>

#include "api/control_api.h"
#include "api/http_reply.h"
#include "api/server.h"
#include "identity/identity.h"
#include "identity/identity_api.h"
#include "identity/login_flows.h"
#include "logs/log_api.h"
#include "registry/registry_api.h"
#include "resources/resource_api.h"

namespace devplane {

std::vector<Route> api_routes(const Surfaces& s) {
  // The document route captures this pointer while it is still empty; it is filled only once all
  // routes are collected, so the served document lists itself and every surface.
  auto document = std::make_shared<quelt::json>();
  std::vector<Route> all = {
      {"GET", "/v1/openapi.json", "This document", false, "",
       [document](const Params&, const httplib::Request&, httplib::Response& res) { send_json(res, 200, *document); }},
  };
  for (std::vector<Route> part :
       {identity_routes(s.identity), control_routes(s.store, s.reconciler),
        registry_routes(s.store, s.identity, s.registry), log_routes(s.logs, s.store),
        resource_routes(s.resources, s.store), login_flow_routes(s.identity, s.pairings)})
    for (Route& r : part) all.push_back(std::move(r));
  *document = openapi_document(all);
  return all;
}

void install_api(httplib::Server& server, const Surfaces& surfaces) {
  install_routes(server, api_routes(surfaces),
                 [&identity = surfaces.identity](const std::string& token) { return identity.bearer_valid(token); });
}

}  // namespace devplane

// The server plumbing under every route: registering a route table on an HTTP
// server, and the OpenAPI document of that table.
//
// Conventions: JSON bodies; errors are {"detail": "…"} with 400 (malformed JSON),
// 401 (no or a bad bearer), 403, 404 (unknown resource) or 422 (a well-formed
// request the platform refuses); resources carry "metadata", "spec" and "status".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/route.h"
#include "json_util.h"

namespace httplib {
class Server;
}

namespace devplane {

// Whether a bearer token is one devplane issued or accepts.
using BearerCheck = std::function<bool(const std::string& token)>;

// Registers every route on `server`: the bearer check where a route asks for
// one, the path parameters, a JSON 404 for anything else and a JSON 500 for a
// handler that throws.
void install_routes(httplib::Server& server, const std::vector<Route>& routes, BearerCheck bearer_valid);

// The OpenAPI 3.1 document of `routes`.
quelt::json openapi_document(const std::vector<Route>& routes);

}  // namespace devplane

// The whole HTTP API of devplane in one table: every surface's routes, in the
// order the OpenAPI document and the server list them, and the document itself
// at /v1/openapi.json. Only serve() and tools that drive the handlers directly
// include this; the surfaces know nothing of one another.
#pragma once

#include <vector>

#include "api/route.h"

namespace httplib {
class Server;
}

namespace devplane {

class Identity;
class LogStore;
class PairingBook;
class Reconciler;
class Store;
struct RegistryStatus;
struct Resources;

// What the surfaces read and change; owned by whoever runs the server, and
// outliving it.
struct Surfaces {
  Store& store;
  Identity& identity;
  PairingBook& pairings;
  Reconciler& reconciler;
  const RegistryStatus& registry;
  LogStore& logs;
  Resources& resources;
};

std::vector<Route> api_routes(const Surfaces& surfaces);

// Registers api_routes(surfaces) on `server`, bearers checked by the identity.
void install_api(httplib::Server& server, const Surfaces& surfaces);

}  // namespace devplane

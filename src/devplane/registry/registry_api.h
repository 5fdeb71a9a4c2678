// The registry's surface of the control API: a project's registry host, and the
// registry's token endpoint (its auth realm), which trades a devplane bearer or the
// service-account key for a short-lived token scoped to the repositories asked.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "api/route.h"

namespace devplane {

class Store;
class Identity;

// Where the registry listens, and whether it is up (false while it restarts).
struct RegistryStatus {
  std::string host;  // 127.0.0.1:PORT
  std::atomic<bool> ready = true;
};

std::vector<Route> registry_routes(Store& store, Identity& identity, const RegistryStatus& status);

}  // namespace devplane

// The control plane's project resources: secrets, an app's domains, the service
// catalog with its instances and endpoints, and the project's networks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/route.h"
#include "resources/resource_store.h"
#include "resources/services.h"

namespace devplane {

struct Resources {
  ResourceStore store;
  std::unique_ptr<Services> services;
};

// Opens resources.db and the secret key in `state_dir`, and prepares (does not
// start) the services; `failover_grace_s` is the default grace period before a
// replicated database's standby is promoted; `postgres_base` is where a new
// PostgreSQL home is made when devplane is root (postgres_home.h).
quelt::Expected<std::unique_ptr<Resources>, std::string> open_resources(const std::string& state_dir,
                                                                        int failover_grace_s = 20,
                                                                        const std::string& postgres_base = kPostgresBase);

class Store;

std::vector<Route> resource_routes(Resources& resources, Store& store);

// Whether `host` resolves to a loopback address: names under "localhost" always
// do; a hosts file named by QUELT_DEVPLANE_HOSTS_FILE is read first (a stand-in for
// /etc/hosts in tests), then the system resolver.
bool resolves_to_loopback(const std::string& host);

}  // namespace devplane

// The environment an app's deployment runs with, resolved from that deployment's
// snapshot: the spec it was made with and the moment it was made. Secret values
// are read as they stood at that moment, so a secret changed afterwards (staged)
// reaches the app only with its next deploy.
//
//   1. every key of the app's own secret "app-{name}";
//   2. then the spec's "env": a text value as it is; {"secretKeyRef": {"name": N,
//      "key": K}} the value of K in the project secret N (it overrides step 1).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "expected.h"
#include "json_util.h"
#include "resources/resource_store.h"
#include "db/store.h"

namespace devplane {

// The error names the secret and key that are missing, never a value.
quelt::Expected<std::map<std::string, std::string>, std::string> resolve_app_env(ResourceStore& store,
                                                                                 const std::string& project,
                                                                                 const quelt::json& spec,
                                                                                 std::int64_t deployed_at_ms);

// The environment the processes of `app`'s deployment (app.version) run with, as
// "NAME=value" entries ordered by name: resolve_app_env over that deployment's own
// spec and moment. A name that cannot be a variable or a value holding a NUL byte
// is an error naming the variable.
quelt::Expected<std::vector<std::string>, std::string> deployment_environment(Store& apps, ResourceStore& resources,
                                                                            const AppRow& app);

}  // namespace devplane

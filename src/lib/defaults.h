// Deployment settings compiled into the binary.
#pragma once

#ifndef QUELT_DEFAULT_API
#define QUELT_DEFAULT_API "https://api.quelt.dev"
#endif
#ifndef QUELT_DEFAULT_REGISTRY
#define QUELT_DEFAULT_REGISTRY "registry.quelt.dev"
#endif

namespace quelt {

// The control plane used when neither --api nor $QUELT_API names one.
inline constexpr const char* kDefaultApiBase = QUELT_DEFAULT_API;
// The registry that `configure-docker` wires up by default.
inline constexpr const char* kDefaultRegistryHost = QUELT_DEFAULT_REGISTRY;

}  // namespace quelt

// Finding the network module: the libcurl/OpenSSL half of the HTTP layer lives in
// a shared object loaded on first use, so that commands that never touch the
// network do not pay for mapping libcurl and its thirty-odd dependencies.
#pragma once

#include <string>
#include <vector>

#include "expected.h"
#include "http.h"

namespace quelt::http {

// The module's one entry point: a new client, or null with `*error` filled in.
using MakeClientFn = Client* (*)(std::string* error);
inline constexpr const char* kNetModuleName = "quelt-net.so";
inline constexpr const char* kNetEntryPoint = "quelt_net_make_client";

// Where the module is looked for: beside the executable, then ../lib/quelt/.
std::vector<std::string> net_module_candidates();

// Loads the first candidate that exists and returns its entry point.
Expected<MakeClientFn, std::string> load_net_module(const std::vector<std::string>& candidates);

}  // namespace quelt::http

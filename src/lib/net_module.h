// Finding the network module: the libcurl/OpenSSL half of the HTTP layer lives in
// a shared object loaded on first use, so that commands that never touch the
// network do not pay for mapping libcurl and its thirty-odd dependencies. The
// module is reached only through the C interface of net_abi.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "expected.h"
#include "http.h"
#include "net_abi.h"

namespace quelt::http {

inline constexpr const char* kNetModuleName = "quelt-net.so";

// Where the module is looked for: beside the executable, then ../lib/quelt/.
std::vector<std::string> net_module_candidates();

// Loads the first candidate that exists and returns its interface, checked to be
// the version this program speaks.
Expected<const quelt_net_api*, std::string> load_net_module(const std::vector<std::string>& candidates);

// A client that sends through the module's interface.
Expected<std::unique_ptr<Client>, std::string> make_module_client(const quelt_net_api* api);

}  // namespace quelt::http

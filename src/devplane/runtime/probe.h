// Readiness probes of a replica's port on 127.0.0.1, each bounded by one deadline
// for the whole exchange: an app that never accepts, answers a byte at a time or
// never answers cannot hold the thread that probes it.
#pragma once

#include <chrono>
#include <string>

namespace devplane::runtime {

// Whether a connection to the port is accepted within `budget`.
bool port_accepts(int port, std::chrono::milliseconds budget);

// The status code of GET `path` on the port, when its status line arrives within
// `budget`; 0 otherwise (refused, too slow, not HTTP).
int http_probe(int port, const std::string& path, std::chrono::milliseconds budget);

}  // namespace devplane::runtime

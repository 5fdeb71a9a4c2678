// A real OCI registry (the distribution registry, `docker-registry`) on the loopback
// interface for the tests that push to one, with a small token endpoint beside it.
//
// The registry serves TLS with the certificate and key it is given and runs in its
// development auth mode: it answers unauthenticated requests with a Bearer challenge
// naming the token endpoint, and accepts any Authorization header. The token endpoint
// answers every GET with {"token": …}, so it serves both as the control plane's
// "/v1/registry/token" and as the realm that skopeo follows; it records the requests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "listen_thread.h"

namespace httplib {
class Server;
}

namespace quelt::test {

struct TokenRequest {
  std::string path;           // with the query string
  std::string authorization;  // the Authorization header as sent
};

class RegistryServer {
 public:
  // Starts the registry and its token endpoint on free loopback ports and waits until
  // both accept connections (at most about 20 seconds). Returns null and fills `error`
  // (with the registry's log) when they do not come up.
  static std::unique_ptr<RegistryServer> start(const std::string& cert_file, const std::string& key_file,
                                               std::string* error);
  ~RegistryServer();  // stops both and removes the storage

  RegistryServer(const RegistryServer&) = delete;
  RegistryServer& operator=(const RegistryServer&) = delete;

  std::string host() const;          // "127.0.0.1:PORT", the registry
  std::string token_base() const;    // "http://127.0.0.1:PORT", the token endpoint
  static constexpr const char* kToken = "registry-test-token";
  std::vector<TokenRequest> token_requests() const;
  std::string log() const;           // what the registry printed so far

 private:
  RegistryServer() = default;

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int token_port_ = 0;
  std::unique_ptr<httplib::Server> token_server_;
  std::unique_ptr<quelt::ListenThread<httplib::Server>> token_listener_;
  mutable std::mutex mutex_;
  std::vector<TokenRequest> token_requests_;
};

}  // namespace quelt::test

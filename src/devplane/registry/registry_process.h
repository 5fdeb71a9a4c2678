// The OCI registry devplane runs beside itself: Debian's docker-registry as a child
// process on 127.0.0.1, serving TLS with devplane's certificate authority and asking
// for bearer tokens from devplane's /v1/registry/token (real token auth: the
// registry verifies each token's ES256 signature against pki/token.crt).
//
// The child dies with devplane: it is told to by the kernel (PR_SET_PDEATHSIG) when
// devplane dies in any way, and it is stopped and reaped on an orderly shutdown.
#pragma once

#include <string>
#include <sys/types.h>

#include "expected.h"
#include "identity/pki.h"

namespace devplane {

struct RegistryConfig {
  std::string state_dir;   // the registry's files go under state_dir/registry
  int port = 0;
  std::string token_realm;  // http://127.0.0.1:API/v1/registry/token
  std::string binary = "docker-registry";
};

class RegistryProcess {
 public:
  RegistryProcess() = default;
  ~RegistryProcess() { stop(); }
  RegistryProcess(const RegistryProcess&) = delete;
  RegistryProcess& operator=(const RegistryProcess&) = delete;

  // Writes the configuration, starts the child and waits (at most 20 s) until it
  // answers on its port. Must be called from the main thread: the kernel ties
  // PR_SET_PDEATHSIG to the thread that forked.
  quelt::Expected<bool, std::string> start(const RegistryConfig& config, const Pki& pki);

  // False once the child has exited (it is reaped then).
  bool alive();
  void stop();

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& log_path() const { return log_path_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_path_;
};

}  // namespace devplane

// The OCI registry devplane runs beside itself: Debian's docker-registry as a child
// process on 127.0.0.1, serving TLS with devplane's certificate authority and asking
// for bearer tokens from devplane's /v1/registry/token (real token auth: the
// registry verifies each token's ES256 signature against pki/token.crt).
//
// The child is supervised (process/supervisor.h): it dies with devplane, is started
// again after a back-off when it exits, and is stopped and reaped on an orderly
// shutdown.
#pragma once

#include <string>

#include "expected.h"
#include "identity/pki.h"
#include "process/supervisor.h"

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
  bool alive() { return server_.alive(); }
  // Whether it exited and waits out its back-off before it may start again, and
  // whether it keeps exiting soon after every start.
  bool backing_off() { return server_.backing_off(); }
  bool crash_loop() const { return server_.crash_loop(); }
  const std::string& last_exit() const { return server_.last_exit(); }
  void stop();

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& log_path() const { return log_path_; }

 private:
  Supervisor server_;
  int port_ = 0;
  std::string log_path_;
};

}  // namespace devplane

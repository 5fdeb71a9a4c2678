// A throw-away certificate authority for tests that speak TLS to local servers.
//
// Made with OpenSSL at test time, never checked in: an EC P-256 root with
// CA:TRUE, and a server certificate it signs for 127.0.0.1, ::1 and localhost.
// The same files serve the fake control plane, a local registry and skopeo.
#pragma once

#include <string>

namespace quelt::test {

struct TestCa {
  std::string dir;          // where the files below live
  std::string ca_cert;      // the root certificate (PEM), to trust
  std::string ca_key;       // the root's private key (PEM)
  std::string server_cert;  // the server certificate (PEM), signed by the root
  std::string server_key;   // the server's private key (PEM)
  std::string ca_pem;       // contents of ca_cert
};

// Creates a new root and server certificate under `dir` (created if missing).
// Throws std::runtime_error when OpenSSL fails.
TestCa make_test_ca(const std::string& dir);

// One root per test process, created on first use in a temporary directory.
const TestCa& test_ca();

}  // namespace quelt::test

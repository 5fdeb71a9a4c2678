// The certificates devplane makes for itself in its state directory:
//
//   ca.crt / ca.key          a certificate authority (EC P-256, CA:TRUE) that clients
//                            add to their trust (QUELT_EXTRA_CA_CERTS, skopeo --cert-dir)
//   server.crt / server.key  the registry's TLS certificate, signed by that authority,
//                            for IP 127.0.0.1, ::1 and DNS localhost
//   token.crt / token.key    a self-signed key that signs registry tokens; the registry
//                            trusts exactly this certificate for tokens, so the TLS key
//                            the registry holds cannot mint tokens.
//
// Everything is created on first start and reused afterwards; private keys are 0600.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "expected.h"

namespace devplane {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

struct Pki {
  std::string dir;
  std::string ca_cert_path;
  std::string server_cert_path;
  std::string server_key_path;
  std::string token_cert_path;
  KeyPtr token_key;
  std::string token_cert_der;  // for the "x5c" header of registry tokens
  std::string ca_cert_pem;
};

// Loads the certificates under `dir`, creating what is missing.
quelt::Expected<Pki, std::string> ensure_pki(const std::string& dir);

}  // namespace devplane

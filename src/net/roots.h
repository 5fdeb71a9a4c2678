// The certificates TLS connections are verified against: the public web roots
// compiled into the program, plus those of $QUELT_EXTRA_CA_CERTS. The system's
// own store is never consulted.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "expected.h"

namespace quelt::net {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

// The PEM bundle embedded at build time.
std::string_view builtin_roots_pem();

// Every certificate of a PEM text; an empty list when it holds none, an error
// text when a block cannot be parsed.
Expected<std::vector<CertPtr>, std::string> parse_pem_certs(std::string_view pem);

// The built-in roots, parsed on first use and kept for the life of the process:
// parsing the bundle costs tens of milliseconds.
const std::vector<CertPtr>& builtin_roots();

// The certificates of $QUELT_EXTRA_CA_CERTS; none when it is unset or empty. An
// unreadable or certificate-less file is an error naming the variable.
Expected<std::vector<CertPtr>, std::string> extra_certs();

// A store holding `roots` and `extra`.
StorePtr store_of(const std::vector<CertPtr>& roots, const std::vector<CertPtr>& extra);

// A store holding `roots` and the certificates of $QUELT_EXTRA_CA_CERTS.
Expected<StorePtr, std::string> make_store(const std::vector<CertPtr>& roots);

}  // namespace quelt::net

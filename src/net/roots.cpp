/*
 * Builds the OpenSSL X509 stores that TLS peers are verified against. The PEM bundle linked into
 * the program is parsed once into a list kept for the whole process. The file named by
 * QUELT_EXTRA_CA_CERTS is read and parsed again on each make_store call. Both lists are added to a
 * fresh store, which takes its own reference to each certificate, so the shared built-in list
 * keeps owning its certificates. Parsing runs over a memory BIO and tells the end of the text from
 * a bad block by the last error left on OpenSSL's queue.
 */
#include "roots.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace quelt::net {

namespace generated {
extern const char kBuiltinRoots[];
extern const std::size_t kBuiltinRootsSize;
}  // namespace generated

std::string_view builtin_roots_pem() { return {generated::kBuiltinRoots, generated::kBuiltinRootsSize}; }

Expected<std::vector<CertPtr>, std::string> parse_pem_certs(std::string_view pem) {
  std::vector<CertPtr> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail(std::string("out of memory"));
  // Clears stale errors from earlier OpenSSL calls so that only this parse's errors are examined
  // below.
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  // The loop ends on "no start line" once the text is used up; anything else
  // means a block that is not a certificate.
  unsigned long err = ERR_peek_last_error();
  BIO_free(bio);
  // Clears the expected "no start line" error so it does not linger for later OpenSSL calls.
  ERR_clear_error();
  // Empty text, or text with no PEM blocks, ends with "no start line" and so yields an empty list
  // rather than an error.
  if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    char text[256];
    ERR_error_string_n(err, text, sizeof text);
    return fail(std::string(text));
  }
  return certs;
}

const std::vector<CertPtr>& builtin_roots() {
  // Never freed: the certificates are shared by every store of the process.
  static const std::vector<CertPtr>* roots = [] {
    auto parsed = parse_pem_certs(builtin_roots_pem());
    // A parse failure yields an empty list with no error, so stores then hold only the extra
    // certificates.
    return new std::vector<CertPtr>(parsed ? std::move(*parsed) : std::vector<CertPtr>{});
  }();
  return *roots;
}

namespace {

// Leaves errno set on failure.
bool read_whole_file(const char* path, std::string& out) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs started with exec.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved and restored for the strerror in extra_certs.
      int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace

Expected<std::vector<CertPtr>, std::string> extra_certs() {
  const char* extra = std::getenv("QUELT_EXTRA_CA_CERTS");
  // An unset or empty variable means no extra certificates, not an error.
  if (!extra || !*extra) return std::vector<CertPtr>{};
  std::string text;
  if (!read_whole_file(extra, text)) {
    return fail("QUELT_EXTRA_CA_CERTS: cannot read " + std::string(extra) + ": " + std::strerror(errno));
  }
  auto certs = parse_pem_certs(text);
  if (!certs) return fail("QUELT_EXTRA_CA_CERTS: " + std::string(extra) + " holds a block that is not a certificate");
  // A file that parses but holds no certificate is refused, so a mistyped path to some other text
  // file does not pass silently.
  if (certs->empty()) return fail("QUELT_EXTRA_CA_CERTS: no certificate in " + std::string(extra));
  return certs;
}

StorePtr store_of(const std::vector<CertPtr>& roots, const std::vector<CertPtr>& extra) {
  StorePtr store(X509_STORE_new());
  // A null store signals that allocation failed; make_store reports it as "out of memory".
  if (!store) return store;
  for (const CertPtr& cert : roots) X509_STORE_add_cert(store.get(), cert.get());
  for (const CertPtr& cert : extra) X509_STORE_add_cert(store.get(), cert.get());
  return store;
}

Expected<StorePtr, std::string> make_store(const std::vector<CertPtr>& roots) {
  // Any problem with the extra file fails the whole store, so no store is built from the built-in
  // roots alone.
  auto extra = extra_certs();
  if (!extra) return fail(std::move(extra).error());
  StorePtr store = store_of(roots, *extra);
  if (!store) return fail(std::string("out of memory"));
  return store;
}

}  // namespace quelt::net

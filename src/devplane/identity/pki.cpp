/*
 * Builds or reloads the local certificate set. ensure_pki loads each certificate and key from PEM
 * files. For any pair that is missing or unreadable, it generates a P-256 key, has issue build and
 * sign an X.509 v3 certificate, and writes both through save_pair. The authority is handled first,
 * because the server certificate is signed by it and is reissued whenever the authority is new.
 * The token certificate is self-signed and independent of both. The helpers convert between
 * OpenSSL objects and PEM or DER text through memory BIOs; they return empty text or a null
 * pointer on failure.
 */
#include "identity/pki.h"

#include <cstdio>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "identity/crypto.h"
#include "db/state_files.h"

namespace devplane {
namespace {

// Takes the oldest entry off this thread's OpenSSL error queue, so each call reports a single
// error; an empty queue gives a generic text.
std::string ssl_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

KeyPtr new_p256_key() { return KeyPtr(EVP_EC_gen("P-256")); }

// Memory BIO data is not NUL-terminated, so the string is built from the length BIO_get_mem_data
// returns.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The key is written unencrypted, with no cipher and no passphrase; the file mode set in save_pair
// is what restricts who can read it.
std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return bio_text(bio.get());
}

// i2d_X509 allocates the buffer itself when out starts as null. The buffer is copied into the
// string and then freed. Empty text means encoding failed.
std::string cert_der(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Null when the file cannot be read or holds no PEM private key; ensure_pki treats both cases as
// missing and generates a new key.
KeyPtr load_key(const std::string& path) {
  auto text = read_text(path);
  if (!text) return nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

CertPtr load_cert(const std::string& path) {
  auto text = read_text(path);
  if (!text) return nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  return CertPtr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Builds one extension from its text form, as written in an OpenSSL config file, with no config
// database. The issuer is set in the context so that authorityKeyIdentifier can copy the signer's
// key identifier. Index -1 appends the extension. It is freed afterwards because X509_add_ext
// stores its own copy.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The per-certificate choices for issue; each extension text left null is omitted from the
// certificate.
struct CertRequest {
  std::string common_name;
  bool is_ca = false;
  const char* san = nullptr;       // subjectAltName value, if any
  const char* key_usage = nullptr;
  const char* ext_key_usage = nullptr;
  long days = 3650;
};

// Issues a certificate for `key`; self-signed when `issuer` is null.
quelt::Expected<CertPtr, std::string> issue(const CertRequest& req, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  if (!cert) return quelt::fail(ssl_error());
  // Version value 2 is X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  std::string serial_hex = random_hex(16);
  BIGNUM* serial = nullptr;
  if (serial_hex.empty() || !BN_hex2bn(&serial, serial_hex.c_str())) return quelt::fail(std::string("serial number"));
  // Clearing the sign keeps the serial number positive, as certificate serials must be.
  BN_set_negative(serial, 0);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // notBefore is set one hour in the past, so a client whose clock lags by up to an hour still
  // accepts a fresh certificate. notAfter is days × 86400 seconds from now; for example, 825 days
  // is 71,280,000 seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), req.days * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quelt-devplane"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(req.common_name.c_str()),
                             -1, -1, 0);
  // When self-signed, the certificate is its own signer: its issuer name is its own subject, and
  // the final signature uses key itself.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (X509_set_pubkey(cert.get(), key) != 1) return quelt::fail(ssl_error());
  bool ok = add_ext(cert.get(), signer, NID_basic_constraints, req.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Only an issued certificate gets authorityKeyIdentifier. "keyid:always" makes creation fail
  // unless the signer has a subject key identifier, which every certificate made by issue carries.
  if (ok && issuer) ok = add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ok && req.key_usage) ok = add_ext(cert.get(), signer, NID_key_usage, req.key_usage);
  if (ok && req.ext_key_usage) ok = add_ext(cert.get(), signer, NID_ext_key_usage, req.ext_key_usage);
  if (ok && req.san) ok = add_ext(cert.get(), signer, NID_subject_alt_name, req.san);
  if (!ok) return quelt::fail("certificate extensions: " + ssl_error());
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return quelt::fail(ssl_error());
  return cert;
}

// The key is written first, with mode 0600, and the certificate second, with 0644. When the key
// write fails, no certificate is written.
quelt::Expected<bool, std::string> save_pair(const std::string& cert_path, X509* cert, const std::string& key_path,
                                             EVP_PKEY* key) {
  auto k = write_file_atomic(key_path, key_pem(key), 0600);
  if (!k) return k;
  return write_file_atomic(cert_path, cert_pem(cert), 0644);
}

}  // namespace

quelt::Expected<Pki, std::string> ensure_pki(const std::string& dir) {
  auto made = make_private_dir(dir);
  if (!made) return quelt::fail(made.error());
  Pki pki;
  pki.dir = dir;
  pki.ca_cert_path = dir + "/ca.crt";
  pki.server_cert_path = dir + "/server.crt";
  pki.server_key_path = dir + "/server.key";
  pki.token_cert_path = dir + "/token.crt";
  std::string ca_key_path = dir + "/ca.key";
  std::string token_key_path = dir + "/token.key";

  // The authority is reused only when both its certificate and its key load. If either is missing,
  // both are generated again and the old files are overwritten.
  CertPtr ca = load_cert(pki.ca_cert_path);
  KeyPtr ca_key = load_key(ca_key_path);
  bool new_ca = false;
  if (!ca || !ca_key) {
    ca_key = new_p256_key();
    if (!ca_key) return quelt::fail("key generation: " + ssl_error());
    auto issued = issue({"quelt-devplane local CA", true, nullptr, "critical,keyCertSign,cRLSign", nullptr, 3650},
                        ca_key.get(), nullptr, nullptr);
    if (!issued) return quelt::fail(issued.error());
    ca = std::move(*issued);
    auto saved = save_pair(pki.ca_cert_path, ca.get(), ca_key_path, ca_key.get());
    if (!saved) return quelt::fail(saved.error());
    new_ca = true;
  }

  // A new authority invalidates the old server certificate, so it is reissued with it.
  if (new_ca || !load_cert(pki.server_cert_path) || !load_key(pki.server_key_path)) {
    KeyPtr key = new_p256_key();
    if (!key) return quelt::fail("key generation: " + ssl_error());
    auto issued = issue({"127.0.0.1", false, "IP:127.0.0.1,IP:::1,DNS:localhost", "critical,digitalSignature",
                         "serverAuth", 825},
                        key.get(), ca.get(), ca_key.get());
    if (!issued) return quelt::fail(issued.error());
    auto saved = save_pair(pki.server_cert_path, issued->get(), pki.server_key_path, key.get());
    if (!saved) return quelt::fail(saved.error());
  }

  // The token pair is checked on its own and never depends on the authority, so a new authority
  // leaves an existing token key in place.
  CertPtr token_cert = load_cert(pki.token_cert_path);
  pki.token_key = load_key(token_key_path);
  if (!token_cert || !pki.token_key) {
    pki.token_key = new_p256_key();
    if (!pki.token_key) return quelt::fail("key generation: " + ssl_error());
    auto issued = issue({"quelt-devplane registry tokens", false, nullptr, "critical,digitalSignature", nullptr, 3650},
                        pki.token_key.get(), nullptr, nullptr);
    if (!issued) return quelt::fail(issued.error());
    token_cert = std::move(*issued);
    auto saved = save_pair(pki.token_cert_path, token_cert.get(), token_key_path, pki.token_key.get());
    if (!saved) return quelt::fail(saved.error());
  }
  // Empty text from either encoder is a failure and becomes an error, rather than a Pki with blank
  // fields.
  pki.token_cert_der = cert_der(token_cert.get());
  pki.ca_cert_pem = cert_pem(ca.get());
  if (pki.token_cert_der.empty() || pki.ca_cert_pem.empty()) return quelt::fail("certificate encoding: " + ssl_error());
  return pki;
}

}  // namespace devplane

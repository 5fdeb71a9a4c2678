/*
 * Generates a throw-away EC P-256 root and a localhost server certificate signed by it, writes
 * both keys and both certificates as PEM files under one directory, and returns their paths plus
 * the root's PEM text. The helpers wrap OpenSSL objects in unique_ptr deleters and turn each
 * checked OpenSSL failure into a std::runtime_error through die. make_test_ca builds and signs the
 * root first, because the server certificate takes its issuer name and authority key identifier
 * from it. test_ca keeps one such root per process in a function-local static that creates a
 * mkdtemp directory on first use and removes it when the process exits.
 */
#include "test_ca.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quelt::test {
namespace {

// The deleters free OpenSSL objects on every path, including when die throws halfway through
// building a certificate.
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct X509Free { void operator()(X509* c) const { X509_free(c); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// A checked OpenSSL failure ends here as an exception prefixed "test CA: ", so the test stops
// instead of going on with a null object.
[[noreturn]] void die(const char* what) { throw std::runtime_error(std::string("test CA: ") + what); }

Pkey new_p256_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) die("cannot generate a P-256 key");
  return Pkey(key);
}

// The context names the issuer so that "keyid:always" can read the issuer's subject key
// identifier, and the subject so that "hash" can hash the subject's public key; nodb means there
// is no configuration database to look values up in.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) die("bad extension");
  // Index -1 appends the extension; X509_add_ext stores its own copy, which is why the local one
  // is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(const char* common_name, EVP_PKEY* key, long serial) {
  Cert cert(X509_new());
  if (!cert) die("X509_new");
  // Version value 2 is X.509 v3, the version that may carry the extensions added later.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a clock a little behind does not matter.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 30L * 24 * 3600 = 2,592,000 seconds, so the certificate stays valid for thirty days from now.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // The certificate comes back unsigned and without an issuer; the caller sets the issuer, adds
  // extensions and then signs.
  X509_set_pubkey(cert.get(), key);
  return cert;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // The stream state is checked after the write, so a failed open and a failed write both throw.
  if (!f) die("cannot write a file");
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the bytes are copied out
  // before BIO_free releases them.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase, so the key is written unencrypted and servers can load it without
  // a prompt.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCa make_test_ca(const std::string& dir) {
  std::filesystem::create_directories(dir);
  // Serial numbers differ between roots so that two test CAs never look alike.
  static long serial = static_cast<long>(std::time(nullptr)) * 100;

  Pkey ca_key = new_p256_key();
  // ++serial gives each certificate its own number; with a start of 1000 * 100 the root gets
  // 100001 and the server 100002.
  Cert ca = new_cert("quelt test root", ca_key.get(), ++serial);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The root needs this identifier before the server certificate is built, because "keyid:always"
  // below takes its value from it.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes after every extension is added, because the signature covers them.
  if (!X509_sign(ca.get(), ca_key.get(), EVP_sha256())) die("cannot sign the root");

  Pkey server_key = new_p256_key();
  Cert server = new_cert("localhost", server_key.get(), ++serial);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Both loopback addresses and the name are listed, so a client verifies whichever one it
  // connects to.
  add_ext(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // The server certificate is signed with the root's key, which chains it to ca.crt.
  if (!X509_sign(server.get(), ca_key.get(), EVP_sha256())) die("cannot sign the server certificate");

  TestCa out;
  out.dir = dir;
  out.ca_cert = dir + "/ca.crt";
  out.ca_key = dir + "/ca.key";
  out.server_cert = dir + "/server.crt";
  out.server_key = dir + "/server.key";
  // ca_pem is the same string that is written to ca.crt, so the two always match.
  out.ca_pem = pem_of(ca.get());
  write_text(out.ca_cert, out.ca_pem);
  write_text(out.ca_key, pem_of(ca_key.get()));
  write_text(out.server_cert, pem_of(server.get()));
  write_text(out.server_key, pem_of(server_key.get()));
  return out;
}

const TestCa& test_ca() {
  struct Holder {
    TestCa ca;
    Holder() {
      char tmpl[] = "/tmp/quelt-ca-XXXXXX";
      // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory.
      if (!mkdtemp(tmpl)) die("mkdtemp failed");
      ca = make_test_ca(tmpl);
    }
    ~Holder() {
      std::error_code ec;
      // The error_code overload keeps the removal from throwing out of a destructor that runs at
      // process exit.
      std::filesystem::remove_all(ca.dir, ec);
    }
  };
  // A function-local static is built once, on first call, and C++ makes that initialization
  // thread-safe.
  static Holder holder;
  return holder.ca;
}

}  // namespace quelt::test

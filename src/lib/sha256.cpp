// The hash itself is libcrypto's, through its EVP interface. libcrypto is loaded on
// first use (see CMakeLists): mapping it costs every start of quelt about 0.6 ms,
// and only a static-site deploy hashes anything. Programs that link it themselves
// (devplane, tests) already have it.
#include "sha256.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace quelt {
namespace {

void* crypto_symbol(const char* name) {
  static void* const lib = []() -> void* {
    if (dlsym(RTLD_DEFAULT, "EVP_DigestInit_ex")) return RTLD_DEFAULT;
    void* loaded = dlopen(QUELT_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
    return loaded ? loaded : reinterpret_cast<void*>(-1);
  }();
  void* sym = lib != reinterpret_cast<void*>(-1) ? dlsym(lib, name) : nullptr;
  if (!sym) {
    // A digest that is not one would name the wrong artifact; without libcrypto
    // (a dependency of the HTTP stack too) nothing sensible is left to do.
    std::fprintf(stderr, "quelt: cannot load %s from %s for SHA-256\n", name, QUELT_LIBCRYPTO_SONAME);
    std::abort();
  }
  return sym;
}

template <class Fn>
Fn crypto_function(const char* name) {
  return reinterpret_cast<Fn>(crypto_symbol(name));
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "quelt: SHA-256 failed in %s\n", what);
  std::abort();
}

}  // namespace

Sha256::Sha256() {
  static const auto md = crypto_function<const void* (*)()>("EVP_sha256")();
  static const auto init = crypto_function<int (*)(void*, const void*, void*)>("EVP_DigestInit_ex");
  ctx_ = crypto_function<void* (*)()>("EVP_MD_CTX_new")();
  if (!ctx_ || init(ctx_, md, nullptr) != 1) fatal("EVP_DigestInit_ex");
}

Sha256::~Sha256() {
  static const auto free_ctx = crypto_function<void (*)(void*)>("EVP_MD_CTX_free");
  free_ctx(ctx_);
}

void Sha256::update(std::string_view bytes) {
  static const auto update_fn = crypto_function<int (*)(void*, const void*, std::size_t)>("EVP_DigestUpdate");
  if (update_fn(ctx_, bytes.data(), bytes.size()) != 1) fatal("EVP_DigestUpdate");
}

std::string Sha256::finish_hex() {
  static const auto final_fn = crypto_function<int (*)(void*, unsigned char*, unsigned*)>("EVP_DigestFinal_ex");
  unsigned char md[32];
  unsigned len = 0;
  if (final_fn(ctx_, md, &len) != 1 || len != sizeof md) fatal("EVP_DigestFinal_ex");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string sha256_digest(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

}  // namespace quelt

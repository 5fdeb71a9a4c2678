/*
 * Turns raw bytes into the text forms the identity code needs (hex, base64, base64url), computes
 * HMAC-SHA256, compares secrets and makes ES256 signatures, all through OpenSSL. Both base64
 * encoders share one routine that differs only in alphabet and padding. secrets_equal builds on
 * hmac_sha256, and es256_sign converts OpenSSL's DER signature into the fixed 64-byte form JWS
 * uses. Failures come back as empty strings, not exceptions, so callers test for empty.
 */
#include "identity/crypto.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace devplane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7", so the output is
// exactly twice n long.
std::string to_hex(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  return out;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  // Each full group of three bytes becomes four characters of six bits each.
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // A leftover of 1 or 2 bytes is zero-filled on the right: "ab" becomes "YWI", and with pad
  // "YWI=".
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // The byte count is cast to int for OpenSSL; a generator failure yields an empty string instead
  // of partly filled output.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return {};
  return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string base64url(std::string_view data) { return encode64(data, kB64Url, false); }
std::string base64(std::string_view data) { return encode64(data, kB64, true); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), md, &len))
    return {};
  return std::string(reinterpret_cast<char*>(md), len);
}

bool secrets_equal(std::string_view a, std::string_view b) {
  // Hashing first makes the comparison length-independent as well.
  std::string ha = hmac_sha256("devplane-compare", a);
  std::string hb = hmac_sha256("devplane-compare", b);
  // Both sides are hashed with the same fixed key, so equal inputs give equal 32-byte digests; an
  // empty digest from a failed HMAC never counts as a match.
  return ha.size() == hb.size() && !ha.empty() && CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

std::string es256_sign(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return {};
  std::size_t der_len = 0;
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  // The call with a null buffer only reports the largest DER length; the second call fills the
  // buffer and sets der_len to the actual size, which the parse below uses.
  if (EVP_DigestSign(ctx.get(), nullptr, &der_len, in, data.size()) != 1) return {};
  std::string der(der_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len, in, data.size()) != 1) return {};
  // JWS wants the two integers side by side, each 32 bytes, not DER.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)),
                                                            ECDSA_SIG_free);
  if (!sig) return {};
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(64, '\0');
  // Each integer is left-padded with zeros to 32 bytes, so an r with 31 significant bytes still
  // fills bytes 0–31; a value that does not fit makes the call fail.
  if (BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32) != 32 ||
      BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32) != 32)
    return {};
  return out;
}

}  // namespace devplane

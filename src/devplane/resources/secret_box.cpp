/*
 * Encrypts and decrypts secret values with AES-256-GCM under one 32-byte key read from a hex key
 * file. seal writes a random nonce, the ciphertext and the tag into one buffer and base64-encodes
 * it. unseal reverses that layout and returns a value only when the key, the label and every byte
 * match. The label is authenticated but not encrypted, so a value opens only under the label it
 * was sealed with.
 */
#include "resources/secret_box.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "identity/crypto.h"
#include "db/state_files.h"

namespace devplane {
namespace {

// The 12-byte nonce and the 16-byte tag fix the layout, nonce then ciphertext then tag, that
// unseal splits back apart.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Turns each pair of digits into one byte, high digit first: "0a" gives byte 10. Only lower-case a
// to f are accepted, so an odd length or any other character gives nothing.
std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Rewrites the '+' and '/' alphabet into the url-safe one and drops '=' padding before decoding.
// Text that already holds '-' or '_' is refused, so only the '+' and '/' form opens.
std::optional<std::string> from_base64(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
    else if (c == '-' || c == '_') return std::nullopt;
  }
  return base64url_decode(text);
}

// Views the string's characters as the unsigned bytes OpenSSL takes, without copying, so the
// string must outlive the pointer.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

quelt::Expected<SecretBox, std::string> SecretBox::open(const std::string& key_path) {
  auto hex = load_or_create_secret(key_path, "", 32);
  if (!hex) return quelt::fail(hex.error());
  auto key = from_hex(*hex);
  // The file must hold exactly 64 lower-case hex digits. Any other length or any upper-case digit
  // fails here.
  if (!key || key->size() != 32) return quelt::fail(key_path + " does not hold a 256-bit key in hex");
  SecretBox box;
  box.key_ = std::move(*key);
  return box;
}

std::string SecretBox::seal(std::string_view plain, std::string_view label) const {
  unsigned char nonce[kNonce];
  if (RAND_bytes(nonce, kNonce) != 1) return {};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM ciphertext is as long as the plaintext, so the buffer is exact: a 5-byte value takes 12 +
  // 5 + 16 = 33 bytes, which base64 turns into 44 characters.
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce, nonce + kNonce, o);
  int len = 0, tail = 0;
  // The label goes in as additional authenticated data, through an update call with no output
  // buffer. Any failed step returns the empty string.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(label), static_cast<int>(label.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonce, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonce + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + kNonce + plain.size()) != 1)
    return {};
  return base64(out);
}

std::optional<std::string> SecretBox::unseal(std::string_view sealed, std::string_view label) const {
  auto raw = from_base64(std::string(sealed));
  // Anything shorter than 28 raw bytes cannot hold a nonce and a tag.
  if (!raw || raw->size() < kNonce + kTag) return std::nullopt;
  const std::size_t n = raw->size() - kNonce - kTag;
  const auto* r = bytes(*raw);
  std::string plain(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, tail = 0;
  unsigned char tag[kTag];
  // The tag must be set before DecryptFinal_ex. That call then fails when the key, the label, the
  // nonce or any byte differs, and the partly decrypted text is discarded.
  std::copy(r + kNonce + n, r + kNonce + n + kTag, tag);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), r) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(label), static_cast<int>(label.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), p, &len, r + kNonce, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), p + len, &tail) != 1)
    return std::nullopt;
  return plain;
}

}  // namespace devplane

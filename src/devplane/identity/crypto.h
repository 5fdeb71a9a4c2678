// Small cryptographic helpers over OpenSSL: random secrets, digests, base64url
// and the two JWT signatures devplane issues (HS256 sessions, ES256 registry tokens).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base64url.h"
#include "sha256.h"

namespace devplane {

// `bytes` random bytes from the OpenSSL generator, as lowercase hex; empty on failure.
std::string random_hex(std::size_t bytes);

// "sha256:" and 64 lowercase hex digits, or the digits alone; strict unpadded
// base64url decoding.
using quelt::base64url_decode;
using quelt::sha256_digest;
using quelt::sha256_hex;

std::string base64url(std::string_view data);                   // no padding
std::string base64(std::string_view data);                      // standard, padded

std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes

// Compares two secrets in time that does not depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

// A JWS ES256 signature (r || s, 64 bytes) of `data` with an EC P-256 key; empty on failure.
std::string es256_sign(EVP_PKEY* key, std::string_view data);

}  // namespace devplane

// Helpers for tests of code that signs in or connects: an isolated environment,
// session tokens with a chosen expiry, and a credentials file written by hand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_plane.h"

namespace quelt::test {

// A clean slate for in-process tests: HOME a fresh directory, no QUELT_API_TOKEN
// or QUELT_API, no proxy variables, and the process's test root trusted through
// QUELT_EXTRA_CA_CERTS (the process's shared HTTP client reads it once, on first
// use, so every test that may create it must trust the same root).
class IsolatedEnv {
 public:
  IsolatedEnv();
  const std::string& home() const { return home_; }
  // $HOME/.config/quelt/credentials.json
  std::string credentials_file() const;
  ScopedEnv& env() { return env_; }

 private:
  std::string home_;
  std::unique_ptr<ScopedEnv> proxies_;
  ScopedEnv env_;
};

// RFC 4648 §5 without padding.
std::string base64url(const std::string& bytes);

// "header.payload.signature" with this payload; the signature is not real.
std::string jwt_with_payload(const std::string& payload_json);
// A session token whose "exp" is `exp`.
std::string jwt_expiring_at(std::int64_t exp);

// The credentials file as quelt writes it.
void write_credentials(const std::string& home, const std::string& api_base, const std::string& account,
                       const std::string& session_token, const std::string& refresh_token);

}  // namespace quelt::test

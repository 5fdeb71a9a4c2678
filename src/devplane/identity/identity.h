// Who may call devplane, and the tokens it issues.
//
// One identity exists: the service account, whose key is made at first start and
// kept in the state directory (mode 0600). Sessions are short-lived HS256 JWTs
// signed with a second secret of the state directory and renewed with a refresh
// token; only a hash of each refresh token is stored. Registry tokens are ES256
// JWTs that the OCI registry verifies against token.crt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_util.h"
#include "identity/pki.h"
#include "db/store.h"

namespace devplane {

inline constexpr const char* kAccountId = "service-account";
inline constexpr const char* kTokenIssuer = "quelt-devplane";
inline constexpr const char* kRegistryService = "quelt-registry";
inline constexpr std::int64_t kSessionSeconds = 900;
inline constexpr std::int64_t kRegistryTokenSeconds = 300;

struct Session {
  std::string token;          // the session JWT
  std::string refresh_token;  // empty when only the session was renewed
  std::int64_t expires_at = 0;
};

// One access grant of a registry token: repository name and actions.
struct RegistryAccess {
  std::string type;  // "repository"
  std::string name;
  std::vector<std::string> actions;
};

class Identity {
 public:
  Identity(std::string key, std::string session_secret, Store& store, const Pki& pki)
      : key_(std::move(key)), session_secret_(std::move(session_secret)), store_(store), pki_(pki) {}

  // True for the service-account key and for unexpired session tokens.
  bool bearer_valid(const std::string& token) const;

  Session new_session();                                     // with a new refresh token
  std::optional<Session> refresh(const std::string& refresh_token);  // nothing: unknown or revoked
  void revoke(const std::string& refresh_token);

  // A token the registry accepts for exactly `access`.
  std::string registry_token(const std::vector<RegistryAccess>& access) const;

  const std::string& key() const { return key_; }

 private:
  std::string session_jwt(std::int64_t exp) const;

  std::string key_;
  std::string session_secret_;
  Store& store_;
  const Pki& pki_;
};

// The "exp" claim of a JWT, without checking its signature.
std::optional<std::int64_t> jwt_exp(const std::string& token);

std::int64_t now_secs();

}  // namespace devplane

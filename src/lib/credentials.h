// The persisted login state and the rules that turn it into a bearer token.
//
// Two identities exist: a service-account key in $QUELT_API_TOKEN, which always
// wins and never touches the disk, and a login session (a short-lived JWT plus a
// refresh token) kept in ~/.config/quelt/credentials.json and refreshed shortly
// before it expires.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "expected.h"
#include "http.h"

namespace quelt {

struct Credentials {
  std::string api_base;       // the API base this identity belongs to
  std::string account;        // empty for a service-account key
  std::string session_token;  // the session JWT, or the key; never printed
  std::string refresh_token;  // empty for a service-account key; never printed

  // A key, or a session that cannot be refreshed.
  bool key_mode() const { return refresh_token.empty() && !session_token.empty(); }

  // $HOME/.config/quelt/credentials.json, or "HOME not set".
  static Expected<std::string, std::string> path();

  // The stored session; nothing when there is no file or it is unusable in any way.
  static std::optional<Credentials> load();

  // Writes the file atomically with mode 0600; the I/O error text on failure.
  std::optional<std::string> save() const;

  // The key from $QUELT_API_TOKEN when it is not blank (its base: `api_override`,
  // else $QUELT_API, else the compiled default), otherwise the stored session.
  static std::optional<Credentials> resolve(const std::optional<std::string>& api_override);
};

// The bearer token to use now: refreshes the session (and rewrites the file) when
// it has 120 seconds or less left or its expiry cannot be read. The error is a
// message for the user.
Expected<std::string, std::string> fresh_session(Credentials& creds);
// The refresh goes through the client `http` hands out (by default the process's).
Expected<std::string, std::string> fresh_session(Credentials& creds, std::int64_t now,
                                                 const http::ClientSource& http = {});

// The integer "exp" claim of a JWT's payload; nothing when it cannot be read.
std::optional<std::int64_t> jwt_exp(std::string_view token);

// Whole seconds since the Unix epoch (0 before it).
std::int64_t now_secs();

}  // namespace quelt

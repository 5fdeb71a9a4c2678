// The sign-in flows' shared pieces, between the browser login and the remote pairing.
#pragma once

#include <optional>
#include <string>

#include "error.h"
#include "session.h"

namespace quelt {

// The last step of every login: asks "/v1/me" for a label (best effort), stores the
// session and greets the user. A blank token, refresh token or account stores
// nothing and fails.
MaybeError finish_login(Session& session, const std::string& base, const std::string& token,
                        const std::string& refresh, const std::string& account);

// Remote pairing: a URL to open on any device, then polling until the user has
// signed in there.
MaybeError login_by_pairing(Session& session, const std::string& base, const std::optional<std::string>& email);

// The message of a login that ran past its deadline.
inline constexpr const char* kLoginTimedOut = "login timed out — run `quelt login` again";

}  // namespace quelt

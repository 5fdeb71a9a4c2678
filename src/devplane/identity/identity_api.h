// The identity surface of the control API: who the caller is, sessions for the
// calling identity, and renewing or revoking a session through its refresh token.
// The browser sign-in and remote pairing pages are in login_flows.h.
#pragma once

#include <vector>

#include "api/route.h"

namespace devplane {

class Identity;

std::vector<Route> identity_routes(Identity& identity);

}  // namespace devplane

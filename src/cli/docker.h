// Docker and Podman integration: the credential-helper protocol, by name or by
// the executable's file name.
#pragma once

#include <string>

namespace quelt {

struct CredentialHelperOptions {
  std::string verb;
};

// The Docker/Podman credential-helper protocol; returns the process exit status.
int credential_helper(const std::string& verb);

}  // namespace quelt

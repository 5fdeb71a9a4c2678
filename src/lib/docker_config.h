// The Docker client configuration (`config.json`), as Docker, Podman and skopeo
// find it, and the one change this program makes to it: naming a credential
// helper for a registry host under "credHelpers".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "expected.h"

namespace quelt {

struct DockerConfigDir {
  std::string dir;      // where config.json lives
  std::string display;  // how messages name it: "~/.docker", or $DOCKER_CONFIG as given
};

// $DOCKER_CONFIG when it is set and not blank, else $HOME/.docker. A HOME that is
// unset, empty or not valid UTF-8 fails with "HOME not set".
Expected<DockerConfigDir, std::string> docker_config_dir();

// Sets credHelpers[registry] = helper in the config.json at `path`, creating the
// file (mode 0600) when there is none. Every other member keeps its value; a
// "credHelpers" that is not an object becomes one. A link at `path` is followed
// and its target replaced; the old file keeps its mode. The file is replaced
// whole (temporary file, flush, rename), so a failure leaves it as it was. A file
// that cannot be read, does not parse or is not a JSON object is refused and left
// untouched. Errors name the path.
std::optional<std::string> set_cred_helper(const std::string& path, const std::string& registry,
                                           const std::string& helper);

// The credential helper's answer to `get`: one JSON line naming the server address
// read from its input (trimmed; invalid UTF-8 replaced), the user name that tells
// a key ("_apikey") from a session ("_token"), and the secret.
std::string helper_record(std::string_view input, bool key, const std::string& secret);

}  // namespace quelt

// What other families share of `secrets`: finding a project secret by name and
// revealing its values.
#pragma once

#include <map>
#include <string>

#include "api.h"
#include "error.h"
#include "expected.h"
#include "json_util.h"

namespace quelt {

using SecretMap = std::map<std::string, std::string>;

// The secret named `name` in the project's secret list, or nullptr when there is
// none. A list that is not an array is a malformed answer, never "no secret".
Expected<const json*, CliError> find_secret(const json& list, const std::string& name);

// The values of the project secret `secret` (an element of the list) through the
// reveal endpoint, which records every reveal. Errors name keys, never values.
Expected<SecretMap, CliError> reveal_secret(const Api& api, const std::string& project, const json& secret,
                                            const std::string& name);

}  // namespace quelt

// The .env text `secrets import` reads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "expected.h"

namespace quelt {

// True for an environment variable name: letters, digits and "_", not starting
// with a digit.
bool is_env_name(std::string_view key);

// The KEY=VALUE lines of a .env text, in order. Blank lines, comments and lines
// without "=" are skipped; `export KEY=…` is accepted; one pair of surrounding
// double quotes is removed from the value and everything inside is kept. A key that
// is not an environment variable name fails naming the line, never its text.
Expected<std::vector<std::pair<std::string, std::string>>, CliError> parse_env_lines(const std::string& text);

}  // namespace quelt

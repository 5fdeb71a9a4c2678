// The .env text `secrets import` reads and `env pull` writes.
//
// One KEY=VALUE pair a line. A value wrapped in double quotes keeps everything
// between them (white space, "#", "=", "$", single quotes, inner double quotes),
// and inside the quotes three escapes stand for what a line cannot hold as it is:
// \n for a line feed, \" for a double quote and \\ for a backslash. Any other
// backslash is kept as typed, so a quoted Windows path reads back unchanged.
#pragma once

#include <map>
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
// double quotes is removed from the value and the escapes above are read inside
// it. A key that is not an environment variable name fails naming the line,
// never its text.
Expected<std::vector<std::pair<std::string, std::string>>, CliError> parse_env_lines(const std::string& text);

// The pairs as .env lines, in key order, that parse_env_lines reads back byte for
// byte: a value of plain characters as it is, any other value in double quotes
// with the escapes above. The keys must be environment variable names.
std::string render_env_lines(const std::map<std::string, std::string>& pairs);

}  // namespace quelt

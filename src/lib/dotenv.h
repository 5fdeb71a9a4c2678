// The .env text `secrets import` reads and `env pull` writes.
//
// One KEY=VALUE pair a line. A value wrapped in double quotes keeps everything
// between them as it stands (white space, "#", "=", "$", backslashes, single and
// inner double quotes); no escapes are read, so a value cannot span lines.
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
// double quotes is removed from the value and everything inside is kept. A key that
// is not an environment variable name fails naming the line, never its text.
Expected<std::vector<std::pair<std::string, std::string>>, CliError> parse_env_lines(const std::string& text);

// Whether a value can stand on one .env line: it holds no line feed.
bool fits_env_line(std::string_view value);

// The pairs as .env lines, in key order, that parse_env_lines reads back byte for
// byte: a value of plain characters as it is, any other value in double quotes.
// The keys must be environment variable names and the values fit a line.
std::string render_env_lines(const std::map<std::string, std::string>& pairs);

}  // namespace quelt

/*
 * Reads and writes the .env format: parse_env_lines walks the text line by line, skipping blanks,
 * comments and lines without "=", and strips one pair of quotes. render_env_lines writes each pair
 * on its own line, quoting any value that is not made only of plain characters so that the parser
 * reads it back unchanged.
 */
#include "dotenv.h"

#include "text.h"

namespace quelt {
namespace {

// A value that reads back as it is without quotes: nothing the reader trims,
// strips or splits at, and nothing a shell sourcing the file would expand.
bool is_plain_value(std::string_view value) {
  // A whitelist, so anything not listed is quoted: "p@ss:1" stays bare, while "a b", "$HOME" and
  // "x#y" are quoted; an empty value passes and renders as "KEY=".
  for (char c : value) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("_-.,:/@+%=~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_env_name(std::string_view key) {
  // A leading digit fails at once, so "1X" is refused while "X1" passes.
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Expected<std::vector<std::pair<std::string, std::string>>, CliError> parse_env_lines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // `number` counts every physical line, skipped ones included, so an error names the line as an
  // editor shows it.
  for (std::size_t number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // When the text has no final newline, `end` is the text size and `start` passes it, which ends
    // the loop.
    start = end + 1;
    // A CRLF line loses its carriage return before trimming.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    // Only a prefix of "export" plus a blank is dropped; a key that is just "export" stays as it
    // is and is a valid name.
    if (key.substr(0, 7) == "export " || key.substr(0, 7) == "export\t") key = trim(key.substr(7));
    if (!is_env_name(key)) {
      return fail(make_error(Code::Usage, "line " + std::to_string(number) +
                                              ": the key is not an environment variable name "
                                              "(letters, digits and _, not starting with a digit)"));
    }
    std::string_view value = trim(line.substr(eq + 1));
    // Both ends must be quotes and there must be at least two characters: a lone `"` stays as it
    // is, and `"say "hi""` yields `say "hi"`.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    pairs.emplace_back(std::string(key), std::string(value));
  }
  return pairs;
}

bool fits_env_line(std::string_view value) { return value.find('\n') == std::string_view::npos; }

std::string render_env_lines(const std::map<std::string, std::string>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    out += key;
    out += '=';
    // Quoting wraps the value as it is, so inner quotes survive a round trip: `say "hi"` is
    // written `KEY="say "hi""` and parsed back unchanged.
    out += is_plain_value(value) ? value : '"' + value + '"';
    out += '\n';
  }
  return out;
}

}  // namespace quelt

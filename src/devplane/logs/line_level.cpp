/*
 * Classifies one log line's level, trying sources in order of reliability. json_level reads a
 * whole-line JSON object's level or severity member. Otherwise, leading_tokens splits off up to
 * four tokens, is_timestamp lets up to three be skipped, and the first other token goes to
 * token_level. Each candidate name passes through level_named, which folds synonyms into the six
 * levels. If all that fails, starts_like_error examines the same first token for a stderr line,
 * and everything else is info.
 */
#include "logs/line_level.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "json_util.h"

namespace devplane {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// The level a name stands for, in any case; nothing for a word that names none.
std::optional<std::string> level_named(std::string_view name) {
  static const std::array<std::pair<const char*, const char*>, 19> kNames = {{
      {"fatal", "fatal"},  {"panic", "fatal"},   {"crit", "fatal"},       {"critical", "fatal"},
      {"emerg", "fatal"},  {"alert", "fatal"},   {"error", "error"},      {"err", "error"},
      {"warn", "warn"},    {"warning", "warn"},  {"info", "info"},        {"information", "info"},
      {"notice", "info"},  {"debug", "debug"},   {"dbg", "debug"},        {"trace", "trace"},
      {"verbose", "trace"}, {"eror", "error"},   {"informational", "info"},
  }};
  const std::string l = lower(name);
  for (const auto& [word, level] : kNames)
    if (l == word) return level;
  return std::nullopt;
}

// A JSON object's level member, when the line is one object that has it.
std::optional<std::string> json_level(std::string_view line) {
  // Only a line that starts with '{' and ends with '}' is parsed, so ordinary text lines never
  // reach the JSON parser.
  if (line.empty() || line.front() != '{' || line.back() != '}') return std::nullopt;
  const quelt::json doc = quelt::json::parse(line, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  // level is tried before severity. A member whose string is not a level name moves on to the next
  // key rather than ending the search.
  for (const char* key : {"level", "severity"}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (it->is_string()) {
      if (auto level = level_named(it->get<std::string>())) return level;
    } else if (it->is_number_integer() && std::string_view(key) == "level") {
      // 10 trace, 20 debug, 30 info, 40 warn, 50 error, 60 fatal.
      const std::int64_t n = it->get<std::int64_t>();
      // The tens digit indexes the table: 30 gives 30/10 − 1 = 2, which is info. Values in between
      // round down, so 45 is warn. Numbers outside 10 to 60 give nothing.
      if (n >= 10 && n <= 60) {
        static const char* kByTen[] = {"trace", "debug", "info", "warn", "error", "fatal"};
        return std::string(kByTen[n / 10 - 1]);
      }
    }
  }
  return std::nullopt;
}

// The whitespace-separated tokens at the start of the line.
std::vector<std::string_view> leading_tokens(std::string_view line, std::size_t count) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (out.size() < count) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Any token beginning with a digit, with or without a leading '[', counts as a stamp. So
// "12:00:00,123" and "[2024-05-01" are skipped, and so is a bare number at the start of a line.
bool is_timestamp(std::string_view token) {
  if (!token.empty() && token.front() == '[') token.remove_prefix(1);
  if (!token.empty() && is_digit(token.front())) return true;
  const auto eq = token.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string key = lower(token.substr(0, eq));
  return key == "time" || key == "ts" || key == "t" || key == "timestamp" || key == "date";
}

// The level a token states: "ERROR", "error:", "[warn]", "level=info", "WARN[0042]".
std::optional<std::string> token_level(std::string_view token) {
  // A key=value token counts only for the four level keys. One layer of matching single or double
  // quotes is stripped from the value, so severity="warn" gives warn.
  if (const auto eq = token.find('='); eq != std::string_view::npos) {
    const std::string key = lower(token.substr(0, eq));
    if (key != "level" && key != "lvl" && key != "severity" && key != "loglevel") return std::nullopt;
    std::string_view value = token.substr(eq + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return level_named(value);
  }
  // delimited records a trailing colon, surrounding brackets or a bracketed suffix. A word with
  // none of these must be all upper case to count, so "ERROR" counts but a lone "Error" does not.
  bool delimited = false;
  if (!token.empty() && token.back() == ':') {
    token.remove_suffix(1);
    delimited = true;
  }
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'<', '>'}, std::pair{'(', ')'}}) {
    if (token.size() >= 2 && token.front() == open && token.back() == close) {
      token = token.substr(1, token.size() - 2);
      delimited = true;
      break;
    }
  }
  // "WARN[0042]": a name followed by a bracketed counter.
  if (const auto bracket = token.find('['); bracket != std::string_view::npos && bracket > 0 && token.back() == ']') {
    token = token.substr(0, bracket);
    delimited = true;
  }
  // Digits are not upper case, so "E2E" is not treated as upper. An empty token leaves upper
  // false.
  const bool upper = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    return std::isupper(static_cast<unsigned char>(c)) != 0;
  });
  if (!delimited && !upper) return std::nullopt;  // "Error handling is on" is prose
  return level_named(token);
}

// Whether a line on stderr starts like an error report.
bool starts_like_error(std::string_view token) {
  // Only the leading letters of the first word are compared, case-free, with the fixed list, so
  // "Traceback" and "panic:" both match. The suffix rule needs a trailing colon and a word longer
  // than the suffix.
  std::string_view word = token;
  const bool colon = !word.empty() && word.back() == ':';
  if (colon) word.remove_suffix(1);
  std::size_t letters = 0;
  while (letters < word.size() && is_alpha(word[letters])) ++letters;
  const std::string first = lower(word.substr(0, letters));
  for (const char* w : {"error", "fatal", "panic", "traceback", "exception", "uncaught", "unhandled"})
    if (first == w) return true;
  // "TypeError:", "java.lang.IllegalStateException:".
  auto ends_with = [&](std::string_view suffix) {
    return word.size() > suffix.size() && word.substr(word.size() - suffix.size()) == suffix;
  };
  return colon && (ends_with("Error") || ends_with("Exception"));
}

}  // namespace

// Surrounding whitespace is trimmed first, so the JSON check sees the braces at the ends of the
// line.
std::string line_level(std::string_view line, bool on_stderr) {
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  if (auto level = json_level(line)) return *level;
  std::optional<std::string_view> first;
  int stamps = 0;
  // Example: "2024-05-01 12:00:00 [warn] disk low" skips two stamps and returns warn at "[warn]".
  // A fourth token is never skipped as a stamp. The first non-stamp token that names no level ends
  // the scan and is kept for the stderr check. A line made only of stamps leaves first empty and
  // ends as info.
  for (std::string_view token : leading_tokens(line, 4)) {
    if (stamps < 3 && is_timestamp(token)) {
      ++stamps;
      continue;
    }
    if (auto level = token_level(token)) return *level;
    first = token;
    break;
  }
  if (on_stderr && first && starts_like_error(*first)) return "error";
  return "info";
}

}  // namespace devplane

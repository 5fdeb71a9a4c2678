// Printing log pages: text lines for a person, NDJSON rows for programs, and the
// JSON Schema of those rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_util.h"
#include "logs/page.h"
#include "logs/query.h"

namespace quelt::logs {

// Colour is on for a terminal, unless --no-color is given or NO_COLOR is set
// to a non-empty value.
bool use_colour(bool no_color_flag, const char* no_color_env, bool stdout_is_terminal);

// Everything one page prints: stdout and stderr bytes.
struct Rendered {
  std::string out;
  std::string err;
};

// Text mode: one line per row, oldest first; a footer when the server reported
// its scan, and "cursor: …" when there is a next page. JSON mode: one NDJSON row
// per row, oldest first, and a summary object on stderr.
Rendered render_page(const Page& page, const Scope& scope, const Filters& filters, bool json_mode, bool colour,
                     bool utc);

// Writes render_page's output in one write per stream. A stream that cannot be
// written ends the process with the broken-output status, as all output does.
void emit(const Page& page, const Scope& scope, const Filters& filters, bool json_mode, bool colour, bool utc);

// "HH:MM:SS LEVEL  source         message" (or the full UTC time with `utc`).
std::string text_line(const json& row, bool colour, bool utc);

// The JSON Schema (draft 2020-12) of an NDJSON row.
json row_schema();

// "1023 B", "1.0 KB", "1.0 MB".
std::string format_bytes(std::uint64_t bytes);

// An unsigned integer member of an object, else 0.
std::uint64_t unsigned_member(const json& obj, const char* key);

// Server text made safe for a terminal: control characters other than tab (C0,
// DEL and C1) become visible escapes ("\n", "\r", "\x1b", "\u009b"), so a log
// line cannot move the cursor or rewrite the screen.
std::string escape_controls(std::string_view text);

// Unicode upper case (ß becomes SS).
std::string to_upper(std::string_view text);

// Unicode scalar values in a UTF-8 text.
std::size_t char_count(std::string_view text);

// `text` padded with spaces on the right to at least `width` characters.
std::string pad_right(std::string text, std::size_t width);

}  // namespace quelt::logs

// The level of one line a process wrote, read from the line's structure and never
// from a word somewhere in it ("API_KEY=… DEBUG=1" is an info line):
//
//   1. a JSON object's "level" or "severity" member: a level name ("warn",
//      "WARNING", "err"), or a "level" number on the 10…60 scale of Node's JSON
//      loggers (30 info, 40 warn, 50 error);
//   2. else a leading level token, after up to three timestamp tokens
//      ("2024-05-01", "12:00:00,123", "time=…", "ts=…"): a bare upper-case name
//      ("ERROR", "WARN[0042]"), a name with a colon ("error:", "Warning:"), a
//      bracketed name ("[warn]", "<info>", "(debug)") or a key of a level
//      ("level=info", "lvl=debug", "severity=\"warn\"");
//   3. else "info", except that a line on stderr that starts like an error (its
//      first word "error", "fatal", "panic", "Traceback", "Exception",
//      "Uncaught", "Unhandled", or a "SomethingError:"/"…Exception:" name) is
//      "error".
//
// The answer is one of "fatal", "error", "warn", "info", "debug" and "trace".
#pragma once

#include <string>
#include <string_view>

namespace devplane {

std::string line_level(std::string_view line, bool on_stderr);

}  // namespace devplane

// Durations as people type them: a whole number and one unit letter. The one
// grammar behind every duration the tree reads:
//   deploy and health-check times   "30", "30s", "5m", "2h", signed  parse_duration_secs
//   log windows                     "15m", "2h", "7d", signed        logs::parse_time
//   devplane's log retention        "90s", "12h", "7d", positive      its --log-retention
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "expected.h"

namespace quelt {

struct Duration {
  std::int64_t count = 0;      // as written, its sign included
  std::int64_t unit_secs = 1;  // s 1, m 60, h 3600, d 86400
  bool signed_text = false;    // the text began with "+" or "-"

  // count × unit in seconds; nothing when that leaves 64 bits.
  std::optional<std::int64_t> seconds() const;
};

enum class DurationFault { NotADuration, OutOfRange, UnknownUnit };

struct DurationError {
  DurationFault fault;
  std::string_view unit;  // the text's last character (a whole UTF-8 character)
};

// "[+|-]digits unit" with no blanks, the unit one of the letters in `units` (some of
// "smhd"). Checked in this order: the number's shape (NotADuration), its range
// (OutOfRange: the count does not fit 64 bits), then the unit (UnknownUnit).
Expected<Duration, DurationError> parse_duration(std::string_view text, std::string_view units = "smhd");

// Seconds in a duration text: "30", "30s", "5m", "2h", signed ("-5m"), surrounded by
// white space at most. Nothing for anything else, including values that do not fit
// a signed 64-bit number of seconds (they are rejected, never wrapped or clamped).
std::optional<std::int64_t> parse_duration_secs(std::string_view text);

}  // namespace quelt

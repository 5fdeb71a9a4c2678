// Durations as people type them, on command lines and in app.toml: a whole number,
// with an optional sign, followed by one unit character ("90s", "-5m", "2h", "7d").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "expected.h"

namespace quelt {

enum class DurationFault {
  not_a_duration,  // no number before the unit
  unknown_unit,    // a number, then a character that is not one of the units
  out_of_range,    // more seconds than a signed 64-bit number holds
};

struct DurationError {
  DurationFault fault;
  std::string unit;  // with unknown_unit: the last character as typed (UTF-8)
};

// The seconds of `text`: an optional "+" or "-", ASCII digits, then one unit of
// `units` among s (1), m (60), h (3600) and d (86400). Nothing may surround it
// (callers trim). A value past the 64-bit range is an error, never wrapped.
Expected<std::int64_t, DurationError> parse_duration(std::string_view text, std::string_view units = "smhd");

// An optional sign then one or more ASCII digits, nothing else; nothing when it
// does not fit 64 bits (the most negative value does).
Expected<std::int64_t, DurationFault> parse_whole_number(std::string_view text);

}  // namespace quelt

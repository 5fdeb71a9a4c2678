// Instants as text: the proleptic Gregorian calendar in UTC, and the one
// ISO-8601 form the program prints.
#pragma once

#include <cstdint>
#include <string>

namespace quelt {

// Days from 1970-01-01 to the proleptic Gregorian date (negative before it).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

enum class Subsecond { none, millis };

// `nanos` since 1970-01-01T00:00:00Z as "2024-05-01T10:00:00Z", or with
// Subsecond::millis "2024-05-01T10:00:00.123Z" (rounded down). Instants before
// 1970 print their own second; years outside 0000-9999 print as many digits as
// they need, with their sign.
std::string iso8601(std::int64_t nanos, Subsecond subsecond);

}  // namespace quelt

// Instants written for people and peers in the ISO 8601 / RFC 3339 profile: always
// UTC ("Z"), rounded down, four-digit years. One formatter in two precisions.
#pragma once

#include <cstdint>
#include <string>

namespace quelt {

// "2024-05-01T10:00:00.123Z" from Unix nanoseconds: milliseconds rounded down.
std::string rfc3339(std::int64_t unix_ns);

// "2024-05-01T10:00:00Z" from Unix milliseconds: whole seconds rounded down.
std::string iso_time(std::int64_t unix_ms);

}  // namespace quelt

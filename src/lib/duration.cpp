#include "duration.h"

#include <limits>

namespace quelt {
namespace {

// Byte length of the last UTF-8 character of a non-empty text.
std::size_t last_char_len(std::string_view s) {
  std::size_t n = 1;
  while (n < s.size() && n < 4 && (static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80) ++n;
  // A lone continuation byte run that does not start with a lead byte counts as one byte.
  if ((static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80) return 1;
  return n;
}

std::int64_t unit_seconds(char unit) {
  switch (unit) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    default: return 0;
  }
}

}  // namespace

Expected<std::int64_t, DurationFault> parse_whole_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return fail(DurationFault::not_a_duration);
  for (char c : text) {
    if (c < '0' || c > '9') return fail(DurationFault::not_a_duration);
  }
  // Accumulate negatively so that the most negative value is reachable.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return fail(DurationFault::out_of_range);
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return fail(DurationFault::out_of_range);
  return -value;
}

Expected<std::int64_t, DurationError> parse_duration(std::string_view text, std::string_view units) {
  if (text.empty()) return fail(DurationError{DurationFault::not_a_duration, ""});
  const std::size_t unit_len = last_char_len(text);
  const std::string_view unit = text.substr(text.size() - unit_len);
  Expected<std::int64_t, DurationFault> count = parse_whole_number(text.substr(0, text.size() - unit_len));
  if (!count) return fail(DurationError{count.error(), ""});
  const std::int64_t per = unit.size() == 1 && units.find(unit[0]) != std::string_view::npos ? unit_seconds(unit[0]) : 0;
  if (per == 0) return fail(DurationError{DurationFault::unknown_unit, std::string(unit)});
  std::int64_t secs;
  if (__builtin_mul_overflow(*count, per, &secs)) return fail(DurationError{DurationFault::out_of_range, ""});
  return secs;
}

}  // namespace quelt

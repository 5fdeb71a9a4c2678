#include "duration.h"

#include <limits>

#include "text.h"

namespace quelt {
namespace {

// The length of the text's last character: a lead byte and its continuation bytes.
// A run of continuation bytes without a lead byte counts as one byte.
std::size_t last_char_len(std::string_view s) {
  std::size_t n = 1;
  while (n < s.size() && n < 4 && (static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80) ++n;
  if ((static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80) return 1;
  return n;
}

enum class Number { Ok, NotOne, TooLarge };

// An optional sign, then one or more ASCII digits and nothing else.
Number parse_signed(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return Number::NotOne;
  // Accumulated negatively, so that the most negative value is reachable.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return Number::TooLarge;
    value = value * 10 - digit;
  }
  if (!negative && value == kMin) return Number::TooLarge;
  out = negative ? value : -value;
  return Number::Ok;
}

std::int64_t unit_secs(std::string_view unit) {
  if (unit == "s") return 1;
  if (unit == "m") return 60;
  if (unit == "h") return 3600;
  if (unit == "d") return 86400;
  return 0;
}

}  // namespace

std::optional<std::int64_t> Duration::seconds() const {
  std::int64_t secs;
  if (__builtin_mul_overflow(count, unit_secs, &secs)) return std::nullopt;
  return secs;
}

Expected<Duration, DurationError> parse_duration(std::string_view text, std::string_view units) {
  if (text.empty()) return DurationError{DurationFault::NotADuration, {}};
  const std::string_view unit = text.substr(text.size() - last_char_len(text));
  const std::string_view number = text.substr(0, text.size() - unit.size());
  Duration d;
  switch (parse_signed(number, d.count)) {
    case Number::NotOne: return DurationError{DurationFault::NotADuration, unit};
    case Number::TooLarge: return DurationError{DurationFault::OutOfRange, unit};
    case Number::Ok: break;
  }
  d.unit_secs = unit_secs(unit);
  if (d.unit_secs == 0 || units.find(unit) == std::string_view::npos)
    return DurationError{DurationFault::UnknownUnit, unit};
  d.signed_text = number.front() == '+' || number.front() == '-';
  return d;
}

std::optional<std::int64_t> parse_duration_secs(std::string_view text) {
  text = trim(text);
  std::int64_t bare = 0;
  if (parse_signed(text, bare) == Number::Ok) return bare;
  auto d = parse_duration(text, "smh");
  if (!d) return std::nullopt;
  return d->seconds();
}

}  // namespace quelt

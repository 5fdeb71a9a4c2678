/*
 * Turns Unix nanoseconds or milliseconds into UTC text through one shared formatter. Both entry
 * points split off whole seconds with floor division. format then converts the second count to a
 * civil date and a time of day and writes the digits by hand.
 */
#include "iso_time.h"

#include <cstdio>

namespace quelt {
namespace {

// Floor division, so that instants before 1970 print their own second.
std::int64_t floor_div(std::int64_t a, std::int64_t b, std::int64_t& rest) {
  std::int64_t q = a / b;
  rest = a % b;
  // C++ division truncates toward zero, so a negative remainder is moved up by b and the quotient
  // down by one: a = -1, b = 86400 gives q = -1, rest = 86399, which prints 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += b;
    --q;
  }
  return q;
}

// `secs` since the epoch, and milliseconds after it (or none: -1).
std::string format(std::int64_t secs, std::int64_t millis) {
  std::int64_t tod = 0;
  const std::int64_t days = floor_div(secs, 86400, tod);
  // civil_from_days
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Months are counted from March (mp 0 is March), so January and February fall in the next year,
  // hence the +1 on y when m <= 2.
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  // Written by hand: this runs once per printed log row.
  char buf[40];
  char* p = buf;
  auto two = [&p](std::int64_t v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  if (y >= 0 && y <= 9999) {
    two(y / 100);
    two(y % 100);
  } else {
    p += std::snprintf(p, 24, "%04lld", static_cast<long long>(y));
  }
  *p++ = '-';
  two(m);
  *p++ = '-';
  two(d);
  *p++ = 'T';
  two(tod / 3600);
  *p++ = ':';
  two(tod / 60 % 60);
  *p++ = ':';
  two(tod % 60);
  if (millis >= 0) {
    *p++ = '.';
    *p++ = static_cast<char>('0' + millis / 100);
    two(millis % 100);
  }
  *p++ = 'Z';
  return std::string(buf, p);
}

}  // namespace

std::string rfc3339(std::int64_t unix_ns) {
  std::int64_t sub = 0;
  const std::int64_t secs = floor_div(unix_ns, 1'000'000'000, sub);
  return format(secs, sub / 1'000'000);
}

std::string iso_time(std::int64_t unix_ms) {
  std::int64_t sub = 0;
  return format(floor_div(unix_ms, 1000, sub), -1);
}

}  // namespace quelt

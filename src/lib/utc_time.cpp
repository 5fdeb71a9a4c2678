#include "utc_time.h"

#include <cstdio>

namespace quelt {
namespace {

constexpr std::int64_t kNanos = 1'000'000'000;

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string iso8601(std::int64_t t, Subsecond subsecond) {
  // Floor division, so that instants before 1970 print their own second.
  std::int64_t secs = t / kNanos;
  std::int64_t sub = t % kNanos;
  if (sub < 0) {
    sub += kNanos;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t tod = secs % 86400;
  if (tod < 0) {
    tod += 86400;
    --days;
  }
  // civil_from_days
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  // Written by hand: this runs once per printed row.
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
  if (subsecond == Subsecond::millis) {
    *p++ = '.';
    const std::int64_t ms = sub / 1'000'000;
    *p++ = static_cast<char>('0' + ms / 100);
    two(ms % 100);
  }
  *p++ = 'Z';
  return std::string(buf, p);
}

}  // namespace quelt

/*
 * Checks that iso_time turns Unix milliseconds into whole-second UTC text and agrees with rfc3339,
 * which takes nanoseconds.
 */
#include "iso_time.h"

#include <gtest/gtest.h>

namespace {

using quelt::iso_time;
using quelt::rfc3339;

// Fractions are dropped toward the past: 999 ms stays in second 0, while -1 ms falls into the last
// second of 1969.
TEST(IsoTime, WholeSecondsOfUnixMilliseconds) {
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1714550400123, "2024-05-01T08:00:00Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59Z"},
      {253402300800000, "10000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(iso_time(c.ms), c.text) << c.ms;
}

TEST(IsoTime, BothPrecisionsNameTheSameSecond) {
  // About 81 samples span roughly ±4e12 ms; times 1,000,000 that stays near 4e18 nanoseconds,
  // inside int64.
  for (std::int64_t ms = -4'000'000'000'000; ms < 4'000'000'000'000; ms += 98'765'432'101) {
    const std::string fine = rfc3339(ms * 1'000'000);
    EXPECT_EQ(iso_time(ms), fine.substr(0, fine.size() - 5) + "Z") << ms;
  }
}

}  // namespace

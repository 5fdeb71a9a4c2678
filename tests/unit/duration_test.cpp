/*
 * Checks parse_duration, which splits text into a signed count, a unit size in seconds and a flag
 * for whether a sign was written. On failure it reports a DurationFault and the trailing unit
 * text. The optional second argument limits which unit letters are accepted. seconds() multiplies
 * count by unit_secs and returns nullopt instead of wrapping on overflow.
 */
#include "duration.h"

#include <gtest/gtest.h>

namespace {

using quelt::DurationFault;
using quelt::parse_duration;

TEST(Duration, CountUnitAndSign) {
  struct Case {
    const char* text;
    std::int64_t count, unit_secs;
    bool signed_text;
  } cases[] = {
      {"90s", 90, 1, false},  {"5m", 5, 60, false},   {"2h", 2, 3600, false}, {"7d", 7, 86400, false},
      {"-5m", -5, 60, true},  {"+5m", 5, 60, true},   {"007d", 7, 86400, false},
      {"-9223372036854775808s", INT64_MIN, 1, true},
  };
  // A written '+' sets signed_text even though the count stays positive. INT64_MIN is accepted as
  // a count with unit 1.
  for (const Case& c : cases) {
    auto d = parse_duration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->count, c.count) << c.text;
    EXPECT_EQ(d->unit_secs, c.unit_secs) << c.text;
    EXPECT_EQ(d->signed_text, c.signed_text) << c.text;
  }
}

TEST(Duration, FaultsInTheOrderTheyAreChecked) {
  struct Case {
    const char* text;
    const char* units;
    DurationFault fault;
    const char* unit;
  } cases[] = {
      {"", "smhd", DurationFault::NotADuration, ""},
      {"s", "smhd", DurationFault::NotADuration, "s"},
      {"-s", "smhd", DurationFault::NotADuration, "s"},
      {" 5m", "smhd", DurationFault::NotADuration, "m"},
      {"5 m", "smhd", DurationFault::NotADuration, "m"},
      {"x5m", "smhd", DurationFault::NotADuration, "m"},
      // The number's range is checked before the unit.
      {"9223372036854775808s", "smhd", DurationFault::OutOfRange, "s"},
      {"99999999999999999999w", "smhd", DurationFault::OutOfRange, "w"},
      {"5w", "smhd", DurationFault::UnknownUnit, "w"},
      {"5d", "smh", DurationFault::UnknownUnit, "d"},
      {"5ms", "smhd", DurationFault::NotADuration, "s"},
      {"5é", "smhd", DurationFault::UnknownUnit, "é"},
  };
  for (const Case& c : cases) {
    auto d = parse_duration(c.text, c.units);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().fault, c.fault) << c.text;
    EXPECT_EQ(d.error().unit, c.unit) << c.text;
  }
}

TEST(Duration, SecondsRefuseToWrap) {
  EXPECT_EQ(parse_duration("7d")->seconds(), 604800);
  EXPECT_EQ(parse_duration("-2h")->seconds(), -7200);
  // 106751991167300 × 86400 = 9223372036854720000, which fits in int64. One more day overflows in
  // either sign.
  EXPECT_EQ(parse_duration("106751991167300d")->seconds(), 106751991167300LL * 86400);
  EXPECT_EQ(parse_duration("106751991167301d")->seconds(), std::nullopt);
  EXPECT_EQ(parse_duration("-106751991167301d")->seconds(), std::nullopt);
}

}  // namespace

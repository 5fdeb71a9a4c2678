// The one duration grammar and the one ISO-8601 form.
#include "duration.h"

#include <gtest/gtest.h>

#include "utc_time.h"

using quelt::DurationFault;

TEST(Duration, SecondsOrTheFault) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;
    DurationFault fault;
    const char* unit;
  };
  constexpr auto kNone = DurationFault::not_a_duration;
  const Case cases[] = {
      {"90s", 90, kNone, ""},
      {"-5m", -300, kNone, ""},
      {"+2h", 7200, kNone, ""},
      {"7d", 604800, kNone, ""},
      {"0s", 0, kNone, ""},
      {"s", std::nullopt, DurationFault::not_a_duration, ""},
      {"", std::nullopt, DurationFault::not_a_duration, ""},
      {"-m", std::nullopt, DurationFault::not_a_duration, ""},
      {"1.5h", std::nullopt, DurationFault::not_a_duration, ""},
      {" 5m", std::nullopt, DurationFault::not_a_duration, ""},
      {"5w", std::nullopt, DurationFault::unknown_unit, "w"},
      {"5", std::nullopt, DurationFault::not_a_duration, ""},  // "5" alone: the 5 is taken for the unit, no number
      {"5\xc3\xa9", std::nullopt, DurationFault::unknown_unit, "\xc3\xa9"},
      {"5ms", std::nullopt, DurationFault::not_a_duration, ""},  // "5m" is no number
      {"9223372036854775807s", INT64_MAX, kNone, ""},
      {"-9223372036854775808s", INT64_MIN, kNone, ""},
      {"9223372036854775808s", std::nullopt, DurationFault::out_of_range, ""},
      {"106751991167300d", 106751991167300LL * 86400, kNone, ""},
      {"106751991167301d", std::nullopt, DurationFault::out_of_range, ""},
  };
  for (const Case& c : cases) {
    auto got = quelt::parse_duration(c.text);
    ASSERT_EQ(got.has_value(), c.secs.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.secs) << c.text;
    } else {
      EXPECT_EQ(got.error().fault, c.fault) << c.text;
      EXPECT_EQ(got.error().unit, c.unit) << c.text;
    }
  }
}

TEST(Duration, UnitsCanBeNarrowed) {
  EXPECT_EQ(*quelt::parse_duration("2h", "smh"), 7200);
  auto days = quelt::parse_duration("2d", "smh");
  ASSERT_FALSE(days);
  EXPECT_EQ(days.error().fault, DurationFault::unknown_unit);
  EXPECT_EQ(days.error().unit, "d");
}

TEST(UtcTime, Iso8601WithAndWithoutMilliseconds) {
  using quelt::iso8601;
  using quelt::Subsecond;
  constexpr std::int64_t kSec = 1'000'000'000;
  const std::int64_t may1 = quelt::days_from_civil(2024, 5, 1) * 86400 * kSec;
  EXPECT_EQ(iso8601(may1 + 10 * 3600 * kSec + 123'999'999, Subsecond::millis), "2024-05-01T10:00:00.123Z");
  EXPECT_EQ(iso8601(may1 + 10 * 3600 * kSec + 123'999'999, Subsecond::none), "2024-05-01T10:00:00Z");
  EXPECT_EQ(iso8601(0, Subsecond::none), "1970-01-01T00:00:00Z");
  // Before 1970 an instant prints its own second, rounded down.
  EXPECT_EQ(iso8601(-1, Subsecond::millis), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(iso8601(-kSec, Subsecond::none), "1969-12-31T23:59:59Z");
  EXPECT_EQ(iso8601(quelt::days_from_civil(2000, 2, 29) * 86400 * kSec, Subsecond::none), "2000-02-29T00:00:00Z");
  EXPECT_EQ(quelt::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(quelt::days_from_civil(1969, 12, 31), -1);
}

/*
 * Checks the parsing that turns command-line time and level text into Filters, and the building of
 * log query URLs from a scope and filters. parse_time accepts timestamps, nanosecond integers and
 * durations counted back from a given now. clock_or_duration adds HH:MM clock times, and
 * filters_from applies both to a parsed command line. Every instant is int64 nanoseconds since the
 * Unix epoch, and every case uses the fixed kNow so results never depend on the real clock.
 */
#include "logs/query.h"

#include <gtest/gtest.h>

#include "command_tree.h"
#include "logs.h"

namespace {

using quelt::logs::clock_or_duration;
using quelt::logs::days_from_civil;
using quelt::logs::Filters;
using quelt::logs::parse_level;
using quelt::logs::parse_time;
using quelt::logs::query_url;
using quelt::logs::rfc3339;
using quelt::logs::Scope;
using quelt::logs::stats_url;
namespace scope = quelt::logs::scope;

// One second in nanoseconds, the unit of every instant here.
constexpr std::int64_t kSec = 1'000'000'000;
// 2024-05-01T08:00:00Z
constexpr std::int64_t kMay1 = 1714550400LL * kSec;
// A clock at 2024-05-01T12:34:56Z.
constexpr std::int64_t kNow = kMay1 + (4 * 3600 + 34 * 60 + 56) * kSec;

TEST(LogTime, AcceptedForms) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // An offset is subtracted to reach UTC, so 10:00 at +02:00 is kMay1. A missing zone means UTC,
  // and a fraction past nine digits is cut rather than rounded. A duration counts back from now,
  // so a leading minus moves forward: -5m is kNow + 300 s.
  const Case cases[] = {
      {"2024-05-01T10:00:00+02:00", kMay1},
      {"2024-05-01T10:00:00+0200", kMay1},
      {"2024-05-01 08:00:00Z", kMay1},
      {"2024-05-01T08:00:00z", kMay1},
      {"2024-05-01T08:00:00", kMay1},
      {"2024-05-01T06:30:00-01:30", kMay1},
      {"2024-05-01T08:00:00.5Z", kMay1 + 500'000'000},
      {"2024-05-01T08:00:00.123456789999Z", kMay1 + 123'456'789},
      {"2024-02-29T00:00:00Z", 1709164800LL * kSec},
      {"2024-05-01T07:59:60Z", kMay1},  // a leap second counts on
      {"1969-07-20T20:17:40Z", -14182940LL * kSec},
      {"  2024-05-01T08:00:00Z\t", kMay1},
      {"1714550400000000000", kMay1},
      {"90s", kNow - 90 * kSec},
      {"+90s", kNow - 90 * kSec},
      {" 90s ", kNow - 90 * kSec},
      {"-5m", kNow + 300 * kSec},
      {"2h", kNow - 7200 * kSec},
      {"7d", kNow - 7 * 86400 * kSec},
  };
  for (const Case& c : cases) {
    auto got = parse_time(c.text, kNow);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(LogTime, RefusedForms) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Ten digits are not taken as an instant but as a number and a one-character unit: 1714550400
  // splits into 171455040 and unit '0'. "5" leaves no number, and "ms" leaves no digits.
  const Case cases[] = {
      {"   ", "empty time spec"},
      {"2024-05-01T10:00:00.Z", "not a duration or timestamp: '2024-05-01T10:00:00.Z'"},
      {"2024-13-01T10:00:00Z", "not a duration or timestamp: '2024-13-01T10:00:00Z'"},
      // Fixed-width unsigned digits only, a day that exists, an offset within a day,
      // and nothing after the zone.
      {"2024-05-+1T10:00:00Z", "not a duration or timestamp: '2024-05-+1T10:00:00Z'"},
      {"2023-02-29T10:00:00Z", "not a duration or timestamp: '2023-02-29T10:00:00Z'"},
      {"2024-04-31T10:00:00Z", "not a duration or timestamp: '2024-04-31T10:00:00Z'"},
      {"2024-05-01T10:00:00+24:00", "not a duration or timestamp: '2024-05-01T10:00:00+24:00'"},
      {"2024-05-01T10:00:00+02:60", "not a duration or timestamp: '2024-05-01T10:00:00+02:60'"},
      {"2024-05-01T10:00:00Zjunk", "not a duration or timestamp: '2024-05-01T10:00:00Zjunk'"},
      {"2024-05-01T10:00:00+02:00x", "not a duration or timestamp: '2024-05-01T10:00:00+02:00x'"},
      {"2024-05-01T10:00:00+02", "not a duration or timestamp: '2024-05-01T10:00:00+02'"},
      {"5", "not a duration or timestamp: '5'"},
      {"ms", "not a duration or timestamp: 'ms'"},
      {"5w", "unknown duration unit 'w' (use s/m/h/d)"},
      {"1714550400", "unknown duration unit '0' (use s/m/h/d)"},
      // The unit is the last character, not its last byte.
      {"5é", "unknown duration unit 'é' (use s/m/h/d)"},
      {"é", "not a duration or timestamp: 'é'"},
      {"99999999999999999999", "number too large to fit in target type"},
      // Outside the 64-bit nanosecond range: never a wrapped instant.
      {"2263-01-01T00:00:00Z", "time out of range: '2263-01-01T00:00:00Z'"},
      {"1600-01-01T00:00:00Z", "time out of range: '1600-01-01T00:00:00Z'"},
      {"200000d", "time out of range: '200000d'"},
      {"-200000d", "time out of range: '-200000d'"},
      {"99999999999999999999s", "time out of range: '99999999999999999999s'"},
  };
  // For the range bound, 200000 days is 1.728e19 ns, over the int64 maximum of about 9.22e18, so
  // it is refused instead of wrapping.
  for (const Case& c : cases) {
    auto got = parse_time(c.text, kNow);
    // On an unexpected success the stream shows the instant that came back.
    ASSERT_FALSE(got) << c.text << " gave " << *got;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(LogTime, ClockTimesMeanTheMostRecentOne) {
  // kMay1 is 08:00 UTC, so eight hours earlier is the start of that day.
  const std::int64_t day_start = kMay1 - 8 * 3600 * kSec;
  // 12:00 is before kNow's 12:34:56, so today's is the most recent one.
  EXPECT_EQ(*clock_or_duration("12:00", kNow), day_start + 12 * 3600 * kSec);
  EXPECT_EQ(*clock_or_duration("00:00", kNow), day_start);
  // 12:34 is still 56 s before now, so it stays today.
  EXPECT_EQ(*clock_or_duration("12:34", kNow), day_start + (12 * 3600 + 34 * 60) * kSec);
  // Later than now today: that time yesterday.
  EXPECT_EQ(*clock_or_duration("14:05", kNow), day_start - 86400 * kSec + (14 * 3600 + 5 * 60) * kSec);
  EXPECT_EQ(clock_or_duration("24:00", kNow).error(), "not a time of day: '24:00'");
  EXPECT_EQ(clock_or_duration("12:60", kNow).error(), "not a time of day: '12:60'");
  // A one-digit hour is not a clock time; it falls through to the duration parser, and that
  // parser's error is reported.
  EXPECT_EQ(clock_or_duration("4:05", kNow).error(), "not a duration or timestamp: '4:05'");
  EXPECT_EQ(*clock_or_duration("2h", kNow), kNow - 7200 * kSec);
}

TEST(LogTime, TheEndOfAWindowIsTodaysClockTime) {
  const std::int64_t day_start = kMay1 - 8 * 3600 * kSec;
  using quelt::logs::ClockDay;
  // Still ahead today: today's all the same, not yesterday's.
  EXPECT_EQ(*clock_or_duration("14:05", kNow, ClockDay::Today), day_start + (14 * 3600 + 5 * 60) * kSec);
  EXPECT_EQ(*clock_or_duration("23:59", kNow, ClockDay::Today), day_start + (23 * 3600 + 59 * 60) * kSec);
  EXPECT_EQ(*clock_or_duration("00:00", kNow, ClockDay::Today), day_start);
  EXPECT_EQ(clock_or_duration("24:00", kNow, ClockDay::Today).error(), "not a time of day: '24:00'");
  EXPECT_EQ(*clock_or_duration("1h", kNow, ClockDay::Today), kNow - 3600 * kSec);
}

TEST(LogTime, CalendarConversions) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // Thirty years with seven leap days make 10957 days to the start of 2000. Adding 31 days of
  // January and 29 of February gives 11017.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // Year 1600 is divisible by 400, so its February 29 exists.
  EXPECT_EQ(days_from_civil(1600, 2, 29), -135081);
  EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00.000Z");
  // Formatting floors to the millisecond, so one nanosecond before the epoch prints as .999 of the
  // previous second.
  EXPECT_EQ(rfc3339(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(rfc3339(kMay1 + 123'999'999), "2024-05-01T08:00:00.123Z");
  // The int64 extremes bound the instants parse_time accepts, which is why out-of-range years are
  // refused above.
  EXPECT_EQ(rfc3339(INT64_MAX), "2262-04-11T23:47:16.854Z");
  EXPECT_EQ(rfc3339(INT64_MIN), "1677-09-21T00:12:43.145Z");
  // Round trip over a spread of instants.
  for (std::int64_t t = -5'000'000'000'000'000'000; t < 5'000'000'000'000'000'000; t += 123'456'789'123'456'789) {
    // Adding 1000000 before the second modulo keeps the remainder non-negative for negative t. So
    // t = -1 floors to -1000000, the millisecond rfc3339 keeps.
    const std::int64_t ms = t - ((t % 1'000'000 + 1'000'000) % 1'000'000);
    EXPECT_EQ(*parse_time(rfc3339(t), 0), ms) << t;
  }
}

TEST(LogLevel, ExactOrMinimum) {
  struct Case {
    const char* text;
    std::optional<std::string> level;
    std::optional<std::int64_t> min;
  };
  // A trailing '+' asks for a minimum severity: warn and warning give 13, error 17 and crit 21. A
  // bare '+' or an unknown name falls back to info's 9. Without '+', the name is lower-cased into
  // an exact level, and an empty name stays empty rather than absent.
  const Case cases[] = {
      {"warn+", std::nullopt, 13}, {"WARNING+", std::nullopt, 13}, {"error+", std::nullopt, 17},
      {"Crit+", std::nullopt, 21}, {"trace+", std::nullopt, 1},    {"debug+", std::nullopt, 5},
      {"info+", std::nullopt, 9},  {"+", std::nullopt, 9},         {"bogus+", std::nullopt, 9},
      {"Info", "info", std::nullopt}, {"ERROR", "error", std::nullopt}, {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_level(c.text);
    EXPECT_EQ(got.level, c.level) << c.text;
    EXPECT_EQ(got.severity_min, c.min) << c.text;
  }
}

TEST(LogUrl, DefaultAppQuery) {
  Filters f;
  f.since = kNow - 3600 * kSec;
  // Only since is set, so the URL has just the scope, excludeAudit, the default limit of 200 and
  // since.
  EXPECT_EQ(query_url(scope::App{"demo", "web"}, f),
            "/v1/logs?scope=app&scopeId=demo&app=web&excludeAudit=true&limit=200&since=" +
                std::to_string(kNow - 3600 * kSec));
}

TEST(LogUrl, ScopesAndEveryFilterInOrder) {
  Filters f;
  f.since = -5;
  f.until = 7;
  f.severity_min = 13;
  f.level = "warn";
  f.source = "container";
  f.stream = "stderr";
  f.process = "web";
  f.instance = "2";
  f.component = "vmm";
  f.node = "node 1";
  f.q = "a&b=c/ü";
  f.cursor = "abc+/=";
  f.limit = 50;
  // Parameters follow this fixed order, with values percent-encoded: a space is %20, '&' %26, '='
  // %3D, '/' %2F, '+' %2B, and ü becomes its two UTF-8 bytes %C3%BC. A negative since keeps its
  // minus.
  const std::string tail =
      "excludeAudit=true&limit=50&level=warn&source=container&stream=stderr&process=web&instance=2&component=vmm"
      "&nodeId=node%201&q=a%26b%3Dc%2F%C3%BC&cursor=abc%2B%2F%3D&severityMin=13&since=-5&until=7";
  EXPECT_EQ(query_url(scope::Platform{}, f), "/v1/logs?scope=platform&" + tail);
  EXPECT_EQ(query_url(scope::Project{"my proj"}, f), "/v1/logs?scope=project&scopeId=my%20proj&" + tail);
  // A resource scope is sent as a project scope plus a resource parameter.
  EXPECT_EQ(query_url(scope::Resource{"p", "pod-1"}, f), "/v1/logs?scope=project&scopeId=p&resource=pod-1&" + tail);
  EXPECT_EQ(query_url(scope::App{"p", "a/b"}, f), "/v1/logs?scope=app&scopeId=p&app=a%2Fb&" + tail);
}

TEST(LogUrl, StatsTakeTheBucketCountAsLimit) {
  Filters f;
  f.since = 100;
  f.q = "limit=200";
  // The bucket count takes the place of the limit, and q is encoded, so its "limit=200" cannot
  // pass as a second limit parameter.
  EXPECT_EQ(stats_url(scope::Project{"p"}, f, 60),
            "/v1/logs/stats?scope=project&scopeId=p&excludeAudit=true&limit=60&q=limit%3D200&since=100");
}

// The command line through to the filters: --since before --until, defaults.
TEST(LogFilters, FromTheCommandLine) {
  // The program name goes first as argv[0], and value() assumes the command line parsed.
  auto parse = [](std::vector<std::string> args) {
    quelt::CommandTree tree;  // one per parse
    args.insert(args.begin(), "quelt");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    auto parsed = tree.parse(static_cast<int>(argv.size()), argv.data());
    return parsed.invocation.value().values<quelt::LogsOptions>();
  };
  // With nothing given, since is one hour before now, there is no until, and the limit is 200.
  auto f = quelt::logs::filters_from(parse({"logs"}), kNow);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->since, kNow - 3600 * kSec);
  EXPECT_EQ(f->until, std::nullopt);
  EXPECT_EQ(f->limit, 200);

  f = quelt::logs::filters_from(parse({"logs", "--since", "2h", "--until", "1h", "--level", "warn+", "--limit", "5"}), kNow);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->since, kNow - 7200 * kSec);
  EXPECT_EQ(f->until, kNow - 3600 * kSec);
  // "warn+" fills severity_min and leaves level unset.
  EXPECT_EQ(f->severity_min, 13);
  EXPECT_EQ(f->level, std::nullopt);
  EXPECT_EQ(f->limit, 5);

  auto bad = quelt::logs::filters_from(parse({"logs", "--since", "5w", "--until", "bogus"}), kNow);
  ASSERT_FALSE(bad);
  // Both values are bad, but the error returned is the one for --since.
  EXPECT_EQ(bad.error(), "unknown duration unit 'w' (use s/m/h/d)");

  // A clock time: --since looks back to yesterday's when today's is ahead, --until
  // keeps today's.
  const std::int64_t day_start = kMay1 - 8 * 3600 * kSec;
  f = quelt::logs::filters_from(parse({"logs", "--since", "14:05", "--until", "14:05"}), kNow);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->since, day_start - 86400 * kSec + (14 * 3600 + 5 * 60) * kSec);
  EXPECT_EQ(f->until, day_start + (14 * 3600 + 5 * 60) * kSec);
  // Both 00:30 and 12:00 are before kNow's 12:34:56, so both stay today.
  f = quelt::logs::filters_from(parse({"logs", "--since", "00:30", "--until", "12:00"}), kNow);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->since, day_start + 30 * 60 * kSec);
  EXPECT_EQ(f->until, day_start + 12 * 3600 * kSec);
}

}  // namespace

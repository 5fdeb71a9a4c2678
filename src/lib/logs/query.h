// The log query model: what a `logs` command line asks the control plane for.
//
// Instants are signed 64-bit nanoseconds since 1970-01-01T00:00:00Z, UTC
// throughout. "Now" is read once per command in whole seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "expected.h"
#include "iso_time.h"

namespace quelt::logs {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

namespace scope {
struct Resource {
  bool operator==(const Resource&) const = default;
  std::string project;
  std::string id;
};
struct App {
  bool operator==(const App&) const = default;
  std::string project;
  std::string app;
};
struct Project {
  bool operator==(const Project&) const = default;
  std::string project;
};
struct Platform {
  bool operator==(const Platform&) const = default;
};
}  // namespace scope

// What a query reads.
using Scope = std::variant<scope::Resource, scope::App, scope::Project, scope::Platform>;

// One query's filters; absent members are not sent.
struct Filters {
  bool operator==(const Filters&) const = default;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::int64_t> severity_min;
  std::optional<std::string> level;
  std::optional<std::string> source;
  std::optional<std::string> stream;
  std::optional<std::string> process;
  std::optional<std::string> instance;
  std::optional<std::string> component;
  std::optional<std::string> node;
  std::optional<std::string> q;
  std::optional<std::string> cursor;
  std::int64_t limit = 200;
};

// The time grammar, tried in this order on the trimmed text:
//   RFC 3339   2024-05-01T10:00:00.5+02:00 (or a space for "T"; zone Z, ±HH:MM,
//              ±HHMM, or none for UTC; nothing may follow the zone)
//   epoch      more than ten digits: the instant itself, in nanoseconds
//   duration   N followed by one unit character s, m, h or d: now − N units
// Results outside the 64-bit nanosecond range are errors, never wrapped values.
Expected<std::int64_t, std::string> parse_time(std::string_view text, std::int64_t now);

// Which day a bare clock time names: the start of a window looks back (the
// latest such time not after now, so yesterday's when today's is still ahead),
// its end means today's, even when that is still ahead.
enum class ClockDay { MostRecent, Today };

// "HH:MM" exactly: that UTC time on the day `day` picks; any other text goes to
// parse_time.
Expected<std::int64_t, std::string> clock_or_duration(std::string_view text, std::int64_t now,
                                                      ClockDay day = ClockDay::MostRecent);

// Days from 1970-01-01 to the proleptic Gregorian date (negative before it).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

// "2024-05-01T10:00:00.123Z": milliseconds rounded down, always UTC.
using quelt::rfc3339;

struct LevelSpec {
  std::optional<std::string> level;
  std::optional<std::int64_t> severity_min;
};
// "error" is an exact level; "warn+" a minimum severity. Never fails.
LevelSpec parse_level(std::string_view text);
// The severity number at which a level name's range starts (unknown names: 9).
std::int64_t severity_of(std::string_view name);

// "/v1/logs?scope=…": every user value percent-encoded, parameters in a fixed order.
std::string query_url(const Scope& scope, const Filters& filters);
// The same query for the stats endpoint, with the bucket count as its limit.
std::string stats_url(const Scope& scope, const Filters& filters, std::uint64_t buckets);

// The window and filter flags of a `logs` command line, as typed.
struct FilterFlags {
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> level;
  std::optional<std::string> source;
  std::optional<std::string> stream;
  std::optional<std::string> process;
  std::optional<std::string> instance;
  std::optional<std::string> q;
  std::optional<std::string> node;
  std::optional<std::string> component;
  std::int64_t limit = 200;
  std::optional<std::string> cursor;
};

// The window and filters of a `logs` command line; an error text for a bad
// --since or --until (checked in that order).
Expected<Filters, std::string> filters_from(const FilterFlags& c, std::int64_t now);

}  // namespace quelt::logs

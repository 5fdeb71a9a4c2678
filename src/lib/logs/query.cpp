// The time grammar and the query string of the log endpoints.
//
// Time arithmetic is checked: every multiplication and subtraction that could
// leave the signed 64-bit nanosecond range is an error for the user (an instant
// in the year 3000 cannot be represented), never a wrapped value that would
// silently query another window.
#include "logs/query.h"

#include <charconv>
#include <cstdio>

#include "duration.h"
#include "text.h"
#include "url.h"

namespace quelt::logs {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `len` ASCII digits at `pos` as a number; no sign, no blanks.
std::optional<unsigned> fixed_digits(std::string_view s, std::size_t pos, std::size_t len) {
  // Text shorter than pos + len gives nothing.
  if (pos + len > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; parse_timestamp checks the month before calling this.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// quoted("x: ", "5m") gives "x: '5m'".
std::string quoted(std::string_view fmt_prefix, std::string_view arg, std::string_view suffix = "") {
  std::string out(fmt_prefix);
  out += '\'';
  out += arg;
  out += '\'';
  out += suffix;
  return out;
}

std::string out_of_range(std::string_view arg) { return quoted("time out of range: ", arg); }

// NotOne lets parse_time try the other forms; OutOfRange is reported to the user as an error.
enum class Stamp { NotOne, Ok, OutOfRange };

// The RFC 3339 form; NotOne when the text is not such a timestamp.
Stamp parse_timestamp(std::string_view s, std::int64_t& out) {
  // Checks the fixed layout YYYY-MM-DD, then 'T' or a space, then hh:mm:ss, before reading any
  // digits.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':')
    return Stamp::NotOne;
  auto year = fixed_digits(s, 0, 4), month = fixed_digits(s, 5, 2), day = fixed_digits(s, 8, 2);
  auto hour = fixed_digits(s, 11, 2), minute = fixed_digits(s, 14, 2), second = fixed_digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return Stamp::NotOne;
  // The day is checked against that month and year, so February 29 is accepted only in leap years.
  // A second of 60 is accepted and adds 60 seconds, which lands on the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 60)
    return Stamp::NotOne;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (pos >= s.size() || !is_digit(s[pos])) return Stamp::NotOne;
    int kept = 0;
    // Digits after the ninth are read and dropped, so the value is truncated, not rounded.
    for (; pos < s.size() && is_digit(s[pos]); ++pos) {
      if (kept < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++kept;
      }
    }
    // Pads to nanoseconds: ".5" gives 500000000.
    for (; kept < 9; ++kept) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (pos < s.size()) {
    const char z = s[pos];
    if (z == 'Z' || z == 'z') {
      ++pos;
    } else if (z == '+' || z == '-') {
      const std::size_t rest = s.size() - pos;  // sign included
      std::optional<unsigned> oh, om;
      // Only +hh:mm or +hhmm is accepted, and the offset must end the text.
      if (rest == 6 && s[pos + 3] == ':') {
        oh = fixed_digits(s, pos + 1, 2);
        om = fixed_digits(s, pos + 4, 2);
      } else if (rest == 5) {
        oh = fixed_digits(s, pos + 1, 2);
        om = fixed_digits(s, pos + 3, 2);
      }
      if (!oh || !om || *oh > 23 || *om > 59) return Stamp::NotOne;
      // The offset is subtracted below, so "…T10:00:00+02:00" means 08:00:00 UTC.
      offset = (static_cast<std::int64_t>(*oh) * 3600 + *om * 60) * (z == '+' ? 1 : -1);
      pos = s.size();
    } else {
      return Stamp::NotOne;
    }
  }
  if (pos != s.size()) return Stamp::NotOne;

  // The seconds cannot overflow for a four-digit year; the nanosecond multiply is where overflow
  // can happen. Years before the epoch give negative values.
  const std::int64_t secs =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  std::int64_t ns;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nanos, &ns))
    return Stamp::OutOfRange;
  out = ns;
  return Stamp::Ok;
}

void append_param(std::string& out, std::string_view key, std::string_view value) {
  // A pair is preceded by '&' unless it comes right after the '?'.
  if (!out.empty() && out.back() != '?') out += '&';
  out += key;
  out += '=';
  out += urlencode(value);
}

void append_number(std::string& out, std::string_view key, std::int64_t value) {
  if (!out.empty() && out.back() != '?') out += '&';
  out += key;
  out += '=';
  out += std::to_string(value);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Day count relative to the Unix epoch. The year is shifted so that it starts in March, then
// counted in 400-year eras of 146097 days. For y=1970, m=1, d=1: y becomes 1969, era 4, yoe 369,
// doy 306, doe 135080, and 4·146097 + 135080 − 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Expected<std::int64_t, std::string> parse_time(std::string_view text, std::int64_t now) {
  const std::string_view s = trim(text);
  if (s.empty()) return fail(std::string("empty time spec"));

  std::int64_t stamp = 0;
  // Forms are tried in this order: an RFC 3339 timestamp, then a plain number of more than ten
  // digits, then a duration back from now.
  switch (parse_timestamp(s, stamp)) {
    case Stamp::Ok: return stamp;
    case Stamp::OutOfRange: return fail(out_of_range(text));
    case Stamp::NotOne: break;
  }

  // A digit string longer than ten characters is taken as the instant itself; shorter digit
  // strings go on to parse_duration.
  if (s.size() > 10 && s.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) return fail(std::string("number too large to fit in target type"));
    return v;
  }

  auto d = parse_duration(s);
  if (!d) {
    switch (d.error().fault) {
      case DurationFault::NotADuration: return fail(quoted("not a duration or timestamp: ", text));
      case DurationFault::OutOfRange: return fail(out_of_range(text));
      case DurationFault::UnknownUnit: return fail(quoted("unknown duration unit ", d.error().unit, " (use s/m/h/d)"));
    }
  }
  std::int64_t back, result;
  // The result is now minus count × unit seconds × kNanosPerSecond, with both steps checked for
  // overflow.
  if (__builtin_mul_overflow(d->count, d->unit_secs * kNanosPerSecond, &back) || __builtin_sub_overflow(now, back, &result))
    return fail(out_of_range(text));
  return result;
}

Expected<std::int64_t, std::string> clock_or_duration(std::string_view text, std::int64_t now, ClockDay day) {
  // Only exactly "hh:mm" is a clock time; any other text goes to parse_time.
  const bool clock_shape = text.size() == 5 && is_digit(text[0]) && is_digit(text[1]) && text[2] == ':' &&
                           is_digit(text[3]) && is_digit(text[4]);
  if (!clock_shape) return parse_time(text, now);
  const int hh = (text[0] - '0') * 10 + (text[1] - '0');
  const int mm = (text[3] - '0') * 10 + (text[4] - '0');
  if (hh > 23 || mm > 59) return fail(quoted("not a time of day: ", text));
  constexpr std::int64_t kDay = 86400 * kNanosPerSecond;
  // Floors now to the start of its day; division truncates toward zero, so a negative now is moved
  // back one more day.
  std::int64_t day_start = now / kDay * kDay;
  if (now % kDay < 0) day_start -= kDay;
  std::int64_t t = day_start + (static_cast<std::int64_t>(hh) * 3600 + mm * 60) * kNanosPerSecond;
  // With MostRecent, a clock time later than now means that time yesterday; Today keeps today's
  // time even when it is still ahead.
  if (day == ClockDay::MostRecent && t > now) t -= kDay;
  return t;
}

std::int64_t severity_of(std::string_view name) {
  const std::string n = lower_ascii(name);
  if (n == "trace") return 1;
  if (n == "debug") return 5;
  if (n == "warn" || n == "warning") return 13;
  if (n == "err" || n == "error") return 17;
  if (n == "fatal" || n == "crit" || n == "critical") return 21;
  // Names are matched case-insensitively, and any unknown name gets 9.
  return 9;
}

LevelSpec parse_level(std::string_view text) {
  // A trailing '+' gives a minimum severity: "warn+" gives 13 and no level. Otherwise the text is
  // the exact level, lowercased.
  if (!text.empty() && text.back() == '+') return {std::nullopt, severity_of(text.substr(0, text.size() - 1))};
  return {lower_ascii(text), std::nullopt};
}

std::string query_url(const Scope& scope, const Filters& f) {
  // A resource scope is sent as scope=project plus a resource parameter; audit rows are always
  // excluded.
  std::string out = "/v1/logs?";
  std::visit(
      [&out](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, scope::Resource>) {
          out += "scope=project";
          append_param(out, "scopeId", s.project);
          append_param(out, "resource", s.id);
        } else if constexpr (std::is_same_v<T, scope::App>) {
          out += "scope=app";
          append_param(out, "scopeId", s.project);
          append_param(out, "app", s.app);
        } else if constexpr (std::is_same_v<T, scope::Project>) {
          out += "scope=project";
          append_param(out, "scopeId", s.project);
        } else {
          out += "scope=platform";
        }
      },
      scope);
  out += "&excludeAudit=true";
  append_number(out, "limit", f.limit);
  // Only the text filters that are set are sent, URL-encoded, in this fixed order.
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"level", &f.level},     {"source", &f.source},       {"stream", &f.stream},
      {"process", &f.process}, {"instance", &f.instance},   {"component", &f.component},
      {"nodeId", &f.node},     {"q", &f.q},                 {"cursor", &f.cursor}};
  for (const auto& [key, value] : texts)
    if (*value) append_param(out, key, **value);
  if (f.severity_min) append_number(out, "severityMin", *f.severity_min);
  if (f.since) append_number(out, "since", *f.since);
  if (f.until) append_number(out, "until", *f.until);
  return out;
}

std::string stats_url(const Scope& scope, const Filters& filters, std::uint64_t buckets) {
  std::string url = query_url(scope, filters);
  const std::string from = "limit=" + std::to_string(filters.limit);
  const std::string to = "limit=" + std::to_string(buckets);
  // Every "limit=<limit>" is swapped for the bucket count, and the search resumes after each
  // replacement; with limit 100 and 60 buckets, "…&limit=100" becomes "…&limit=60" under
  // "/v1/logs/stats?".
  for (std::size_t at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size()))
    url.replace(at, from.size(), to);
  const std::string_view path = "/v1/logs?";
  if (auto at = url.find(path); at != std::string::npos) url.replace(at, path.size(), "/v1/logs/stats?");
  return url;
}

Expected<Filters, std::string> filters_from(const FilterFlags& c, std::int64_t now) {
  Filters f;
  // Without a since, the window starts one hour before now; until is set only when given, and a
  // clock time for it means today.
  if (c.since) {
    auto since = clock_or_duration(*c.since, now);
    if (!since) return fail(since.error());
    f.since = *since;
  } else {
    f.since = now - 3600 * kNanosPerSecond;
  }
  if (c.until) {
    auto until = clock_or_duration(*c.until, now, ClockDay::Today);
    if (!until) return fail(until.error());
    f.until = *until;
  }
  if (c.level) {
    // A level spec sets either an exact level or a minimum severity, and leaves the other unset.
    LevelSpec l = parse_level(*c.level);
    f.level = l.level;
    f.severity_min = l.severity_min;
  }
  f.source = c.source;
  f.stream = c.stream;
  f.process = c.process;
  f.instance = c.instance;
  f.component = c.component;
  f.node = c.node;
  f.q = c.q;
  f.cursor = c.cursor;
  f.limit = c.limit;
  return f;
}

}  // namespace quelt::logs

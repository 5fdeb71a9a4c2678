// The time grammar of `logs --since/--until` and its clock form: the first eight
// bytes give "now" (ns, within the years 1970 to 2096, as the clock reads it), the
// rest is the text. Never a crash; an instant
// printed as RFC 3339 reads back as itself (to the millisecond); "HH:MM" is the
// latest such time not after now, or for the end of a window that time today.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "logs/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t raw;
  std::memcpy(&raw, data, 8);
  const std::int64_t now = static_cast<std::int64_t>(raw % 4000000000000000000ULL);
  std::string_view text(reinterpret_cast<const char*>(data) + 8, size - 8);

  auto t = quelt::logs::parse_time(text, now);
  if (t && *t >= 0) {
    auto back = quelt::logs::parse_time(quelt::logs::rfc3339(*t), now);
    if (!back || *back != *t - *t % 1000000) std::abort();
  } else if (!t && t.error().empty()) {
    std::abort();
  }

  auto c = quelt::logs::clock_or_duration(text, now);
  const bool clock = text.size() == 5 && text[2] == ':' && text[0] >= '0' && text[0] <= '9' && text[1] >= '0' &&
                     text[1] <= '9' && text[3] >= '0' && text[3] <= '9' && text[4] >= '0' && text[4] <= '9';
  constexpr std::int64_t kDay = 86400LL * 1000000000LL;
  if (c && clock && (*c > now || *c <= now - kDay)) std::abort();
  // The end of a window: the same clock time on today's date.
  auto today = quelt::logs::clock_or_duration(text, now, quelt::logs::ClockDay::Today);
  if (today.has_value() != c.has_value()) std::abort();
  if (today && clock && *today != *c && *today != *c + kDay) std::abort();
  if (today && clock && *today / kDay != now / kDay) std::abort();
  return 0;
}

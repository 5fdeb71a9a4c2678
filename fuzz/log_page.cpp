// One answer to a log page request: status, "link" header, "x-quelt-log-meta"
// header and body, as lines of the input. Never a crash; the NDJSON road and the
// JSON road read the same rows and the same cursor; a cursor put in a next link
// comes back out unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logs/ndjson.h"
#include "logs/page.h"
#include "url.h"

namespace {

std::string_view next_line(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  quelt::http::Response res;
  res.status = (data[0] & 0x80) ? 400 + (data[0] & 0x3F) : 200;
  std::string_view link = next_line(rest);
  std::string_view meta = next_line(rest);
  if (!link.empty()) res.headers.push_back({"Link", std::string(link)});
  if (!meta.empty()) res.headers.push_back({"X-Quelt-Log-Meta", std::string(meta)});
  res.body = std::string(rest);

  auto rows = quelt::logs::read_log_page(res, quelt::logs::Keep::Rows);
  auto lines = quelt::logs::read_log_page(res, quelt::logs::Keep::Ndjson);
  if (rows.has_value() != lines.has_value()) std::abort();
  if (rows) {
    if (rows->cursor != lines->cursor || rows->meta != lines->meta || rows->partial() != lines->partial()) std::abort();
    if (rows->size() != lines->size()) std::abort();
    if (lines->ndjson) {
      // Oldest first, one compact published row per line.
      std::string expected;
      for (auto it = rows->rows.rbegin(); it != rows->rows.rend(); ++it) {
        quelt::logs::append_json_row(expected, *it);
        expected += '\n';
      }
      if (expected != lines->ndjson->lines) std::abort();
    }
    for (const quelt::json& row : rows->rows) quelt::logs::row_instant(row);
  } else if (rows.error().message.empty()) {
    std::abort();
  }

  quelt::logs::cursor_from_link(link);
  // Any cursor, encoded into a next link among others, reads back as it was.
  const std::string cursor(link);
  const std::string header = "<https://h/v1/logs?limit=5&cursor=" + quelt::urlencode(cursor) + ">; rel=\"next\", " +
                             "<https://h/v1/logs?cursor=zzz>; rel=\"prev\"";
  auto back = quelt::logs::cursor_from_link(header);
  if (!cursor.empty() && back != cursor) std::abort();
  return 0;
}

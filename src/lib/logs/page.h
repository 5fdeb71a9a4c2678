// Pages of log rows from the control plane: one page, the follow loop and the
// context windows around query hits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "error.h"
#include "expected.h"
#include "json_util.h"
#include "logs/ndjson.h"
#include "logs/query.h"

namespace quelt::logs {

struct Page {
  std::vector<json> rows;             // as the server sent them, newest first
  std::optional<std::string> cursor;  // the next page, from the "link" header
  std::optional<json> meta;           // the "x-quelt-log-meta" header, parsed
  // Instead of `rows`, for a page read only to be printed as NDJSON.
  std::optional<NdjsonRows> ndjson;

  // More rows exist: a cursor, or a meta whose "partial" is true.
  bool partial() const;
  // The number of rows, however they are kept.
  std::size_t size() const { return ndjson ? ndjson->count : rows.size(); }
};

// How get_log_page keeps the rows: as JSON values, or as NDJSON lines only.
enum class Keep { Rows, Ndjson };

// A row's instant: "createdAt" when it is an integer that fits a signed 64-bit
// value, else 0.
std::int64_t row_instant(const json& row);
// True when the row has such an integer "createdAt".
bool has_instant(const json& row);

// The cursor of the next page from a "link" header: the percent-decoded
// `cursor` parameter of the rel="next" link's URI, else (no rel="next") of the
// first link URI that has one; nothing outside the <…> counts. For a header that
// is not a list of links, the text after "cursor=" up to "&". Nothing without a
// cursor.
std::optional<std::string> cursor_from_link(std::string_view link);

// Percent-decodes "%XX" once; anything else is kept as it is.
std::string percent_decode(std::string_view text);

// One answer to a log page request: the rows of a 2xx body (an array; anything
// else holds no rows), the cursor of its "link" header and its "x-quelt-log-meta"
// header, each ignored when it holds control or non-ASCII bytes; a refused request
// as the API's refusal with quota refusals (a 429 is budget_exhausted).
Expected<Page, CliError> read_log_page(const http::Response& res, Keep keep = Keep::Rows);

// GET `path` (a query_url) with the API's base and token, reading the headers
// that carry the cursor and the scan meta.
Expected<Page, CliError> get_log_page(const Api& api, std::string_view path, Keep keep = Keep::Rows);

// Prints one page with the filters it was asked with.
using PagePrinter = std::function<void(const Page&, const Filters&)>;

// The rows of a query that keep arriving after a first page. Each poll asks for
// the rows from the newest instant seen on (inclusively, so rows sharing that
// instant are not lost), follows the poll's cursors to the end and keeps only
// the rows not seen before.
class Tail {
 public:
  // After `first` (its rows count as seen); from `now` when none of its rows has
  // an instant.
  Tail(Scope scope, Filters filters, const Page& first, std::int64_t now);

  // One poll: the new rows, newest first as a page holds them (possibly none),
  // without cursor or meta; or the error of a failed request.
  Expected<Page, CliError> poll(const Api& api);
  // The filters the last poll asked with (its window start, no cursor).
  const Filters& asked() const { return asked_; }

 private:
  Scope scope_;
  Filters filters_;
  Filters asked_;
  // Ids already kept, with their instants: only those at or after `last_` can
  // come back, so the others are forgotten as `last_` moves on.
  std::map<std::string, std::int64_t> seen_;
  std::int64_t last_ = 0;
};

// Follows the tail after the first page was printed: every `pause` (2 s), one
// poll of a Tail, whose new rows are printed oldest first. Returns only with the
// error of a failed poll.
CliError follow(const Api& api, const Scope& scope, Filters filters, const Page& first, std::int64_t now,
                const PagePrinter& print, const std::function<void()>& pause);

// At most this many hits get a context window.
constexpr std::size_t kMaxContextHits = 20;

// The rows within ±window of each hit's instant, on the hit's own resource (or,
// on the platform scope, its node), merged without duplicates, newest first.
Expected<Page, CliError> fetch_context(const Api& api, const Scope& scope, const Page& hits, std::int64_t window,
                                       std::int64_t limit);

}  // namespace quelt::logs

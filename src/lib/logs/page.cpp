/*
 * Reads pages of log rows from the API and builds on them. read_log_page turns a response into a
 * Page: its rows (or NDJSON lines), the next cursor parsed from the "link" header, and the parsed
 * scan meta header; get_log_page fetches the response first. Tail keeps the newest instant it has
 * seen and the ids already returned, so each poll asks from that instant on and drops repeats;
 * follow loops pause, poll and print. fetch_context requests a time window around each hit and
 * merges the answers without duplicate ids.
 */
#include "logs/page.h"

#include <algorithm>
#include <map>
#include <set>

#include "http.h"
#include "text.h"

namespace quelt::logs {
namespace {

// A header value with anything but visible ASCII or tab counts as absent.
std::optional<std::string> clean_header(const http::Response& res, std::string_view name) {
  // A single byte below 32 (except tab), or of 127 and above, makes the whole header count as
  // missing.
  auto value = res.header(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return value;
}

// The blank characters allowed around list and parameter separators.
bool ows(char c) { return c == ' ' || c == '\t'; }

// Compares letters A–Z case-insensitively; any other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The `cursor` query parameter of a URI reference, decoded.
std::optional<std::string> cursor_param(std::string_view uri) {
  // Only the part after the first '?' and before any '#' is searched, and the first pair named
  // exactly "cursor" wins; "/v1/logs?limit=5&cursor=a%2Fb" gives "a/b".
  auto q = uri.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = uri.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The match is at the start of the pair, so "xcursor=1" is not a cursor.
    if (pair.substr(0, 7) == "cursor=") return percent_decode(pair.substr(7));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

struct Link {
  // A view into the header text, so it is only valid while that text lives.
  std::string_view uri;
  bool next = false;
};

// Parses `<uri>; param=value; rel="next", <uri>; …`; nothing when the header is
// not such a list.
std::optional<std::vector<Link>> parse_links(std::string_view s) {
  std::vector<Link> links;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && ows(s[i])) ++i;
  };
  while (true) {
    while (i < s.size() && (ows(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    if (s[i] != '<') return std::nullopt;
    // The URI is everything up to the first '>' after '<'.
    auto close = s.find('>', i);
    if (close == std::string_view::npos) return std::nullopt;
    Link link{s.substr(i + 1, close - i - 1)};
    i = close + 1;
    while (true) {
      skip();
      // The link's parameters end at a comma or at the end of the text.
      if (i >= s.size() || s[i] == ',') break;
      if (s[i] != ';') return std::nullopt;
      ++i;
      skip();
      std::size_t name_start = i;
      while (i < s.size() && s[i] != '=' && s[i] != ';' && s[i] != ',' && !ows(s[i])) ++i;
      std::string_view name = s.substr(name_start, i - name_start);
      skip();
      std::string value;
      if (i < s.size() && s[i] == '=') {
        ++i;
        skip();
        // In a quoted value, a backslash keeps the next character literally. An unterminated quote
        // makes the whole header not a list.
        if (i < s.size() && s[i] == '"') {
          ++i;
          while (i < s.size() && s[i] != '"') {
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            value += s[i++];
          }
          if (i >= s.size()) return std::nullopt;
          ++i;
        } else {
          while (i < s.size() && s[i] != ';' && s[i] != ',' && !ows(s[i])) value += s[i++];
        }
      }
      if (iequals(name, "rel")) {
        // rel holds one or more relation types separated by blanks.
        std::size_t a = 0;
        while (a < value.size()) {
          auto b = value.find(' ', a);
          if (b == std::string::npos) b = value.size();
          // Both names are compared case-insensitively, so rel="prev NEXT" marks the link as next;
          // a run of spaces only gives empty tokens that never match.
          if (iequals(std::string_view(value).substr(a, b - a), "next")) link.next = true;
          a = b + 1;
        }
      }
    }
    links.push_back(link);
  }
  return links;
}

// The cursor by the plain text rule: after the first "cursor=", up to the next
// "cursor=", without trailing quotes and ">", cut at the first "&".
std::string plain_cursor(std::string_view link) {
  // The caller has already found "cursor=", so `at` is a real position. For `foo cursor=abc&x=1>`
  // this gives "abc"; trailing quotes and '>' are stripped before the cut at '&'.
  auto at = link.find("cursor=");
  std::string_view rest = link.substr(at + 7);
  rest = rest.substr(0, rest.find("cursor="));
  while (!rest.empty() && (rest.back() == '"' || rest.back() == '>')) rest.remove_suffix(1);
  rest = rest.substr(0, rest.find('&'));
  return percent_decode(rest);
}

// Only string ids count; rows without one are never treated as seen.
std::optional<std::string> text_id(const json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("id");
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool Page::partial() const {
  if (cursor) return true;
  if (meta && meta->is_object()) {
    auto it = meta->find("partial");
    // Any meta that is not an object, or whose "partial" is not the boolean true, means the page
    // is complete.
    return it != meta->end() && it->is_boolean() && it->get<bool>();
  }
  return false;
}

bool has_instant(const json& row) {
  if (!row.is_object()) return false;
  auto it = row.find("createdAt");
  if (it == row.end()) return false;
  // An unsigned value above INT64_MAX, a float, or any other type has no instant.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return it->is_number_integer();
}

std::int64_t row_instant(const json& row) { return has_instant(row) ? row["createdAt"].get<std::int64_t>() : 0; }

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a '%' followed by two hex digits decodes, and only once: "%252F" gives "%2F", and "%zz"
    // is kept as it is.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> cursor_from_link(std::string_view link) {
  if (auto links = parse_links(link)) {
    for (const Link& l : *links)
      if (l.next) return cursor_param(l.uri);
    // No next link: the first link URI that carries a cursor. A parameter outside
    // the brackets is never one.
    for (const Link& l : *links)
      if (auto cursor = cursor_param(l.uri)) return cursor;
    // A parsed, non-empty list without a cursor gives nothing. Only a header that is not a list,
    // or is blank, falls through to the plain text rule.
    if (!links->empty()) return std::nullopt;
  }
  if (link.find("cursor=") == std::string_view::npos) return std::nullopt;
  return plain_cursor(link);
}

Expected<Page, CliError> get_log_page(const Api& api, std::string_view path, Keep keep) {
  Expected<http::Response, CliError> res = api.fetch(path);
  if (!res) return fail(std::move(res).error());
  return read_log_page(*res, keep);
}

Expected<Page, CliError> read_log_page(const http::Response& res, Keep keep) {
  // Both headers are read before the status check, though only a 2xx answer uses them.
  const std::optional<std::string> link = clean_header(res, "link");
  const std::optional<std::string> meta = clean_header(res, "x-quelt-log-meta");
  if (res.status < 200 || res.status > 299) return fail(refusal(res, Refusals::quota));

  Page page;
  // When the NDJSON read fails (the body is not JSON), the code falls through to json::parse
  // below, which produces the error message.
  if (keep == Keep::Ndjson && !is_blank(res.body)) page.ndjson = ndjson_rows(res.body);
  if (!page.ndjson && !is_blank(res.body)) {
    json rows;
    try {
      rows = json::parse(res.body);
    } catch (const json::exception& e) {
      return fail(make_error(Code::Failure, "bad response: " + parse_error_text(e)));
    }
    // A JSON body that is not an array leaves the page with no rows; the array is moved out, not
    // copied.
    if (rows.is_array()) page.rows = std::move(rows.get_ref<json::array_t&>());
  }
  if (link) page.cursor = cursor_from_link(*link);
  if (meta) {
    // Parsed without exceptions: a meta header that is not JSON is dropped, not an error.
    json m = json::parse(*meta, nullptr, false);
    if (!m.is_discarded()) page.meta = std::move(m);
  }
  return page;
}

Tail::Tail(Scope scope, Filters filters, const Page& first, std::int64_t now)
    : scope_(std::move(scope)), filters_(std::move(filters)) {
  std::optional<std::int64_t> newest;
  for (const json& row : first.rows) {
    if (auto id = text_id(row)) seen_[*id] = row_instant(row);
    if (has_instant(row)) newest = std::max(newest.value_or(INT64_MIN), row_instant(row));
  }
  last_ = newest.value_or(now);
  filters_.until.reset();
  filters_.cursor.reset();
  asked_ = filters_;
}

Expected<Page, CliError> Tail::poll(const Api& api) {
  // The window starts at last_ inclusively, so rows at exactly last_ come back and are filtered
  // through seen_.
  filters_.since = last_;
  filters_.cursor.reset();
  asked_ = filters_;
  std::vector<json> rows;
  // A burst larger than one page arrives over several: take them all first.
  for (;;) {
    // Follows cursors until there is none, or until the server returns the cursor just asked with,
    // which would otherwise repeat forever.
    auto page = get_log_page(api, query_url(scope_, filters_));
    if (!page) {
      // The cursor is cleared so the next poll starts again from its first page.
      filters_.cursor.reset();
      return fail(page.error());
    }
    for (json& row : page->rows) rows.push_back(std::move(row));
    if (!page->cursor || page->cursor == filters_.cursor) break;
    filters_.cursor = page->cursor;
  }
  filters_.cursor.reset();

  Page fresh;
  for (json& row : rows) {
    if (auto id = text_id(row)) {
      // Rows without a string id are always kept.
      if (!seen_.emplace(*id, row_instant(row)).second) continue;
    }
    fresh.rows.push_back(std::move(row));
  }
  // An empty poll leaves last_ and seen_ as they were.
  if (fresh.rows.empty()) return fresh;
  for (const json& row : fresh.rows)
    if (has_instant(row)) last_ = std::max(last_, row_instant(row));
  // Newest first across the pages: the pages came newest first, each newest first.
  std::stable_sort(fresh.rows.begin(), fresh.rows.end(),
                   [](const json& a, const json& b) { return row_instant(a) > row_instant(b); });
  // Forgets ids older than last_ and keeps those at last_, since the next poll (since = last_)
  // returns them again; with last_ = 100, an id at 90 goes and one at 100 stays.
  for (auto it = seen_.begin(); it != seen_.end();) it = it->second < last_ ? seen_.erase(it) : std::next(it);
  return fresh;
}

CliError follow(const Api& api, const Scope& scope, Filters filters, const Page& first, std::int64_t now,
                const PagePrinter& print, const std::function<void()>& pause) {
  // The loop only ends when a poll fails.
  Tail tail(scope, std::move(filters), first, now);
  for (;;) {
    pause();
    auto fresh = tail.poll(api);
    if (!fresh) return fresh.error();
    // Polls with no new rows print nothing.
    if (!fresh->rows.empty()) print(*fresh, tail.asked());
  }
}

Expected<Page, CliError> fetch_context(const Api& api, const Scope& scope, const Page& hits, std::int64_t window,
                                       std::int64_t limit) {
  // Starts partial when the hits page itself was partial.
  bool partial = hits.partial();
  std::set<std::string> seen;
  std::vector<json> merged;
  std::optional<json> merged_meta;

  for (std::size_t index = 0; index < hits.rows.size(); ++index) {
    const json& hit = hits.rows[index];
    // Hits without a resourceId or an instant are skipped, yet the cap below counts the hit's
    // position in the page, so skipped hits still use up places.
    if (!hit.is_object() || !has_string(hit, "/resourceId") || !has_instant(hit)) continue;
    if (index >= kMaxContextHits) {
      partial = true;
      break;
    }
    const std::int64_t t = row_instant(hit);
    Scope around;
    Filters f;
    // On the platform scope, the window is narrowed to the hit's node when it has one. Otherwise
    // it is the hit's resource inside the scope's project, with an empty project for a scope type
    // that has none.
    if (std::holds_alternative<scope::Platform>(scope)) {
      around = scope::Platform{};
      if (has_string(hit, "/nodeId")) f.node = read_string(hit, "/nodeId");
    } else {
      const std::string project = std::visit(
          [](const auto& s) -> std::string {
            if constexpr (requires { s.project; }) return s.project;
            else return {};
          },
          scope);
      around = scope::Resource{project, read_string(hit, "/resourceId")};
    }
    std::int64_t lo, hi;
    // Both bounds saturate at the int64 limits instead of wrapping; with t = INT64_MAX - 5 and
    // window 10, hi becomes INT64_MAX.
    if (__builtin_sub_overflow(t, window, &lo)) lo = INT64_MIN;
    if (__builtin_add_overflow(t, window, &hi)) hi = INT64_MAX;
    f.since = lo;
    f.until = hi;
    f.limit = limit;
    auto page = get_log_page(api, query_url(around, f));
    if (!page) return fail(page.error());
    // Any neighbourhood cut short makes the whole answer partial.
    if (page->partial()) partial = true;
    // The first meta any window returns is kept for the answer.
    if (!merged_meta && page->meta) merged_meta = page->meta;
    for (json& row : page->rows) {
      if (auto id = text_id(row)) {
        // Windows that overlap return the same rows; a row whose id was already merged is dropped.
        if (!seen.insert(*id).second) continue;
      }
      merged.push_back(std::move(row));
    }
  }
  // Newest first overall; rows with equal instants keep their order of arrival.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const json& a, const json& b) { return row_instant(a) > row_instant(b); });

  Page out;
  out.rows = std::move(merged);
  // Without any meta, the answer gets {"partial": …}. An object meta has its "partial"
  // overwritten. A meta of another type is kept unchanged, without the flag.
  if (!merged_meta) {
    out.meta = json{{"partial", partial}};
  } else if (merged_meta->is_object()) {
    out.meta = std::move(*merged_meta);
    (*out.meta)["partial"] = partial;
  } else {
    out.meta = std::move(*merged_meta);
  }
  return out;
}

}  // namespace quelt::logs

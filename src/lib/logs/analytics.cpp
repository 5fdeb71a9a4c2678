/*
 * Shapes the analytics exchange of the logs commands: sql_body builds the request from a scope,
 * filters and a statement, and three renderers turn the answer object into terminal text. The
 * renderers read the answer defensively, treating a missing or mistyped member as absent rather
 * than failing, and pass texts taken from the answer through escape_controls before printing.
 * render_stats draws a sparkline, a row count and facet summaries; render_table lays out columns
 * with capped widths; analytic_cost_line summarises the scan.
 */
#include "logs/analytics.h"

#include <algorithm>
#include <vector>

#include "logs/render.h"
#include "text.h"

namespace quelt::logs {
namespace {

bool is_unsigned(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The instant is taken as Unix nanoseconds; a missing or non-integer value, or one above
// INT64_MAX, prints as an empty text.
std::string instant_text(const json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_number_integer()) return "";
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return "";
  return rfc3339(it->get<std::int64_t>());
}

// The first `n` characters of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only bytes that are not 10xxxxxx continuation bytes start a character, so the cut never
    // splits a sequence: "héllo" with n = 2 gives "hé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

constexpr std::size_t kMaxColumnWidth = 60;
constexpr std::size_t kFacetValues = 6;

}  // namespace

json sql_body(const Scope& scope, const Filters& filters, const std::string& statement) {
  json body = json::object();
  body["sql"] = statement;
  std::visit(
      [&body](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, scope::App>) {
          body["scopeId"] = s.project;
          body["app"] = s.app;
        } else if constexpr (std::is_same_v<T, scope::Project>) {
          body["scopeId"] = s.project;
        } else if constexpr (std::is_same_v<T, scope::Resource>) {
          body["scopeId"] = s.project;
          body["resource"] = s.id;
        } else {
          // Any scope alternative other than App, Project and Resource is sent as the platform
          // scope, with no scopeId.
          body["scope"] = "platform";
        }
      },
      scope);
  if (filters.since) body["since"] = *filters.since;
  if (filters.until) body["until"] = *filters.until;
  return body;
}

std::string render_stats(const json& answer) {
  std::string out;
  if (answer.is_object()) {
    auto buckets = answer.find("buckets");
    if (buckets != answer.end() && buckets->is_array()) {
      auto total_of = [](const json& b) -> std::optional<std::uint64_t> {
        if (!b.is_object()) return std::nullopt;
        auto t = b.find("total");
        if (t == b.end() || !is_unsigned(*t)) return std::nullopt;
        return t->get<std::uint64_t>();
      };
      std::uint64_t peak = 0;
      for (const json& b : *buckets)
        if (auto t = total_of(b)) peak = std::max(peak, *t);
      // No buckets, or only zero or unreadable totals, give no sparkline and no time line, only
      // the row count.
      if (peak > 0) {
        static const char* kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
        std::string spark;
        for (const json& b : *buckets) {
          auto t = total_of(b);
          // A blank keeps empty buckets apart from small ones, which round to index 0 and still
          // draw the lowest block.
          if (!t || *t == 0) {
            spark += ' ';
            continue;
          }
          // round(t / peak × 7), half away from zero, in exact integers.
          const unsigned __int128 index = (static_cast<unsigned __int128>(*t) * 14 + peak) / (2 * static_cast<unsigned __int128>(peak));
          spark += kBlocks[std::min<unsigned>(7, static_cast<unsigned>(index))];
        }
        out += spark + "\n" + instant_text(answer, "since") + "  →  " + instant_text(answer, "until") + "   (peak " +
               std::to_string(peak) + "/bucket)\n";
      }
    }
  }
  std::uint64_t total = 0;
  if (answer.is_object())
    if (auto t = answer.find("total"); t != answer.end() && is_unsigned(*t)) total = t->get<std::uint64_t>();
  out += std::to_string(total) + " rows\n";

  if (!answer.is_object()) return out;
  auto facets = answer.find("facets");
  if (facets == answer.end() || !facets->is_object()) return out;
  for (const auto& [name, values] : facets->items()) {
    if (!values.is_object()) continue;
    std::vector<std::pair<std::string, std::uint64_t>> pairs;
    for (const auto& [value, count] : values.items())
      pairs.emplace_back(value, is_unsigned(count) ? count.get<std::uint64_t>() : 0);
    // Counts that are not non-negative integers sort as 0; the stable sort keeps ties in the
    // object's key order, and only the six largest are shown.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (pairs.size() > kFacetValues) pairs.resize(kFacetValues);
    std::string joined;
    for (const auto& [value, count] : pairs) {
      if (!joined.empty()) joined += " · ";
      joined += escape_controls(value) + " " + std::to_string(count);
    }
    out += "  " + pad_right(escape_controls(name), 10) + " " + joined + "\n";
  }
  return out;
}

std::string render_table(const json& answer) {
  std::vector<std::string> columns;
  std::vector<const json*> rows;
  if (answer.is_object()) {
    if (auto c = answer.find("columns"); c != answer.end() && c->is_array())
      for (const json& name : *c)
        if (name.is_string()) columns.push_back(name.get<std::string>());
    if (auto r = answer.find("rows"); r != answer.end() && r->is_array())
      for (const json& row : *r) rows.push_back(&row);
  }

  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const json* row : rows) {
    std::vector<std::string> line;
    for (const std::string& column : columns) {
      // The dash stands for a row that is not an object, a missing column or a null; strings print
      // raw, other values as compact JSON.
      std::string cell = "—";
      if (row->is_object()) {
        if (auto it = row->find(column); it != row->end()) {
          if (it->is_string()) cell = it->get<std::string>();
          else if (!it->is_null()) cell = dump_compact(*it);
        }
      }
      line.push_back(escape_controls(cell));
    }
    cells.push_back(std::move(line));
  }
  std::vector<std::string> header;
  for (const std::string& column : columns) header.push_back(escape_controls(column));

  std::vector<std::size_t> width(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // Widths are measured on the escaped text, in characters, and capped at 60; a longer cell is
    // cut by first_chars and then padded, with no ellipsis.
    width[c] = char_count(header[c]);
    for (const auto& line : cells) width[c] = std::max(width[c], char_count(line[c]));
    width[c] = std::min(width[c], kMaxColumnWidth);
  }
  auto fitted_line = [&](const std::vector<std::string>& values) {
    std::string line;
    for (std::size_t c = 0; c < values.size(); ++c) {
      if (c) line += "  ";
      line += pad_right(first_chars(values[c], width[c]), width[c]);
    }
    return line + "\n";
  };
  std::string out = fitted_line(header);
  std::string rule;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c) rule += "  ";
    for (std::size_t i = 0; i < width[c]; ++i) rule += "─";
  }
  out += rule + "\n";
  for (const auto& line : cells) out += fitted_line(line);
  return out;
}

std::optional<std::string> analytic_cost_line(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto meta_it = answer.find("meta");
  if (meta_it == answer.end()) return std::nullopt;
  // A meta that is not an object still yields a line, read from an empty object; only a missing
  // meta gives nothing.
  const json meta = meta_it->is_object() ? *meta_it : json::object();
  std::string line = "scanned " + std::to_string(unsigned_member(meta, "segmentsFetched")) + "/" +
                     std::to_string(unsigned_member(meta, "segmentsListed")) + " segments (" +
                     format_bytes(unsigned_member(meta, "bytesScanned")) + ")";
  auto partial = meta.find("partial");
  if (partial != meta.end() && partial->is_boolean() && partial->get<bool>())
    line += " · ⚠ the scan budget bit — this answer covers only part of the window";
  return line;
}

}  // namespace quelt::logs

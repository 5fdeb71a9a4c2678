/*
 * Turns one page of log rows into the bytes printed for it. In text mode, text_line builds one
 * line per row from the row's time, its upper-cased and padded level and a source label, and
 * escapes every server text before it reaches a terminal. In JSON mode, rows go out as NDJSON and
 * a summary object goes to stderr. Both modes walk page.rows from back to front, printing them in
 * the reverse of their stored order. render_page only builds the two strings and emit writes them.
 */
#include "logs/render.h"

#include <clocale>
#include <cstdio>
#include <cwctype>
#include <locale.h>

#include "logs/ndjson.h"
#include "output.h"

namespace quelt::logs {
namespace {

// Decodes one UTF-8 sequence at `s[i]` (the text is valid UTF-8: it came from a
// JSON parser); returns its length.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  // The length comes from the lead byte alone: one byte below 0x80, two below 0xE0, three below
  // 0xF0, else four. A sequence that would run past the end is taken as a single byte, so the
  // caller always advances and never reads beyond the view.
  std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = lead;
    return 1;
  }
  // 0x7F >> len keeps the lead's payload bits: the mask is 0x1F for len 2, 0x0F for 3 and 0x07 for
  // 4, and each continuation byte then adds six bits. For é (C3 A9) this gives 0x03, then (0x03 <<
  // 6) | 0x29 = 0xE9.
  cp = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return len;
}

// Inverse of decode, writing the UTF-8 form for the code point's range; for example 0xC9 (É)
// becomes C3 89.
void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Created on the first call and shared by every later call. A zero locale_t means newlocale
// failed, and to_upper then leaves non-ASCII characters as they are.
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Returns a pointer into the row, not a copy. It is null for a non-object row, a missing key or a
// non-string value, so callers treat all three alike.
const std::string* text_member(const json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Accepts JSON integers only: an unsigned value above INT64_MAX and any float give nullopt rather
// than a wrapped or truncated number.
std::optional<std::int64_t> int_member(const json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// The first of process, component and resourceId that is a string names the row. A process with an
// integer instance reads "web/2", and a row with none of them gets "-".
std::string source_label(const json& row) {
  if (const std::string* process = text_member(row, "process")) {
    if (auto instance = int_member(row, "instance")) return *process + "/" + std::to_string(*instance);
    return *process;
  }
  if (const std::string* component = text_member(row, "component")) return *component;
  if (const std::string* resource = text_member(row, "resourceId")) return *resource;
  return "-";
}

std::string time_of_day(std::int64_t t) {
  std::int64_t secs = t / kNanosPerSecond;
  // Floor division: for t = -1 ns the quotient is 0 and the remainder -1, so secs becomes -1. The
  // next lines then make the second of the day 86399, printed as 23:59:59.
  if (t % kNanosPerSecond < 0) --secs;
  std::int64_t tod = secs % 86400;
  if (tod < 0) tod += 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(tod / 3600), static_cast<int>(tod / 60 % 60),
                static_cast<int>(tod % 60));
  return buf;
}

// The summary's scope as JSON. A Resource falls to the final else branch, and an App or a Resource
// carries only its app or id, not its project.
json scope_json(const Scope& scope) {
  return std::visit(
      [](const auto& s) -> json {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, scope::App>) return {{"kind", "app"}, {"app", s.app}};
        else if constexpr (std::is_same_v<T, scope::Project>) return {{"kind", "project"}, {"project", s.project}};
        else if constexpr (std::is_same_v<T, scope::Platform>) return {{"kind", "platform"}};
        else return {{"kind", "resource"}, {"id", s.id}};
      },
      scope);
}

// One property of the row schema: its key, its JSON type name and its description text.
struct SchemaKey {
  const char* name;
  const char* type;
  const char* description;
};
// In the order json_row fills them.
constexpr SchemaKey kSchemaKeys[] = {
    {"id", "string", "Opaque row id; stable, used with ts as the pagination cursor."},
    {"ts", "integer", "Effective event time, nanos since epoch: ts_origin when known, else ts_observed."},
    {"ts_origin", "integer", "Producer time, when the pipeline actually learned it. Null = unknown (not zero)."},
    {"ts_observed", "integer", "Pipeline receipt time, nanos since epoch."},
    {"time", "string", "RFC-3339 rendering of ts, for convenience."},
    {"level", "string", "error | warn | info | debug | event."},
    {"severity", "integer", "OTel SeverityNumber (error=17, warn=13, info=9, debug=5)."},
    {"source", "string", "container | kernel | console | app (OTLP) | null for platform rows."},
    {"stream", "string", "stdout | stderr for a container line."},
    {"process", "string", "The app process this line came from (app scope only)."},
    {"instance", "integer", "The replica ordinal (app scope only)."},
    {"resource", "string", "The platform resource id (pod-… / ctr-… / vm-…)."},
    {"component", "string", "The platform component (operator scope)."},
    {"node", "string", "The node the record was shipped from."},
    {"message", "string", "The raw log body, verbatim and never rewritten."},
    {"attributes", "object", "Fields extracted from a structured body, beside (never instead of) message."},
    {"trace_id", "string", "OTel trace id, when the record carried one."},
    {"span_id", "string", "OTel span id, when the record carried one."}};

// Every property's type is paired with "null", so a row may carry any listed key as null; only the
// required list in row_schema demands that a key be present.
json property(const char* type, const char* description) {
  return {{"type", json::array({type, "null"})}, {"description", description}};
}

}  // namespace

// An empty NO_COLOR counts as unset. The flag, or a non-empty variable, turns colour off even on a
// terminal.
bool use_colour(bool no_color_flag, const char* no_color_env, bool stdout_is_terminal) {
  if (no_color_flag || (no_color_env && *no_color_env)) return false;
  return stdout_is_terminal;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "Über" (5 bytes) counts
  // as 4.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Pads by characters rather than bytes so non-ASCII labels line up. Text already at or past the
// width is returned whole, never cut.
std::string pad_right(std::string text, std::size_t width) {
  const std::size_t n = char_count(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080–U+009F) include the single-byte CSI of some terminals.
      const unsigned char c1 = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[c1 >> 4];
      out += kHex[c1 & 0xF];
    } else {
      // Bytes of 0x80 and above that are not a C1 pair pass through, so printable UTF-8 survives
      // byte for byte.
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // ASCII is upper-cased directly, without the locale, so plain text needs no decoding.
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      ++i;
      continue;
    }
    char32_t cp;
    i += decode(text, i, cp);
    // ß is mapped by hand because towupper_l maps one code point to one, and its upper case is two
    // letters.
    if (cp == U'ß') {
      out += "SS";
      continue;
    }
    locale_t loc = utf8_locale();
    if (loc != static_cast<locale_t>(0)) cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    encode(out, cp);
  }
  return out;
}

// The thresholds are 1024 and 1048576 bytes; for example 1536 prints "1.5 KB" and 3145728 prints
// "3.0 MB".
std::string format_bytes(std::uint64_t bytes) {
  char buf[48];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  }
  return buf;
}

std::uint64_t unsigned_member(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A negative integer, a float, a string or a missing key all give 0, the same as a reported
  // zero.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::string text_line(const json& row, bool colour, bool utc) {
  const std::int64_t t = row_instant(row);
  std::string line = utc ? rfc3339(t) : time_of_day(t);
  line += ' ';
  const std::string* level = text_member(row, "level");
  if (colour) {
    // SGR codes mark the level: 33 (yellow) for warn, 31 (red) for error and 36 (cyan) for event.
    // Other levels stay uncoloured.
    if (level && *level == "warn") line += "\x1b[33m";
    else if (level && *level == "error") line += "\x1b[31m";
    else if (level && *level == "event") line += "\x1b[36m";
  }
  // Upper-casing runs before escaping so the lowercase hex of an escape such as \x1b is not turned
  // into \X1B. Padding runs last so the width counts the escaped characters actually printed. A
  // row without a string level shows as INFO.
  line += pad_right(escape_controls(to_upper(level ? *level : "info")), 6);
  // The reset follows the padded level, so the source and the message are never coloured.
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += pad_right(escape_controls(source_label(row)), 14);
  line += ' ';
  // A row without a string message still prints its time, level and source.
  if (const std::string* message = text_member(row, "message")) line += escape_controls(*message);
  return line;
}

json row_schema() {
  json properties = json::object();
  // Properties are added in kSchemaKeys order; the four required keys are the only ones a consumer
  // can count on being present.
  for (const SchemaKey& k : kSchemaKeys) properties[k.name] = property(k.type, k.description);
  return {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
          {"title", "quelt log row"},
          {"description", "One NDJSON row on stdout. Additive-only: fields are added, never removed or retyped."},
          {"type", "object"},
          {"properties", std::move(properties)},
          {"required", json::array({"id", "ts", "level", "message"})}};
}

Rendered render_page(const Page& page, const Scope& scope, const Filters& filters, bool json_mode, bool colour,
                     bool utc) {
  Rendered r;
  if (json_mode) {
    // Rows already held as NDJSON lines are passed on as they are; only without them is each row
    // written again by RowWriter.
    if (page.ndjson) {
      r.out = page.ndjson->lines;
    } else {
      // 400 bytes per row is only a capacity estimate; the string still grows past it.
      r.out.reserve(page.rows.size() * 400);
      RowWriter writer(r.out);
      for (auto it = page.rows.rbegin(); it != page.rows.rend(); ++it) {
        writer.write(*it);
        r.out += '\n';
      }
    }
    // The summary goes to stderr so stdout holds nothing but rows; since and until appear as RFC
    // 3339 text or as null.
    json summary = json::object();
    summary["scope"] = scope_json(scope);
    summary["since"] = filters.since ? json(rfc3339(*filters.since)) : json(nullptr);
    summary["until"] = filters.until ? json(rfc3339(*filters.until)) : json(nullptr);
    summary["rows"] = page.size();
    summary["partial"] = page.partial();
    summary["cursor"] = page.cursor ? json(*page.cursor) : json(nullptr);
    summary["meta"] = page.meta ? *page.meta : json(nullptr);
    r.err = dump_compact(summary) + '\n';
    return r;
  }

  r.out.reserve(page.rows.size() * 120);
  // Walks the rows in reverse, like the JSON path above, so both modes print rows in the same
  // order.
  for (auto it = page.rows.rbegin(); it != page.rows.rend(); ++it) {
    r.out += text_line(*it, colour, utc);
    r.out += '\n';
  }
  if (page.meta && page.meta->is_object()) {
    const std::uint64_t listed = unsigned_member(*page.meta, "segmentsListed");
    const std::uint64_t fetched = unsigned_member(*page.meta, "segmentsFetched");
    // The footer appears only when the server reported a scan. With segmentsListed 40,
    // segmentsFetched 12, bytesScanned 1536 and 3 rows, it reads "3 rows · scanned 12/40 segments
    // (1.5 KB)".
    if (listed != 0 || fetched != 0) {
      r.err += std::to_string(page.rows.size()) + " rows · scanned " + std::to_string(fetched) + "/" +
               std::to_string(listed) + " segments (" + format_bytes(unsigned_member(*page.meta, "bytesScanned")) +
               ")";
      if (page.partial()) r.err += " · ⚠ truncated — pass --cursor to continue";
      r.err += '\n';
    }
  }
  // The footer promises --cursor; without the cursor itself a person could not use it.
  if (page.cursor) r.err += "cursor: " + escape_controls(*page.cursor) + '\n';
  return r;
}

void emit(const Page& page, const Scope& scope, const Filters& filters, bool json_mode, bool colour, bool utc) {
  // Builds everything first, then writes each stream once. An empty string is not written at all,
  // so a page with no rows and no footer prints nothing.
  Rendered r = render_page(page, scope, filters, json_mode, colour, utc);
  if (!r.out.empty()) write_stdout(r.out);
  if (!r.err.empty()) write_stderr(r.err);
}

}  // namespace quelt::logs

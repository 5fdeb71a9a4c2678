/*
 * Implements the SQL function attr(attributes, key) over JSON text by scanning rather than
 * parsing. attr_value walks the top-level members of an object with Scanner, which only skips
 * strings and values and tracks bracket depth. It decodes each key only to compare it. The
 * matching value's raw text goes to convert, which turns it into an AttrValue. attr_sql then hands
 * that to SQLite as an integer, real, text or NULL. Escapes are decoded through the JSON library
 * only when a backslash was seen.
 */
#include "logs/attr.h"

#include <charconv>
#include <cstdlib>

#include <sqlite3.h>

#include "json_util.h"

namespace devplane {
namespace {

struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Skips a string starting at s[i] == '"'; false when it does not end.
  bool string(bool* escaped = nullptr) {
    // Leaves i just past the closing quote. A backslash skips itself and the next character, so an
    // escaped quote does not end the string. The escaped flag tells the caller that the text needs
    // full decoding.
    ++i;
    while (i < s.size()) {
      if (s[i] == '\\') {
        if (escaped) *escaped = true;
        i += 2;
        continue;
      }
      if (s[i] == '"') {
        ++i;
        return true;
      }
      ++i;
    }
    return false;
  }
  // Skips one value of any kind; false on malformed input.
  bool value() {
    if (i >= s.size()) return false;
    if (s[i] == '"') return string();
    // Both bracket kinds share one depth counter, and strings inside are skipped whole, so a brace
    // inside a string value does not end the object.
    if (s[i] == '{' || s[i] == '[') {
      int depth = 0;
      while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) {
            ++i;
            return true;
          }
        }
        ++i;
      }
      return false;
    }
    // A scalar (number, true, false, null) runs up to the next delimiter or whitespace. It fails
    // when empty, for example a member with no value before its comma.
    const std::size_t start = i;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
           s[i] != '\r')
      ++i;
    return i > start;
  }
};

// Without escapes, the text between the quotes is taken as is. With them, the JSON parser decodes
// it, and nothing is returned when that fails.
std::optional<std::string> decode_string(std::string_view quoted, bool escaped) {
  if (!escaped) return std::string(quoted.substr(1, quoted.size() - 2));
  quelt::json v = quelt::json::parse(quoted, nullptr, false);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// v is never empty here, because the scanner only yields non-empty values. The first character
// picks the kind: true becomes 1, false 0, null NULL, and objects and arrays keep their raw text.
// A number without '.', 'e' or 'E' is tried as a 64-bit integer first. One that overflows, like
// 99999999999999999999, falls back to strtod and becomes a real. Anything strtod does not consume
// entirely is NULL.
AttrValue convert(std::string_view v, bool escaped) {
  switch (v.front()) {
    case '"': {
      auto text = decode_string(v, escaped);
      return text ? AttrValue(std::move(*text)) : AttrValue();
    }
    case 't': return v == "true" ? AttrValue(std::int64_t{1}) : AttrValue();
    case 'f': return v == "false" ? AttrValue(std::int64_t{0}) : AttrValue();
    case 'n': return AttrValue();
    case '{':
    case '[': return std::string(v);
    default: break;
  }
  if (v.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size()) return n;
  }
  std::string copy(v);
  char* end = nullptr;
  const double d = std::strtod(copy.c_str(), &end);
  if (end && *end == '\0') return d;
  return AttrValue();
}

void attr_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // A non-text attributes value or a NULL key yields NULL without scanning.
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* obj = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // The lengths come from sqlite3_value_bytes, so the views cover the whole value rather than
  // stopping at a NUL byte.
  const std::string_view object(obj, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  const auto* key = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  const std::string_view k(key, static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
  AttrValue v = attr_value(object, k);
  // SQLITE_TRANSIENT makes SQLite copy the text, since v is destroyed when this function returns.
  if (auto* n = std::get_if<std::int64_t>(&v)) sqlite3_result_int64(ctx, *n);
  else if (auto* d = std::get_if<double>(&v)) sqlite3_result_double(ctx, *d);
  else if (auto* t = std::get_if<std::string>(&v))
    sqlite3_result_text(ctx, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
  else sqlite3_result_null(ctx);
}

}  // namespace

// Members are visited in order, and the first whose decoded key equals key wins, so a duplicate
// key yields its first value. Malformed text before the match, a missing comma, or reaching the
// closing brace yields NULL. Text after the match is never examined.
AttrValue attr_value(std::string_view object, std::string_view key) {
  Scanner sc{object};
  sc.ws();
  if (sc.i >= object.size() || object[sc.i] != '{') return {};
  ++sc.i;
  for (;;) {
    sc.ws();
    if (sc.i >= object.size() || object[sc.i] != '"') return {};
    const std::size_t key_start = sc.i;
    bool key_escaped = false;
    if (!sc.string(&key_escaped)) return {};
    const std::string_view raw_key = object.substr(key_start, sc.i - key_start);
    sc.ws();
    if (sc.i >= object.size() || object[sc.i] != ':') return {};
    ++sc.i;
    sc.ws();
    const std::size_t value_start = sc.i;
    bool value_escaped = false;
    // String values are skipped here rather than by value(), so that value_escaped records whether
    // convert must decode them.
    if (sc.i < object.size() && object[sc.i] == '"') {
      if (!sc.string(&value_escaped)) return {};
    } else if (!sc.value()) {
      return {};
    }
    const std::string_view value = object.substr(value_start, sc.i - value_start);
    auto name = decode_string(raw_key, key_escaped);
    if (name && *name == key) return convert(value, value_escaped);
    sc.ws();
    if (sc.i >= object.size() || object[sc.i] != ',') return {};
    ++sc.i;
  }
}

// Registered with one fixed argument count of two. The deterministic flag lets SQLite treat
// repeated calls with the same arguments as giving the same result.
bool register_attr_function(sqlite3* db) {
  return sqlite3_create_function_v2(db, "attr", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    attr_sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace devplane

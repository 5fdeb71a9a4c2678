/*
 * Wraps nlohmann::json for the program: two dump forms that replace invalid UTF-8 instead of
 * throwing, a JSON Pointer lookup, and a strict parser. read_string, read_int and has_string all
 * go through find, so a malformed pointer and a missing path both end in their fallback.
 * parse_strict reports its errors through parse_error_text.
 */
#include "json_util.h"

#include <limits>
#include <set>
#include <vector>

namespace quelt {

std::string dump_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump_pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

const json* find(const json& doc, std::string_view pointer) {
  const json* node = &doc;
  if (pointer.empty()) return node;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  while (true) {
    std::size_t end = pointer.find('/', pos);
    std::string token(pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    // Unescape ~1 and ~0 as JSON Pointer requires.
    std::string key;
    for (std::size_t i = 0; i < token.size(); ++i) {
      // Decoding runs left to right and consumes two characters per escape, so "~01" becomes "~1",
      // not "/"; a lone "~" or "~2" is kept as written.
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        key += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        key += token[i];
      }
    }
    if (node->is_object()) {
      auto it = node->find(key);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      // At most eighteen digits keep index * 10 + digit from overflowing a 64-bit size_t; "-",
      // signs and other non-digits are refused, and "01" is refused below while "0" is allowed.
      if (key.empty() || key.size() > 18) return nullptr;
      std::size_t index = 0;
      for (char c : key) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (key.size() > 1 && key[0] == '0') return nullptr;
      if (index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
    // Only the last token returns; a trailing "/" yields one more, empty token, which an object
    // looks up as the key "".
    if (end == std::string_view::npos) return node;
    pos = end + 1;
  }
}

std::string read_string(const json& doc, std::string_view pointer, std::string_view fallback) {
  const json* node = find(doc, pointer);
  if (node && node->is_string()) return node->get<std::string>();
  return std::string(fallback);
}

std::int64_t read_int(const json& doc, std::string_view pointer, std::int64_t fallback) {
  const json* node = find(doc, pointer);
  if (!node) return fallback;
  // Signed storage is read directly; unsigned storage, which nlohmann uses for non-negative
  // literals, must be at most INT64_MAX, so 2^63 reads as the fallback.
  if (node->is_number_integer() && !node->is_number_unsigned()) return node->get<std::int64_t>();
  if (node->is_number_unsigned()) {
    auto u = node->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return fallback;
}

bool has_string(const json& doc, std::string_view pointer) {
  const json* node = find(doc, pointer);
  return node && node->is_string();
}

bool parse_strict(std::string_view text, json& out, std::string& error) {
  // One set of keys per open object; a key seen twice in the same object is refused.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  std::string duplicate_key;
  json::parser_callback_t cb = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        // Only the first repeated key is recorded; the callback always returns true, so the parse
        // still completes and out is assigned before the duplicate is reported.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = true;
          duplicate_key = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    out = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    error = parse_error_text(e);  // never an excerpt of the input, which may hold a secret
    return false;
  }
  if (duplicate) {
    error = "duplicate key '" + duplicate_key + "'";
    return false;
  }
  return true;
}

std::string parse_error_text(const json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  std::size_t excerpt = text.find("; last read: ");
  if (excerpt != std::string::npos) text.erase(excerpt);
  return text;
}

}  // namespace quelt

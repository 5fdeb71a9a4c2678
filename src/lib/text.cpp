#include "text.h"

#include <cstdint>

namespace quelt {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is
// ill-formed; `*maximal` gets the length of the maximal ill-formed prefix then
// (at least 1), so that one U+FFFD stands for it.
std::size_t utf8_sequence(std::string_view s, std::size_t* maximal = nullptr, char32_t* cp = nullptr) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (lead < 0x80) {
    if (cp) *cp = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    if (maximal) *maximal = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // Only the second byte has a narrowed range; the later ones are plain continuations.
    unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (i >= s.size() || b(i) < min || b(i) > max) {
      if (maximal) *maximal = i;
      return 0;
    }
    value = (value << 6) | (b(i) & 0x3F);
  }
  if (cp) *cp = value;
  return need + 1;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view text) {
  // Leading: walk forward code point by code point.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence(text.substr(start), nullptr, &cp);
    if (n == 0 || !is_space(cp)) break;
    start += n;
  }
  text.remove_prefix(start);
  // Trailing: find the start of the last code point by skipping continuation bytes.
  while (!text.empty()) {
    std::size_t begin = text.size() - 1;
    while (begin > 0 && text.size() - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    char32_t cp = 0;
    std::size_t n = utf8_sequence(text.substr(begin), nullptr, &cp);
    if (n != text.size() - begin || !is_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::size_t utf8_valid_prefix(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t n = utf8_sequence(bytes.substr(at));
    if (n == 0) break;
    at += n;
  }
  return at;
}

bool is_valid_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(bytes, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(bad);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace quelt

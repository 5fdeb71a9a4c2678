// Small text rules shared by the manifest, the context and the handlers:
// what counts as blank, and UTF-8 validity.
#pragma once

#include <string>
#include <string_view>

namespace quelt {

// `text` without the Unicode white space at either end (ASCII blanks, NEL,
// no-break space, the U+2000 spaces, line/paragraph separators, ideographic space).
std::string_view trim(std::string_view text);

// True when nothing but white space is left after trimming: the program's rule for
// "this text input is missing".
bool is_blank(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length in bytes of the longest well-formed UTF-8 prefix of `bytes`, which is
// bytes.size() exactly when is_valid_utf8(bytes).
std::size_t utf8_valid_prefix(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace quelt

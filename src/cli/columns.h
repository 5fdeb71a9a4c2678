// Fixed-width columns of the human tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt {

// `text` followed by spaces up to `width` columns, counting one column per
// character (UTF-8 continuation bytes add none); longer text is kept whole.
inline std::string pad_right(std::string_view text, std::size_t width) {
  std::size_t columns = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++columns;
  std::string out(text);
  if (columns < width) out.append(width - columns, ' ');
  return out;
}

}  // namespace quelt

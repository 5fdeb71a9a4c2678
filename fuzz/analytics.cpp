// `logs stats` and `logs sql` answers as the server may send them: any JSON. Never
// a crash; a table has one line per row plus its header and rule, all of one width
// in characters, and every text printed is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_util.h"
#include "logs/analytics.h"
#include "logs/render.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quelt::json answer = quelt::json::parse(text, nullptr, false);
  if (answer.is_discarded()) return 0;

  const std::string stats = quelt::logs::render_stats(answer);
  if (!quelt::is_valid_utf8(stats)) std::abort();
  if (auto cost = quelt::logs::analytic_cost_line(answer); cost && !quelt::is_valid_utf8(*cost)) std::abort();

  const std::string table = quelt::logs::render_table(answer);
  if (!quelt::is_valid_utf8(table) || table.empty() || table.back() != '\n') std::abort();
  std::size_t lines = 0, width = 0;
  for (std::size_t start = 0; start < table.size();) {
    std::size_t end = table.find('\n', start);
    std::size_t w = quelt::logs::char_count(std::string_view(table).substr(start, end - start));
    if (lines++ == 0) width = w;
    else if (w != width) std::abort();
    start = end + 1;
  }
  std::size_t rows = 0;
  if (answer.is_object() && answer.contains("rows") && answer["rows"].is_array()) rows = answer["rows"].size();
  if (lines != rows + 2) std::abort();
  return 0;
}

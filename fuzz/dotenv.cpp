// A .env text for `secrets import`. Never a crash; every key read is a variable
// name; an error names the line, never its text; the pairs written back by
// render_env_lines read back the same, and so does any value that fits a line (the
// input's bytes taken as one value).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (quelt::fits_env_line(text)) {
    const std::map<std::string, std::string> whole = {{"V", text}};
    auto value_back = quelt::parse_env_lines(quelt::render_env_lines(whole));
    if (!value_back || value_back->size() != 1 || (*value_back)[0].second != text) std::abort();
  }

  auto pairs = quelt::parse_env_lines(text);
  if (!pairs) {
    if (pairs.error().message.rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  std::map<std::string, std::string> last;  // later lines win, as import takes them
  for (const auto& [key, value] : *pairs) {
    if (!quelt::is_env_name(key)) std::abort();
    last[key] = value;
  }
  auto again = quelt::parse_env_lines(quelt::render_env_lines(last));
  if (!again) std::abort();
  std::map<std::string, std::string> reread(again->begin(), again->end());
  if (reread != last || again->size() != last.size()) std::abort();
  return 0;
}

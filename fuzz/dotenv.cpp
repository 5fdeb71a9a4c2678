// A .env text for `secrets import`. Never a crash; every key read is a variable
// name; an error names the line, never its text; the pairs written back as
// KEY="VALUE" lines read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto pairs = quelt::parse_env_lines(text);
  if (!pairs) {
    if (pairs.error().message.rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  std::string written;
  for (const auto& [key, value] : *pairs) {
    if (!quelt::is_env_name(key) || value.find('\n') != std::string::npos) std::abort();
    written += key + "=\"" + value + "\"\n";
  }
  auto again = quelt::parse_env_lines(written);
  if (!again || *again != *pairs) std::abort();
  return 0;
}

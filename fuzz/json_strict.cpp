// The strict JSON reader behind the credentials file, the saved context and the
// answers of servers: never a crash, and an error never quotes the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quelt::json doc;
  std::string error;
  if (quelt::parse_strict(text, doc, error)) {
    // What was read is written out and read back the same.
    quelt::json again;
    if (!quelt::parse_strict(quelt::dump_compact(doc), again, error) || again != doc) std::abort();
    quelt::read_string(doc, "/metadata/id");
    quelt::read_int(doc, "/spec/replicas");
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}

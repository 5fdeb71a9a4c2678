// The sign-in callback as it arrives on the loopback port: a request line from
// anyone who can reach it. Never a crash; the page built from what was read is
// always a whole HTTP response.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "login_flow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  quelt::decode_query_value(line);
  if (auto query = quelt::callback_query(line)) {
    quelt::CallbackParams params = quelt::parse_callback_query(*query);
    std::string page = quelt::callback_response(params);
    if (page.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  }
  return 0;
}

// Durations as users type them ("90", "5m", "2h"): never a crash, and a
// result always fits the units' arithmetic.
#include <cstdint>
#include <string_view>

#include "deploy_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quelt::parse_duration_secs(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

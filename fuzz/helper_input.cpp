// The credential helper's input (a server address from docker or podman, up to
// 64 KiB) and the record it answers with: never a crash, and the record is one
// line of JSON whose ServerURL is the trimmed input (invalid UTF-8 replaced).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "docker_config.h"
#include "json_util.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string line = quelt::helper_record(input, size % 2, "s3cr3t");
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  quelt::json record;
  std::string error;
  if (!quelt::parse_strict(line, record, error)) std::abort();
  if (record.value("ServerURL", "?") != quelt::to_valid_utf8(quelt::trim(input))) std::abort();
  if (record.value("Secret", "") != "s3cr3t") std::abort();
  return 0;
}

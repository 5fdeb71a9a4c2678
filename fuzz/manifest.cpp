// app.toml as a user may write it: parsing never crashes, and a manifest that
// loads renders to a document that loads again to the same rendering.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = quelt::parse_app_toml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  std::string text = quelt::render_app_toml(*manifest);
  auto again = quelt::parse_app_toml(text);
  if (!again || quelt::render_app_toml(*again) != text) std::abort();
  return 0;
}

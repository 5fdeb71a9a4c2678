// Unpacks a static site's layer (a tar stream compressed with zstd) into a
// directory. The layer comes from a client, so nothing in it may reach outside the
// target: absolute names and ".." components are refused, and so are links,
// devices, FIFOs and sockets; only regular files and directories are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"

namespace devplane {

struct UnpackLimits {
  std::uint64_t max_total_bytes = 8ull << 30;  // uncompressed payload
  std::size_t max_entries = 1000000;
};

// Extracts the layer in the file `layer_path` into `dir` (created, must not exist
// yet), reading it in blocks. Returns the number of files written, or the reason
// the layer was refused.
quelt::Expected<std::size_t, std::string> unpack_site_file(const std::string& layer_path, const std::string& dir,
                                                           const UnpackLimits& limits = {});

// The same for a layer held in memory.
quelt::Expected<std::size_t, std::string> unpack_site(const std::string& layer, const std::string& dir,
                                                      const UnpackLimits& limits = {});

// Splits an archive or request path into its components, dropping empty ones and
// "."; nothing when a component is ".." or the text holds a NUL byte.
std::optional<std::vector<std::string>> safe_components(std::string_view path);

}  // namespace devplane

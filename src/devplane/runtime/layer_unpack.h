// Applies an image's layers, in order, to a root file system.
//
// A layer is a tar stream, uncompressed or compressed with gzip or zstd. Its
// entries add or replace files; whiteouts remove what lower layers put there: an
// entry ".wh.NAME" removes NAME from its directory, and ".wh..wh..opq" empties its
// directory of everything lower layers left (entries of the same layer stay).
//
// Images come from users, so an entry is refused (and the whole image with it) when
// it could reach outside the root or plant something the sandbox must not see:
//   - a path that is absolute, holds "..", or is empty;
//   - a hard link whose target is such a path;
//   - a symbolic link whose relative target climbs above the root ("../../etc");
//   - a character or block device.
// An absolute symbolic link ("/etc/alternatives/awk") names a file inside the image,
// as it will inside the sandbox; it is kept, and never followed on the host: every
// lookup stays inside the root (root_fs.h). Set-user-ID and set-group-ID bits are
// dropped and file owners are not restored: the files belong to devplane's user.
#pragma once

#include <cstdint>
#include <string>

#include "expected.h"

namespace devplane::runtime {

struct LayerLimits {
  std::uint64_t max_bytes = 8ull << 30;  // file content of one layer, uncompressed
  std::size_t max_entries = 1000000;
};

struct LayerStats {
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
};

// Applies the layer in the file `layer_path` to the root open as `root_fd`. The
// error names the entry that was refused or could not be written.
quelt::Expected<LayerStats, std::string> apply_layer(const std::string& layer_path, int root_fd,
                                                     const LayerLimits& limits = {});

}  // namespace devplane::runtime

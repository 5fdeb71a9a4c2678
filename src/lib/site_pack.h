// Packing a static site's build directory into one reproducible layer blob: a GNU tar
// stream compressed as a single zstd frame, named by its SHA-256 digest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "expected.h"

namespace quelt {

// One packed site, ready to upload.
struct PackedSite {
  std::string blob;          // the zstd-compressed tar stream
  std::string digest;        // sha256_digest(blob)
  std::uint64_t size = 0;    // blob.size()
  unsigned files = 0;        // file entries in the archive
  std::uint64_t bytes = 0;   // sum of the packed files' sizes, headers excluded
};

// "sha256:" and the 64 lowercase hexadecimal digits of the bytes' SHA-256 hash.
std::string sha256_digest(std::string_view bytes);

// Packs every file under `dir` (symbolic links followed) with one compression worker
// per hardware thread. Fails with a one-sentence message naming the path at fault.
Expected<PackedSite, std::string> pack_dir(const std::string& dir);

// The same with an explicit number of compression workers (at least 1). The blob does
// not depend on the number.
Expected<PackedSite, std::string> pack_dir(const std::string& dir, unsigned workers);

// The pieces of the layer format, exposed so that tests can check them byte by byte.
namespace tar {

constexpr std::size_t kBlock = 512;

// Ascending order of paths compared component by component ("a/b" before "a-b").
bool path_less(std::string_view a, std::string_view b);

// A relative path as stored: invalid UTF-8 replaced by U+FFFD, "\" turned into "/".
std::string entry_name(std::string_view relative);

// The 512-byte header of a regular file of `size` bytes. A name over 100 bytes is cut
// back to a UTF-8 boundary; the full name travels in long_name_entry() before it.
std::string file_header(std::string_view name, std::uint64_t size);

// The "././@LongLink" header and its padded data carrying `name` in full.
std::string long_name_entry(std::string_view name);

struct TarStats {
  unsigned files = 0;
  std::uint64_t bytes = 0;
};

// Receives consecutive pieces of the tar stream; returns a failure message or nothing.
using Sink = std::function<std::optional<std::string>(std::string_view)>;

// Walks `dir` and writes the whole tar stream, end blocks included, into `sink`.
// `expected_size`, when given, receives an upper estimate of the stream's length once the
// walk is done, before the first byte is written.
Expected<TarStats, std::string> write_tar(const std::string& dir, const Sink& sink,
                                          const std::function<void(std::uint64_t)>& expected_size = {});

}  // namespace tar
}  // namespace quelt

// Packing a static site's build directory into one reproducible layer blob: a GNU tar
// stream compressed as a single zstd frame, named by its SHA-256 digest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "expected.h"
#include "sha256.h"  // sha256_digest names the blob

namespace quelt {

// The layer blob: held in memory while it is small, otherwise in a temporary file that
// has no name (it goes away with the last copy of the blob, or with the process).
// Copies share the same bytes.
class SiteBlob {
 public:
  SiteBlob() = default;
  explicit SiteBlob(std::string bytes);  // held in memory

  std::uint64_t size() const { return size_; }
  bool in_file() const { return file_ != nullptr; }

  // Copies up to `n` bytes from `offset` on into `buffer`: returns how many (0 at the
  // end), or -1 with errno set.
  std::int64_t read_at(std::uint64_t offset, char* buffer, std::size_t n) const;

  // The whole blob in one string; for small blobs and for tests.
  Expected<std::string, std::string> contents() const;

 private:
  friend class BlobWriter;
  struct File {
    int fd;
    ~File();
  };
  std::string memory_;
  std::shared_ptr<const File> file_;
  std::uint64_t size_ = 0;
};

// One packed site, ready to upload.
struct PackedSite {
  SiteBlob blob;             // the zstd-compressed tar stream
  std::string digest;        // sha256_digest of the blob
  std::uint64_t size = 0;    // blob.size()
  unsigned files = 0;        // file entries in the archive
  std::uint64_t bytes = 0;   // sum of the packed files' sizes, headers excluded
};

// How far packing has gone: files finished, and bytes of file content read.
struct PackProgress {
  unsigned files = 0;
  std::uint64_t bytes = 0;
};

struct PackOptions {
  // Largest blob kept in memory; a larger one goes to a temporary file in $TMPDIR.
  static constexpr std::uint64_t kDefaultMemoryLimit = 64 << 20;
  // Compression workers. Each holds about 50 MiB, so the default (one per hardware
  // thread) stops at kMaxDefaultWorkers; the blob is the same for any number.
  static constexpr unsigned kMaxDefaultWorkers = 2;

  unsigned workers = 0;  // 0: the default
  std::uint64_t memory_limit = kDefaultMemoryLimit;
  // Called as file content is read (often; throttle any drawing).
  std::function<void(const PackProgress&)> progress;
};

// Packs every file under `dir` (symbolic links followed). Fails with a one-sentence
// message naming the path at fault; a failure leaves no file behind.
Expected<PackedSite, std::string> pack_dir(const std::string& dir, const PackOptions& options = {});

// The same with an explicit number of compression workers (at least 1).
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
// walk is done, before the first byte is written. `progress`, when given, is called
// after every piece of file content.
Expected<TarStats, std::string> write_tar(const std::string& dir, const Sink& sink,
                                          const std::function<void(std::uint64_t)>& expected_size = {},
                                          const std::function<void(const PackProgress&)>& progress = {});

}  // namespace tar
}  // namespace quelt

/*
 * Unpacks a tar+zstd site layer, read from a file or from memory, into a new directory. Only
 * directories and regular files are written. Absolute, empty and ".." paths, links, other entry
 * types, too many entries and too many bytes are refused with a message. safe_components, the path
 * splitter used here, is also what the site server uses to check request paths.
 */
#include "sites/site_unpack.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

namespace devplane {
namespace {

// Deleter so the unique_ptr frees the libarchive reader on every return.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Creates each missing directory of `parts[0..n)` under `root`. No link can exist
// under `root` (links are never written), so walking by name stays inside it.
bool make_parents(const std::string& root, const std::vector<std::string>& parts, std::size_t n, std::string& error) {
  // Each component is created, and an existing one is accepted only when lstat shows a directory.
  // So a path running through a file written by an earlier entry fails, with the path in the error
  // relative to the root.
  std::string path = root;
  for (std::size_t i = 0; i < n; ++i) {
    path += "/" + parts[i];
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "mkdir " + path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      error = "entry path " + path.substr(root.size() + 1) + " runs through a file";
      return false;
    }
  }
  return true;
}

}  // namespace

// Splits on '/', drops empty and "." components, and refuses the whole path on a ".." or NUL
// component. For example, "a/./b//c" gives [a, b, c], "a/../b" gives nullopt and "" gives an empty
// list.
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.find('\0') != std::string_view::npos || part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

namespace {

// Opens the layer with `open` (a file or memory) and writes its entries under `dir`.
template <class Open>
quelt::Expected<std::size_t, std::string> extract(const std::string& dir, const UnpackLimits& limits, Open open) {
  // The target must not exist yet: mkdir without an EEXIST exception makes each unpack start from
  // a fresh directory.
  if (::mkdir(dir.c_str(), 0755) != 0) return quelt::fail("mkdir " + dir + ": " + std::strerror(errno));
  std::unique_ptr<archive, ArchiveFree> ar(archive_read_new());
  if (!ar) return quelt::fail(std::string("libarchive: out of memory"));
  // Only the zstd filter and the tar format are enabled, so other formats fail at open.
  archive_read_support_filter_zstd(ar.get());
  archive_read_support_format_tar(ar.get());
  if (open(ar.get()) != ARCHIVE_OK)
    return quelt::fail(std::string("layer is not a tar+zstd stream: ") + archive_error_string(ar.get()));

  std::size_t files = 0;
  std::size_t entries = 0;
  std::uint64_t total = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(ar.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return quelt::fail(std::string("reading layer: ") + archive_error_string(ar.get()));
    // Every header counts, directories included.
    if (++entries > limits.max_entries) return quelt::fail("layer has more than " + std::to_string(limits.max_entries) + " entries");
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    if (name.empty() || name.front() == '/') return quelt::fail("refusing entry with an absolute or empty path: " + name);
    auto parts = safe_components(name);
    if (!parts) return quelt::fail("refusing entry that leaves the site directory: " + name);
    // Refusing links means no link ever exists under `dir`, which is what make_parents relies on
    // when it walks by name.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry))
      return quelt::fail("refusing link entry: " + name);
    const auto type = archive_entry_filetype(entry);
    std::string error;
    // A directory entry creates all of its components: "assets/img/" makes assets and then
    // assets/img.
    if (type == AE_IFDIR) {
      if (!make_parents(dir, *parts, parts->size(), error)) return quelt::fail(error);
      continue;
    }
    if (type != AE_IFREG) return quelt::fail("refusing entry that is not a regular file: " + name);
    // An entry such as "./" has no components left and so no file name.
    if (parts->empty()) return quelt::fail("refusing entry without a file name: " + name);
    if (!make_parents(dir, *parts, parts->size() - 1, error)) return quelt::fail(error);
    std::string path = dir;
    for (const auto& p : *parts) path += "/" + p;
    // O_TRUNC lets a later entry with the same path replace the earlier one. O_NOFOLLOW refuses a
    // link at the last component.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return quelt::fail("open " + name + ": " + std::strerror(errno));
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      // Blocks come with their offsets. pwrite places each one there, so gaps between blocks stay
      // unwritten.
      int r = archive_read_data_block(ar.get(), &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        ::close(fd);
        return quelt::fail("reading " + name + ": " + archive_error_string(ar.get()));
      }
      // The byte total runs across all files of the layer and is checked before each block is
      // written.
      total += size;
      if (total > limits.max_total_bytes) {
        ::close(fd);
        return quelt::fail("layer unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes");
      }
      if (::pwrite(fd, buf, size, offset) != static_cast<ssize_t>(size)) {
        int e = errno;
        ::close(fd);
        return quelt::fail("write " + name + ": " + std::strerror(e));
      }
    }
    // close is checked too, since a write error can surface only at close.
    if (::close(fd) != 0) return quelt::fail("write " + name + ": " + std::strerror(errno));
    ++files;
  }
  // The count is of regular files; directory entries are not included.
  return files;
}

}  // namespace

quelt::Expected<std::size_t, std::string> unpack_site_file(const std::string& layer_path, const std::string& dir,
                                                           const UnpackLimits& limits) {
  // The file is read in blocks of 1 MiB.
  return extract(dir, limits, [&](archive* ar) { return archive_read_open_filename(ar, layer_path.c_str(), 1 << 20); });
}

quelt::Expected<std::size_t, std::string> unpack_site(const std::string& layer, const std::string& dir,
                                                      const UnpackLimits& limits) {
  // The layer string is only read while extract runs, so it just has to live for the call.
  return extract(dir, limits, [&](archive* ar) { return archive_read_open_memory(ar, layer.data(), layer.size()); });
}

}  // namespace devplane

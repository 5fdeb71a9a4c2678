/*
 * Unpacks one tar layer into a root file system opened as a directory descriptor. apply_layer sets
 * up a libarchive reader for plain, gzip or zstd tar and hands it to a LayerWriter, which walks
 * the entries once, in stream order: each path is split and checked by entry_components, whiteouts
 * delete what lower layers left, and other entries are created through directory descriptors
 * opened inside the root. The writer remembers the paths this layer wrote, so its whiteouts spare
 * them, and it sets directory modes only at the end. Entry and byte counts are checked against
 * LayerLimits and returned as LayerStats.
 */
#include "runtime/layer_unpack.h"

#include <cerrno>
#include <dirent.h>
#include <optional>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "runtime/root_fs.h"

namespace devplane::runtime {
namespace {

// A base name starting with this is a whiteout; the rest of the name is the entry to remove from
// the same directory.
constexpr const char* kWhiteoutPrefix = ".wh.";
// This name also starts with kWhiteoutPrefix, so whiteout() tests for it before treating the rest
// as a name.
constexpr const char* kOpaqueMarker = ".wh..wh..opq";

// Lets the unique_ptr in apply_layer free the libarchive reader on every return path.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The components of an entry's path, "./" and empty components dropped; nothing when
// it is absolute, holds "..", or has a NUL byte.
std::optional<std::vector<std::string>> entry_components(const std::string& path) {
  // Example: "./usr//bin/" gives {"usr", "bin"}, "a/../b" gives nothing, and "./" gives an empty
  // list, which one_entry takes as the root itself.
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The <= reads the last component when there is no trailing slash; for "a/" the final pass reads
  // an empty part at start 2, then stops at start 3.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// The first n components joined without a leading slash, the key form of written_ and dir_modes_;
// n of 0 gives "".
std::string joined(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// True when a relative link target, read from the link's directory, stays inside the
// root; absolute targets are resolved inside the root by every reader.
bool relative_target_stays_inside(const std::vector<std::string>& link_parts, const std::string& target) {
  if (!target.empty() && target.front() == '/') return true;
  // depth counts levels below the root; the link's own name is not a directory, so it is not
  // counted. For a link at usr/bin/x depth starts at 2: "../../etc" goes 1, 0, 1 and passes, while
  // "../../../etc" meets its third ".." at depth 0 and fails.
  std::size_t depth = link_parts.size() - 1;  // the link's directory
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    std::string_view part(target.data() + start, end - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// apply_layer makes a fresh writer for each layer, since written_ and dir_modes_ describe one
// layer only.
class LayerWriter {
 public:
  LayerWriter(int root_fd, const LayerLimits& limits) : root_(root_fd), limits_(limits) {}

  // A warning from libarchive is accepted; any other status ends the layer with libarchive's
  // message. The count is raised before the entry is handled, so the entry after max_entries
  // fails.
  quelt::Expected<LayerStats, std::string> apply(archive* ar) {
    archive_entry* entry = nullptr;
    for (;;) {
      int rc = archive_read_next_header(ar, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return quelt::fail(std::string("reading the layer: ") + archive_error_string(ar));
      if (++stats_.entries > limits_.max_entries)
        return quelt::fail("the layer has more than " + std::to_string(limits_.max_entries) + " entries");
      // A null pathname becomes "", which entry_components refuses.
      const char* raw = archive_entry_pathname(entry);
      const std::string name = raw ? raw : "";
      auto done = one_entry(ar, entry, name);
      if (!done) return quelt::fail("entry " + name + ": " + done.error());
    }
    // Directory modes last, so that a read-only directory could still be filled.
    for (const auto& [path, mode] : dir_modes_) {
      // Each directory is reopened by path without creating anything; one that no longer opens is
      // skipped, and a failed fchmod is not reported.
      auto parts = entry_components(path);
      if (!parts) continue;
      auto dir = open_dir_in_root(root_, *parts, parts->size(), false);
      if (dir) ::fchmod(dir->get(), mode);
    }
    return stats_;
  }

 private:
  // The path is checked first, whiteouts are recognised by name before the type checks, and
  // parents are created before anything is written; apply prefixes any error with the entry's
  // name.
  quelt::Expected<bool, std::string> one_entry(archive* ar, archive_entry* entry, const std::string& name) {
    auto parts = entry_components(name);
    if (!parts) return quelt::fail(std::string("leaves the root file system (absolute path or \"..\")"));
    if (parts->empty()) return true;  // the root directory itself
    const std::string& base = parts->back();
    const auto type = archive_entry_filetype(entry);

    if (base.rfind(kWhiteoutPrefix, 0) == 0) return whiteout(*parts);
    if (type == AE_IFCHR || type == AE_IFBLK) return quelt::fail(std::string("is a device"));
    if (type == AE_IFSOCK) return quelt::fail(std::string("is a socket"));

    // Opens every directory above the entry, creating missing ones, so each later call works on a
    // name relative to that descriptor.
    auto parent = open_dir_in_root(root_, *parts, parts->size() - 1, true);
    if (!parent) return quelt::fail("cannot make its directory: " + parent.error());
    const int dir = parent->get();
    const std::string path = joined(*parts, parts->size());
    // Recorded before the type is handled, so a later opaque marker or ".wh.NAME" in this layer
    // leaves the path alone.
    written_.insert(path);

    // The target must already exist, from a lower layer or an earlier entry of this one, and must
    // not be a directory; its parent is opened without creating anything.
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = entry_components(hard);
      if (!target || target->empty()) return quelt::fail("is a hard link to " + std::string(hard) + ", outside the root file system");
      auto target_dir = open_dir_in_root(root_, *target, target->size() - 1, false);
      if (!target_dir) return quelt::fail("hard link target " + std::string(hard) + " is missing");
      struct stat st {};
      if (::fstatat(target_dir->get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
        return quelt::fail("hard link target " + std::string(hard) + " is missing or a directory");
      if (auto cleared = replace(dir, base, false); !cleared) return cleared;
      if (::linkat(target_dir->get(), target->back().c_str(), dir, base.c_str(), 0) != 0)
        return quelt::fail(std::string("link: ") + std::strerror(errno));
      return true;
    }
    // Keeps permission and sticky bits only: 04755 becomes 0755.
    const mode_t mode = archive_entry_perm(entry) & 01777;  // no set-ID bits
    switch (type) {
      case AE_IFDIR: {
        struct stat st {};
        // A directory merges with a directory already there; any other file in its place is
        // removed first, so EEXIST below means the merge case.
        if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
          if (auto cleared = replace(dir, base, false); !cleared) return cleared;
        }
        // Made 0755 so the layer can fill it; its own mode comes from dir_modes_ after the last
        // entry.
        if (::mkdirat(dir, base.c_str(), 0755) != 0 && errno != EEXIST)
          return quelt::fail(std::string("mkdir: ") + std::strerror(errno));
        dir_modes_.emplace_back(path, mode);
        return true;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        const std::string link = target ? target : "";
        if (link.empty()) return quelt::fail(std::string("is a symbolic link without a target"));
        if (!relative_target_stays_inside(*parts, link))
          return quelt::fail("is a link to " + link + ", outside the root file system");
        // A link, FIFO or regular file replaces anything at its name, a whole directory tree
        // included.
        if (auto cleared = replace(dir, base, true); !cleared) return cleared;
        if (::symlinkat(link.c_str(), dir, base.c_str()) != 0)
          return quelt::fail(std::string("symlink: ") + std::strerror(errno));
        return true;
      }
      case AE_IFIFO: {
        if (auto cleared = replace(dir, base, true); !cleared) return cleared;
        // The sticky bit is dropped for a FIFO.
        if (::mkfifoat(dir, base.c_str(), mode & 0777) != 0)
          return quelt::fail(std::string("mkfifo: ") + std::strerror(errno));
        return true;
      }
      case AE_IFREG:
        if (auto cleared = replace(dir, base, true); !cleared) return cleared;
        return write_file(ar, dir, base, mode);
      default:
        return quelt::fail(std::string("has an unknown file type"));
    }
  }

  // Makes room for a new entry `base` in `dir`: whatever a lower layer left there
  // goes (a directory only when `even_directory`: a directory entry merges instead).
  quelt::Expected<bool, std::string> replace(int dir, const std::string& base, bool even_directory) {
    struct stat st {};
    if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (S_ISDIR(st.st_mode) && !even_directory) return true;
    return remove_tree_at(dir, base);
  }

  quelt::Expected<bool, std::string> write_file(archive* ar, int dir, const std::string& base, mode_t mode) {
    // O_EXCL and O_NOFOLLOW make the open fail rather than write through something at the name;
    // the file starts as 0600 and gets its mode only after its content.
    Fd fd(::openat(dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return quelt::fail(std::string("create: ") + std::strerror(errno));
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t end = 0;
    for (;;) {
      // Blocks arrive with their offset in the file; gaps between them stay unwritten holes.
      int r = archive_read_data_block(ar, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return quelt::fail(std::string("read: ") + archive_error_string(ar));
      // The byte limit counts data across the whole layer, not per file, and is checked before the
      // block is written.
      stats_.bytes += size;
      if (stats_.bytes > limits_.max_bytes)
        return quelt::fail("the layer unpacks to more than " + std::to_string(limits_.max_bytes) + " bytes");
      const char* p = static_cast<const char*>(buf);
      std::size_t left = size;
      off_t at = offset;
      // pwrite may write less than asked, so pointer and offset advance until the block is done.
      while (left > 0) {
        ssize_t n = ::pwrite(fd.get(), p, left, at);
        if (n < 0) return quelt::fail(std::string("write: ") + std::strerror(errno));
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
      }
      end = offset + static_cast<la_int64_t>(size);
    }
    // A sparse file may end in a hole.
    struct stat st {};
    // Grows the file to where the last block ended when it is shorter; a failed fstat or ftruncate
    // leaves it as written.
    if (::fstat(fd.get(), &st) == 0 && st.st_size < end) (void)::ftruncate(fd.get(), end);
    if (::fchmod(fd.get(), mode) != 0) return quelt::fail(std::string("chmod: ") + std::strerror(errno));
    return true;
  }

  // Removes what a whiteout names from the directory above it; with no such directory the entry is
  // simply accepted.
  quelt::Expected<bool, std::string> whiteout(const std::vector<std::string>& parts) {
    const std::string& base = parts.back();
    auto dir = open_dir_in_root(root_, parts, parts.size() - 1, false);
    if (!dir) return true;  // nothing below to hide
    const std::string dir_path = joined(parts, parts.size() - 1);
    // Turns a name in this directory into the form kept in written_, e.g. "etc/" + "hosts"; at the
    // root it is empty.
    const std::string prefix = dir_path.empty() ? "" : dir_path + "/";
    if (base == kOpaqueMarker) {
      // fdopendir takes over this second descriptor (release) and closedir closes it, while dir
      // stays open for the removals.
      auto d = Fd(::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      std::vector<std::string> names;
      if (DIR* listing = ::fdopendir(d.release())) {
        while (dirent* ent = ::readdir(listing)) {
          std::string n = ent->d_name;
          if (n != "." && n != ".." && !written_.count(prefix + n)) names.push_back(std::move(n));
        }
        ::closedir(listing);
      }
      // Names are collected first and removed after closedir, so the directory is not changed
      // while readdir walks it.
      for (const std::string& n : names) {
        if (auto removed = remove_tree_at(dir->get(), n); !removed) return removed;
      }
      return true;
    }
    // For ".wh.hosts" this is "hosts"; "." and ".." are refused so a whiteout cannot remove its
    // own directory or its parent.
    const std::string hidden = base.substr(std::strlen(kWhiteoutPrefix));
    if (hidden.empty() || hidden == "." || hidden == "..") return quelt::fail(std::string("is a malformed whiteout"));
    if (written_.count(prefix + hidden)) return true;  // the same layer put it there
    return remove_tree_at(dir->get(), hidden);
  }

  // The caller's descriptor; never closed here.
  int root_;
  LayerLimits limits_;
  LayerStats stats_;
  std::unordered_set<std::string> written_;                 // paths this layer wrote
  std::vector<std::pair<std::string, mode_t>> dir_modes_;  // applied at the end
};

}  // namespace

quelt::Expected<LayerStats, std::string> apply_layer(const std::string& layer_path, int root_fd,
                                                     const LayerLimits& limits) {
  std::unique_ptr<archive, ArchiveFree> ar(archive_read_new());
  if (!ar) return quelt::fail(std::string("libarchive: out of memory"));
  // Only tar with gzip or zstd filters is enabled, matching the layer types read_manifest accepts.
  archive_read_support_filter_gzip(ar.get());
  archive_read_support_filter_zstd(ar.get());
  archive_read_support_format_tar(ar.get());
  // Reads in 64 KiB blocks; a failure here is reported before any entry is written.
  if (archive_read_open_filename(ar.get(), layer_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return quelt::fail(std::string("the layer is not a tar stream (plain, gzip or zstd): ") + archive_error_string(ar.get()));
  LayerWriter writer(root_fd, limits);
  return writer.apply(ar.get());
}

}  // namespace devplane::runtime

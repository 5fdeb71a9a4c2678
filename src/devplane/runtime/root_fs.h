// File-system operations on an image's root file system that never leave it.
//
// A root file system unpacked from an image is full of symbolic links, and many of
// them are absolute ("/etc/alternatives/awk"): inside the sandbox they name files of
// the image, but followed on the host they would name the host's files. So every
// path inside a root is resolved relative to a descriptor of the root with the
// kernel's RESOLVE_IN_ROOT (a link's "/" and ".." stop at the root), final names are
// handled with the *at calls without following links, and trees are walked by
// descriptor, never by a path string.
#pragma once

#include <string>
#include <vector>

#include "expected.h"

namespace devplane::runtime {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a directory for use as a root (O_DIRECTORY, no link followed).
quelt::Expected<Fd, std::string> open_root(const std::string& path);

// Opens the directory named by parts[0..n) inside the root; with `create`, missing
// directories are made (mode 0755). The error text says which component failed.
quelt::Expected<Fd, std::string> open_dir_in_root(int root_fd, const std::vector<std::string>& parts, std::size_t n,
                                                  bool create);

// Removes `name` in `dir_fd`, a whole tree when it is a directory; links are removed,
// never followed. A missing name is not an error.
quelt::Expected<bool, std::string> remove_tree_at(int dir_fd, const std::string& name);

// Removes the directory at `path` and everything below it (missing: fine).
quelt::Expected<bool, std::string> remove_tree(const std::string& path);

// Copies the tree of `src` into the new directory `dst` (created; must not exist):
// directories, regular files (cloned where the file system can), symbolic links as
// links, FIFOs; modes are kept. Returns the number of bytes of file content copied.
quelt::Expected<std::uint64_t, std::string> copy_tree(const std::string& src, const std::string& dst);

// Reads the file at `path` inside the root (at most `max_bytes`); empty when it is
// missing or not a regular file.
std::string read_file_in_root(const std::string& root, const std::string& path, std::size_t max_bytes);

// Total size in bytes of the regular files below `path` (links not followed).
std::uint64_t tree_bytes(const std::string& path);

}  // namespace devplane::runtime

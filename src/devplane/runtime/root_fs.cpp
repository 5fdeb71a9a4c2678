/*
 * File operations on image root trees, done through directory descriptors. Paths are opened with
 * openat2 confined to a root, and missing directories are created one level at a time. Trees can
 * be removed, copied and sized. The recursive walks use list_dir and *at calls with O_NOFOLLOW or
 * AT_SYMLINK_NOFOLLOW, so symlinks inside a tree are copied or deleted as links rather than
 * followed. Copying and sizing stop at depth 256. Fd owns a descriptor and closes it on reset.
 */
#include "runtime/root_fs.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace devplane::runtime {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

int openat2_in_root(int root_fd, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // RESOLVE_IN_ROOT treats root_fd as "/" for absolute paths, "..", and symlinks. Magic links and
  // crossing into another mount are refused.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root_fd, path.empty() ? "." : path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -1;  // EAGAIN: a rename raced the lookup
  }
}

// Joins the first n parts with '/': {"a","b","c"} with n = 2 gives "a/b".
std::string join(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Every entry of a directory descriptor but "." and "..".
quelt::Expected<std::vector<std::string>, std::string> list_dir(int dir_fd) {
  // A fresh descriptor is opened because fdopendir takes ownership of it and closedir closes it,
  // which leaves the caller's dir_fd open.
  int copy = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return quelt::fail("open directory: " + errno_text(errno));
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int e = errno;
    ::close(copy);
    return quelt::fail("read directory: " + errno_text(e));
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

quelt::Expected<bool, std::string> copy_file(int src_dir, int dst_dir, const std::string& name, mode_t mode,
                                             std::uint64_t& bytes) {
  Fd in(::openat(src_dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return quelt::fail("open " + name + ": " + errno_text(errno));
  // O_EXCL makes an existing destination entry an error, and O_NOFOLLOW refuses a symlink name on
  // either side. The 0600 mode holds until the fchmod below.
  Fd out(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return quelt::fail("create " + name + ": " + errno_text(errno));
  struct stat st {};
  ::fstat(in.get(), &st);
  // FICLONE shares extents where the filesystem supports reflinks. When it fails, the bytes are
  // copied with copy_file_range, and with a 64 KiB read/write loop where that call is unsupported
  // for these files.
  if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
    off_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<std::size_t>(left), 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        char buf[65536];
        n = ::read(in.get(), buf, sizeof buf);
        if (n > 0 && ::write(out.get(), buf, static_cast<std::size_t>(n)) != n) n = -1;
      }
      if (n < 0) return quelt::fail("copy " + name + ": " + errno_text(errno));
      // A zero-byte result means the source ended before its stat size, so the copy stops with
      // what it has.
      if (n == 0) break;
      left -= n;
    }
  }
  // Permissions are set after writing, so a read-only source mode does not block filling the copy;
  // bits above 07777 are masked off.
  if (::fchmod(out.get(), mode & 07777) != 0) return quelt::fail("chmod " + name + ": " + errno_text(errno));
  bytes += static_cast<std::uint64_t>(st.st_size);
  return true;
}

quelt::Expected<bool, std::string> copy_dir(int src, int dst, std::uint64_t& bytes, int depth) {
  // Depth counts from the top of the copy; a tree nested deeper than 256 levels fails instead of
  // recursing further.
  if (depth > 256) return quelt::fail(std::string("directories nested too deeply"));
  auto names = list_dir(src);
  if (!names) return quelt::fail(names.error());
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return quelt::fail("stat " + name + ": " + errno_text(errno));
    if (S_ISDIR(st.st_mode)) {
      // Made 0700 so it can be filled; its real mode is applied only after its contents are
      // copied, so a read-only directory still gets its entries.
      if (::mkdirat(dst, name.c_str(), 0700) != 0) return quelt::fail("mkdir " + name + ": " + errno_text(errno));
      Fd s(::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      Fd d(::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!s.valid() || !d.valid()) return quelt::fail("open " + name + ": " + errno_text(errno));
      auto copied = copy_dir(s.get(), d.get(), bytes, depth + 1);
      if (!copied) return quelt::fail(name + "/" + copied.error());
      if (::fchmod(d.get(), st.st_mode & 07777) != 0) return quelt::fail("chmod " + name + ": " + errno_text(errno));
    } else if (S_ISREG(st.st_mode)) {
      auto copied = copy_file(src, dst, name, st.st_mode, bytes);
      if (!copied) return copied;
    } else if (S_ISLNK(st.st_mode)) {
      // The link length from lstat plus one byte; readlinkat adds no terminator, and the resize
      // trims the string to what it returned.
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      ssize_t n = ::readlinkat(src, name.c_str(), target.data(), target.size());
      if (n < 0) return quelt::fail("readlink " + name + ": " + errno_text(errno));
      target.resize(static_cast<std::size_t>(n));
      if (::symlinkat(target.c_str(), dst, name.c_str()) != 0)
        return quelt::fail("symlink " + name + ": " + errno_text(errno));
    } else if (S_ISFIFO(st.st_mode)) {
      if (::mkfifoat(dst, name.c_str(), st.st_mode & 0777) != 0)
        return quelt::fail("mkfifo " + name + ": " + errno_text(errno));
    }
    // Devices and sockets are never unpacked, so there is nothing else to copy.
  }
  return true;
}

std::uint64_t dir_bytes(int dir_fd, int depth) {
  // Past depth 256, or for an unreadable directory, the subtree counts as 0 bytes.
  if (depth > 256) return 0;
  auto names = list_dir(dir_fd);
  if (!names) return 0;
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) total += dir_bytes(sub.get(), depth + 1);
    }
  }
  return total;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

quelt::Expected<Fd, std::string> open_root(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return quelt::fail("open " + path + ": " + errno_text(errno));
  return fd;
}

quelt::Expected<Fd, std::string> open_dir_in_root(int root_fd, const std::vector<std::string>& parts, std::size_t n,
                                                  bool create) {
  Fd whole(openat2_in_root(root_fd, join(parts, n), O_RDONLY | O_DIRECTORY));
  // Without create, or when the lookup failed for a reason other than a missing component, the
  // single openat2 result is final.
  if (whole.valid() || !create || errno != ENOENT) {
    if (!whole.valid()) return quelt::fail(join(parts, n) + ": " + errno_text(errno));
    return whole;
  }
  // Make the missing directories one by one; each parent is resolved inside the root
  // again, so a link met on the way still cannot lead out of it.
  Fd dir(openat2_in_root(root_fd, "", O_RDONLY | O_DIRECTORY));
  if (!dir.valid()) return quelt::fail("open root: " + errno_text(errno));
  for (std::size_t i = 0; i < n; ++i) {
    Fd next(openat2_in_root(root_fd, join(parts, i + 1), O_RDONLY | O_DIRECTORY));
    if (!next.valid()) {
      if (errno != ENOENT) return quelt::fail(join(parts, i + 1) + ": " + errno_text(errno));
      if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0)
        return quelt::fail(join(parts, i + 1) + ": " + errno_text(errno == EEXIST ? ENOTDIR : errno));
      // The directory just made is opened relative to its parent descriptor with O_NOFOLLOW, so a
      // symlink put in its place is not followed.
      next.reset(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return quelt::fail(join(parts, i + 1) + ": " + errno_text(errno));
    }
    dir = std::move(next);
  }
  return dir;
}

quelt::Expected<bool, std::string> remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    return quelt::fail("stat " + name + ": " + errno_text(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return quelt::fail("open " + name + ": " + errno_text(errno));
    ::fchmod(sub.get(), 0700);  // a read-only directory of the image must still be emptied
    auto names = list_dir(sub.get());
    if (!names) return quelt::fail(names.error());
    for (const std::string& child : *names) {
      auto removed = remove_tree_at(sub.get(), child);
      if (!removed) return removed;
    }
    // Children are removed depth first, then the directory itself; ENOENT is tolerated if it
    // vanished meanwhile.
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return quelt::fail("rmdir " + name + ": " + errno_text(errno));
    return true;
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
    return quelt::fail("unlink " + name + ": " + errno_text(errno));
  return true;
}

quelt::Expected<bool, std::string> remove_tree(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return quelt::fail("refusing to remove " + path);
  // Only the parent is opened by path; the entry itself goes through remove_tree_at, which does
  // not follow a symlink at that name.
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return true;
    return quelt::fail("open " + parent + ": " + errno_text(errno));
  }
  auto removed = remove_tree_at(dir.get(), name);
  if (!removed) return quelt::fail(path + ": " + removed.error());
  return true;
}

quelt::Expected<std::uint64_t, std::string> copy_tree(const std::string& src, const std::string& dst) {
  auto s = open_root(src);
  if (!s) return quelt::fail(s.error());
  struct stat st {};
  ::fstat(s->get(), &st);
  // Fails if dst already exists. It is created 0700 and given the source's mode only after the
  // copy.
  if (::mkdir(dst.c_str(), 0700) != 0) return quelt::fail("mkdir " + dst + ": " + errno_text(errno));
  auto d = open_root(dst);
  if (!d) return quelt::fail(d.error());
  std::uint64_t bytes = 0;
  auto copied = copy_dir(s->get(), d->get(), bytes, 0);
  if (!copied) return quelt::fail("copying " + src + ": " + copied.error());
  ::fchmod(d->get(), st.st_mode & 07777);
  return bytes;
}

std::string read_file_in_root(const std::string& root, const std::string& path, std::size_t max_bytes) {
  auto root_fd = open_root(root);
  if (!root_fd) return {};
  // Links resolve inside the root; a FIFO or a device opens without waiting and
  // is then refused for not being a regular file.
  Fd fd(openat2_in_root(root_fd->get(), path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  // A failed open, a failed fstat and a non-regular file all return an empty string, the same as
  // an empty file.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // Stops at EOF or error, or before a chunk that would pass max_bytes. With max_bytes 10000 and
    // a 20000-byte file, the second 8192-byte read would reach 16384, so only the first 8192 bytes
    // are returned.
    if (n <= 0 || out.size() + static_cast<std::size_t>(n) > max_bytes) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::uint64_t tree_bytes(const std::string& path) {
  auto fd = open_root(path);
  return fd ? dir_bytes(fd->get(), 0) : 0;
}

}  // namespace devplane::runtime

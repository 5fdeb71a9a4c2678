#include "atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "fd_io.h"

namespace quelt {
namespace {

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<std::uint64_t>(getpid())};
  static const char digits[] = "0123456789abcdef";
  std::string s;
  std::uint64_t r = rng();
  for (int i = 0; i < 12; ++i, r >>= 4) s += digits[r & 15];
  return s;
}

}  // namespace

namespace {

// A fresh temporary sibling of `path` holding `bytes`, flushed to disk. Returns
// 0 and names it in `tmp`, or an errno (nothing left behind).
int write_temporary(const std::string& path, std::string_view bytes, mode_t mode, bool exact_mode, std::string& tmp) {
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = path + ".tmp-" + random_suffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;

  int err = write_all(fd, bytes);
  // The umask may have narrowed the mode; some files must end up with exactly `mode`.
  if (!err && exact_mode && ::fchmod(fd, mode & 07777) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) ::unlink(tmp.c_str());
  return err;
}

// Makes a rename or link in the directory of `path` durable; a directory that
// cannot be synced is no reason to fail.
void sync_directory_of(const std::string& path) {
  int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

int create_file(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp;
  if (int err = write_temporary(path, bytes, mode, false, tmp)) return err;
  // renameat2 refuses an existing name atomically; where the file system cannot,
  // a hard link does the same.
  int err = 0;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    if (err == EINVAL || err == ENOSYS) err = ::link(tmp.c_str(), path.c_str()) != 0 ? errno : 0;
    ::unlink(tmp.c_str());
  }
  if (err) return err;
  sync_directory_of(path);
  return 0;
}

int replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp;
  if (int err = write_temporary(path, bytes, mode, true, tmp)) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return err;
  }
  sync_directory_of(path);
  return 0;
}

int create_private_dirs(const std::string& dir) {
  if (dir.empty()) return ENOENT;
  // Parents first, one component at a time, so that every directory this call
  // creates gets the mode, not only the last one.
  std::size_t end = 0;
  do {
    end = dir.find('/', end + 1);
    const std::string part = dir.substr(0, end);
    if (part.back() == '/') continue;  // the root, or "a//b"
    struct stat st;
    if (::stat(part.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      if (::mkdir(part.c_str(), 0700) == 0) {
        if (::chmod(part.c_str(), 0700) != 0) return errno;
      } else if (errno != EEXIST) {
        return errno;
      }
      if (::stat(part.c_str(), &st) != 0) return errno;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  } while (end != std::string::npos);
  return 0;
}

FollowedPath follow_symlinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {current, ""};
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return {current, std::strerror(errno)};
    if (static_cast<std::size_t>(n) >= target.size()) return {current, std::strerror(ENAMETOOLONG)};
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) return {current, std::strerror(ENOENT)};
    current = target[0] == '/' ? target : directory_of(current) + "/" + target;
  }
  return {current, std::strerror(ELOOP)};
}

}  // namespace quelt

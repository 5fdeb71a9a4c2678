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
  static std::mt19937_64 rng{std::random_device{}() ^ static_cast<std::uint64_t>(getpid())};
  static const char digits[] = "0123456789abcdef";
  std::string s;
  std::uint64_t r = rng();
  for (int i = 0; i < 12; ++i, r >>= 4) s += digits[r & 15];
  return s;
}

}  // namespace

int replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = path + ".tmp-" + random_suffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;

  int err = write_all(fd, bytes);
  // The umask may have narrowed the mode; the file must end up with exactly `mode`.
  if (!err && ::fchmod(fd, mode & 07777) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable; a directory that cannot be synced is no reason to fail.
  int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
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

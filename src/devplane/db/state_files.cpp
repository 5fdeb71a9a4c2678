/*
 * Helpers for devplane's state directory and its files: locating the directory from the
 * environment, creating it private, reading a file whole, replacing one atomically, and loading a
 * secret file or creating it on first use.
 */
#include "db/state_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.h"
#include "identity/crypto.h"

namespace devplane {

namespace fs = std::filesystem;

std::string default_state_dir() {
  // XDG_STATE_HOME counts only when it is an absolute path; otherwise HOME is used, and with
  // neither set the result is empty.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/quelt-devplane";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/quelt-devplane";
  return {};
}

Expected<bool, std::string> make_private_dir(const std::string& dir) {
  // Made 0700 from the start: under the usual umask a new directory would have
  // its group search bit, which the rule below would then keep.
  if (int err = quelt::create_private_dirs(dir)) return fail("cannot create " + dir + ": " + std::strerror(err));
  // A group search bit set on purpose (an older devplane let the database
  // server's user pass through the state directory) is kept; everything else is
  // closed.
  struct stat st {};
  // Only the group execute bit survives: a directory at 0750 or 0755 becomes 0710; if stat fails
  // nothing is kept and it becomes 0700.
  const mode_t keep = ::stat(dir.c_str(), &st) == 0 ? (st.st_mode & 0010) : 0;
  if (::chmod(dir.c_str(), 0700 | keep) != 0) return fail("cannot restrict " + dir + ": " + std::strerror(errno));
  return true;
}

Expected<std::string, std::string> read_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot read " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      int e = errno;
      ::close(fd);
      return fail("cannot read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Expected<bool, std::string> write_file_atomic(const std::string& path, const std::string& content, unsigned mode) {
  if (int err = quelt::replace_file(path, content, static_cast<mode_t>(mode)))
    return fail("cannot write " + path + ": " + std::strerror(err));
  return true;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Expected<std::string, std::string> load_or_create_secret(const std::string& path, const std::string& prefix,
                                                         std::size_t bytes) {
  if (file_exists(path)) {
    auto text = read_text(path);
    if (!text) return fail(text.error());
    std::string s = *text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    if (s.empty()) return fail(path + " is empty — delete it to have a new secret generated");
    return s;
  }
  std::string random = random_hex(bytes);
  if (random.empty()) return fail("the random generator failed");
  std::string secret = prefix + random;
  // The file holds the secret and a newline at mode 0600; the caller gets the secret without the
  // newline, the same value a later load returns after trimming.
  auto written = write_file_atomic(path, secret + "\n", 0600);
  if (!written) return fail(written.error());
  return secret;
}

}  // namespace devplane

// A scratch directory for the unpacking targets: one per process, emptied after
// every input, with a canary file beside the target directory so that an entry
// written outside it is noticed.
#pragma once

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <zstd.h>

namespace fuzz {

inline constexpr char kCanary[] = "canary: nothing may touch this file\n";

// Removes everything under `path` (and `path`), whatever the modes left on it.
inline void remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(d);
      for (const std::string& name : names) remove_tree(path + "/" + name);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// The names in directory `path`, without "." and "..".
inline std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/quelt-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    base_ = tmpl;
    int fd = ::open((base_ + "/canary").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, kCanary, sizeof kCanary - 1) != static_cast<ssize_t>(sizeof kCanary - 1)) std::abort();
    ::close(fd);
  }
  ~Scratch() { remove_tree(base_); }
  const std::string& base() const { return base_; }

  // After an input: only the canary (unchanged) and the names in `allowed` are
  // left beside it; then every name but the canary is removed.
  void check_and_clear(const std::vector<std::string>& allowed) const {
    for (const std::string& name : names_in(base_)) {
      if (name == "canary") continue;
      bool ok = false;
      for (const std::string& a : allowed) ok = ok || a == name;
      if (!ok) std::abort();  // something was written beside the target
      remove_tree(base_ + "/" + name);
    }
    struct stat st {};
    if (::lstat((base_ + "/canary").c_str(), &st) != 0 || st.st_nlink != 1) std::abort();  // no hard link to it
    char buf[sizeof kCanary] = {};
    int fd = ::open((base_ + "/canary").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof kCanary - 1) ||
        std::string(buf) != kCanary) {
      std::abort();
    }
    ::close(fd);
  }

 private:
  std::string base_;
};

inline std::string zstd_compress(const std::string& raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1);
  if (ZSTD_isError(n)) std::abort();
  out.resize(n);
  return out;
}

}  // namespace fuzz

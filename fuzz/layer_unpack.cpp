// An image layer as a registry hands it over. The first byte chooses whether the
// rest is applied as it is or compressed with zstd first. Never a crash, nothing
// written outside the root, and what is written keeps the promises of the
// unpacker: no device, no set-ID bit, no relative link that climbs above the root.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/layer_unpack.h"
#include "scratch_dir.h"

namespace {

// True when the relative link target `target`, read from the directory `dir`
// (components below the root), stays within the root.
bool stays_inside(std::vector<std::string> dir, const std::string& target) {
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    std::string part = target.substr(start, slash - start);
    if (part == "..") {
      if (dir.empty()) return false;
      dir.pop_back();
    } else if (!part.empty() && part != ".") {
      dir.push_back(part);
    }
    start = slash + 1;
  }
  return true;
}

bool sound_tree(const std::string& path, std::vector<std::string>& below) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (st.st_mode & (S_ISUID | S_ISGID)) return false;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return false;
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return false;
    std::string target(buf, static_cast<std::size_t>(n));
    return target.empty() || target[0] == '/' || stays_inside(below, target);
  }
  if (!S_ISDIR(st.st_mode)) return true;
  ::chmod(path.c_str(), 0700);  // a layer may leave a directory unreadable
  for (const std::string& name : fuzz::names_in(path)) {
    below.push_back(name);
    bool ok = sound_tree(path + "/" + name, below);
    below.pop_back();
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Scratch scratch;
  if (size < 1) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) rest = fuzz::zstd_compress(rest);
  const std::string layer = scratch.base() + "/layer";
  const std::string root = scratch.base() + "/root";
  int fd = ::open(layer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) std::abort();
  ::close(fd);
  if (::mkdir(root.c_str(), 0755) != 0) std::abort();
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) std::abort();
  devplane::runtime::LayerLimits limits;
  limits.max_bytes = 1 << 20;
  limits.max_entries = 1000;
  auto applied = devplane::runtime::apply_layer(layer, root_fd, limits);
  (void)applied;  // a refused layer may leave part of itself; the checks below hold either way
  ::close(root_fd);
  std::vector<std::string> below;
  if (!sound_tree(root, below)) std::abort();
  scratch.check_and_clear({"layer", "root"});
  return 0;
}

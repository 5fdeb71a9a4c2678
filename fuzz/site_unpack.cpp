// A static site's layer as a client uploads it. The first byte chooses whether
// the rest is a tar stream to compress (most inputs, so that the fuzzer works on
// the tar structure) or the zstd stream itself. Never a crash, nothing written
// outside the site directory, and only regular files and directories in it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "scratch_dir.h"
#include "sites/site_unpack.h"

namespace {

// True when everything under `path` is a directory or a regular file without
// set-ID bits.
bool plain_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return (st.st_mode & (S_ISUID | S_ISGID)) == 0;
  if (!S_ISDIR(st.st_mode)) return false;
  for (const std::string& name : fuzz::names_in(path))
    if (!plain_tree(path + "/" + name)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Scratch scratch;
  if (size < 1) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string layer = (data[0] & 1) ? rest : fuzz::zstd_compress(rest);
  const std::string dir = scratch.base() + "/site";
  devplane::UnpackLimits limits;
  limits.max_total_bytes = 1 << 20;
  limits.max_entries = 1000;
  auto files = devplane::unpack_site(layer, dir, limits);
  if (files && !plain_tree(dir)) std::abort();
  scratch.check_and_clear({"site"});
  return 0;
}

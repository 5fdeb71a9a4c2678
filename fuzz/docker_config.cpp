// Merging the credential helper into a docker config.json of any content: never
// a crash, and a merge that succeeds leaves an object holding the helper.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "atomic_file.h"
#include "docker_config.h"
#include "json_util.h"

namespace {

const std::string& scratch_file() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/quelt-fuzz-docker-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    static const std::string dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return dir + "/config.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = scratch_file();
  if (quelt::replace_file(path, std::string_view(reinterpret_cast<const char*>(data), size), 0600) != 0) return 0;
  if (quelt::set_cred_helper(path, "registry.example", "quelt")) return 0;  // refused, left as it was
  std::ifstream in(path, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  quelt::json doc;
  std::string error;
  if (!quelt::parse_strict(written, doc, error) || !doc.is_object()) std::abort();
  if (quelt::read_string(doc, "/credHelpers/registry.example") != "quelt") std::abort();
  return 0;
}

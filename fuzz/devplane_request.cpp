// What devplane reads from clients: a request body through the strict reader its
// handlers share, then the readers of the members they pass on (a service order's
// parameters, an app's image reference), and the image documents a client pushes
// to the registry (index, manifest, configuration, /etc/passwd). The first byte
// picks the reader. Never a crash; a refusal always has its reason.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "registry/artifact.h"
#include "json_util.h"
#include "resources/services.h"
#include "runtime/oci_image.h"

namespace {

void need_reason(const std::string& reason) {
  if (reason.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace rt = devplane::runtime;
  const int which = data[0] % 6;
  if (which == 5) {  // the image's /etc/passwd and /etc/group for its USER
    std::size_t cut = text.find('\f');
    std::string passwd = text.substr(0, cut), group = cut == std::string::npos ? "" : text.substr(cut + 1);
    for (const char* user : {"app", "1000", "1000:1000", "app:staff", "", "root"}) {
      auto ids = rt::resolve_user(user, passwd, group);
      if (!ids) need_reason(ids.error());
    }
    return 0;
  }
  quelt::json doc;
  std::string error;
  if (!quelt::parse_strict(text, doc, error)) return need_reason(error), 0;
  switch (which) {
    case 0: {  // POST …/services: {"offering", "name", "params"}
      const quelt::json* params = quelt::find(doc, "/params");
      if (auto refused = devplane::check_order(quelt::read_string(doc, "/offering"), quelt::read_string(doc, "/name"),
                                               params ? *params : quelt::json::object())) {
        need_reason(*refused);
      }
      break;
    }
    case 1: {  // POST …/apps: the image reference of the spec
      const std::string image = quelt::read_string(doc, "/image");
      if (auto ref = devplane::parse_image_ref(image)) {
        if (!devplane::valid_repository(ref->repository)) std::abort();
      }
      (void)devplane::image_tag(image);
      break;
    }
    case 2: {  // an image index
      (void)rt::is_index(quelt::read_string(doc, "/mediaType"), doc);
      auto picked = rt::pick_platform(doc);
      if (!picked) need_reason(picked.error());
      break;
    }
    case 3: {  // an image manifest
      auto manifest = rt::read_manifest(doc);
      if (!manifest) need_reason(manifest.error());
      break;
    }
    case 4: {  // an image configuration: read, cached as its "config" member, read again the same
      auto config = rt::read_config(doc);
      if (!config) return need_reason(config.error()), 0;
      quelt::json cached = quelt::json::object();
      cached["config"] = rt::config_json(*config);
      auto again = rt::read_config(cached);
      if (!again || rt::config_json(*again) != rt::config_json(*config)) std::abort();
      (void)rt::command_line(*config, {});
      (void)rt::merge_env(config->env, {"PORT=8080", "A=b"});
      break;
    }
  }
  return 0;
}

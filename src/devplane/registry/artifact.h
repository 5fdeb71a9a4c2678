// Reading artifacts back from devplane's registry: the image reference a deploy
// names ("host:port/project/app@sha256:…" or "…:tag"), a static site's OCI
// manifest and its one tar+zstd layer, and any blob, each checked against the
// digest that names it. Blobs stream to a file: a layer is never held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "expected.h"

namespace httplib {
class SSLClient;
}

namespace devplane {

struct ImageRef {
  std::string host;        // "127.0.0.1:5000"
  std::string repository;  // "demo/site"
  std::string reference;   // "sha256:…" or a tag
  bool by_digest = false;
};

// Parses a reference; nothing when the host, repository, tag or digest is malformed.
std::optional<ImageRef> parse_image_ref(const std::string& image);

// True for the registry's repository-name grammar (lower-case path components).
bool valid_repository(const std::string& name);

// The tag of a reference ("" for a digest or no tag): "nginx:1.25" gives "1.25".
std::string image_tag(const std::string& image);

struct RegistryEndpoint {
  std::string host;     // 127.0.0.1:PORT
  std::string ca_path;  // devplane's CA, which signed the registry's certificate
  std::string token;    // bearer with pull access to the repository
};

// A client of the registry that checks its certificate against devplane's CA and
// sends the endpoint's bearer token.
std::unique_ptr<httplib::SSLClient> registry_client(const RegistryEndpoint& registry);

// Streams the blob `digest` of `size` bytes into `path` (created; must not exist),
// or nowhere when `path` is empty, checking its size and digest on the way; returns
// its bytes when `keep` is set (small blobs: a configuration).
quelt::Expected<std::string, std::string> get_blob(httplib::SSLClient& client, const std::string& repository,
                                                   const std::string& digest, std::int64_t size,
                                                   const std::string& path, bool keep, std::uint64_t max_bytes);

// Fetches the site's manifest and streams its tar+zstd layer into `layer_path`.
quelt::Expected<bool, std::string> fetch_site_layer(const RegistryEndpoint& registry, const ImageRef& ref,
                                                   std::uint64_t max_layer_bytes, const std::string& layer_path);

}  // namespace devplane

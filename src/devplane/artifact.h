// Reading a static site's artifact back from the registry: the image reference a
// deploy names ("host:port/project/app@sha256:…" or "…:tag"), its OCI manifest,
// and its one tar+zstd layer, each checked against the digest that names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "expected.h"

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

// Fetches the manifest and its tar+zstd layer; returns the layer bytes.
quelt::Expected<std::string, std::string> fetch_site_layer(const RegistryEndpoint& registry, const ImageRef& ref,
                                                          std::uint64_t max_layer_bytes);

}  // namespace devplane

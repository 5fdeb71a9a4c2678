// Uploading a packed static site to the platform's OCI registry: one zstd tar layer,
// the empty config and an artifact manifest, put under each tag and under its digest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"
#include "http.h"
#include "site_pack.h"

namespace quelt {

struct PushedSite {
  std::string digest;     // "sha256:…" of the manifest bytes as uploaded
  std::string reference;  // "{host}/{project}/{app}@{digest}"
};

// The artifact manifest of a packed site, serialised exactly as it is uploaded.
std::string site_manifest(const PackedSite& site);

class RegistryPush {
 public:
  // One registry request may carry a whole site: it gets five minutes, all told.
  static constexpr std::chrono::seconds kRequestTimeout{300};

  // Obtains a push token for "{project}/{app}" from the control plane at `api_base`
  // (authenticated by `api_token`) for the registry at `registry_host`, which may be
  // given with a leading "https://" and trailing "/". Every request goes through
  // `client`, the process's HTTP client unless one is given.
  static Expected<RegistryPush, std::string> connect(std::string_view api_base, std::string_view api_token,
                                                     std::string_view registry_host, std::string_view project,
                                                     std::string_view app, http::Client* client = nullptr);

  // Bytes of a blob sent so far, and its size; called as the upload reads it.
  using Progress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

  // Uploads `blob` under `digest` unless the registry has it already, reading it in
  // pieces as the connection takes them (never copied whole). `label` names the blob
  // in messages ("site layer", "empty config").
  std::optional<std::string> push_blob(std::string_view digest, std::string_view label, const SiteBlob& blob,
                                       const Progress& progress = {}) const;
  std::optional<std::string> push_blob(std::string_view digest, std::string_view label, std::string_view bytes) const;

  // Uploads the layer and the empty config, then puts the manifest under each tag in
  // order and finally under its own digest. The first failure stops the push.
  // `progress` follows the layer's upload.
  Expected<PushedSite, std::string> push_site(const PackedSite& site, const std::vector<std::string>& tags,
                                              const Progress& progress = {}) const;

  const std::string& base() const { return base_; }    // "https://" and the bare host
  const std::string& repo() const { return repo_; }    // "{project}/{app}"
  const std::string& token() const { return token_; }  // the registry bearer token

 private:
  RegistryPush(std::string base, std::string repo, std::string repo_path, std::string token, http::Client* client)
      : base_(std::move(base)), repo_(std::move(repo)), repo_path_(std::move(repo_path)), token_(std::move(token)),
        client_(client) {}

  http::Request request(std::string method, std::string url) const;

  std::string base_;
  std::string repo_;
  std::string repo_path_;  // `repo` with each of its two names percent-encoded, for URLs
  std::string token_;
  http::Client* client_;
};

}  // namespace quelt

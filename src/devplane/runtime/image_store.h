// Images pulled from devplane's registry and unpacked into root file systems,
// cached by the digest of the image's manifest.
//
// A pull fetches the manifest (the linux/amd64 one when the reference names an
// index), the configuration and the layers, checks every blob against its digest,
// and applies the layers in order (layer_unpack.h). The result is built beside the
// cache and moved in with one rename, so a half-made root is never used. A cached
// root is held by whoever runs it (acquire/release) and removed when nobody holds it
// any more; after a restart, prune() removes what nothing took up again.
//
//   DIR/<hex digest>/rootfs        the unpacked image, a template copied per replica
//   DIR/<hex digest>/config.json   Entrypoint, Cmd, Env, WorkingDir, User
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "registry/artifact.h"
#include "expected.h"
#include "runtime/layer_unpack.h"
#include "runtime/oci_image.h"

namespace devplane::runtime {

struct CachedImage {
  std::string digest;  // of the platform manifest
  std::string root;    // DIR/<hex>/rootfs
  ImageConfig config;
  bool pulled = false;  // false: it was in the cache already
};

struct PullLimits {
  std::uint64_t max_blob_bytes = 4ull << 30;
  std::uint64_t max_manifest_bytes = 4u << 20;
  LayerLimits layer;
};

// Told what a pull is doing as it starts each step ("pulling layer 1 of 2 (3 MB)",
// "unpacking layer 1 of 2"); a cached image is not pulled and says nothing.
using PullProgress = std::function<void(const std::string&)>;

class ImageStore {
 public:
  explicit ImageStore(std::string dir, PullLimits limits = {}) : dir_(std::move(dir)), limits_(limits) {}

  // The image's root file system, pulled and unpacked unless cached; held for the
  // caller until release(digest).
  quelt::Expected<CachedImage, std::string> acquire(const RegistryEndpoint& registry, const ImageRef& ref,
                                                    const PullProgress& progress = {});
  // Takes one more hold on a cached image (a restart taking up a root it ran before).
  quelt::Expected<CachedImage, std::string> acquire_cached(const std::string& digest);
  void release(const std::string& digest);
  // Removes every cached root that nobody holds.
  void prune();

  const std::string& dir() const { return dir_; }

 private:
  quelt::Expected<CachedImage, std::string> load_locked(const std::string& digest);
  quelt::Expected<bool, std::string> unpack(const RegistryEndpoint& registry, const ImageRef& ref,
                                            const std::string& manifest_body, const std::string& digest,
                                            const PullProgress& progress);

  std::string dir_;
  PullLimits limits_;
  std::mutex mu_;       // holds_ and the cache directory's entries
  std::mutex pull_mu_;  // one pull at a time
  std::map<std::string, int> holds_;
};

// Checks that `image` lives in this platform's registry and in `project`; empty when
// it does, else the message the deployment fails with.
std::string image_location_error(const std::string& image, const std::string& registry_host,
                                 const std::string& project);

}  // namespace devplane::runtime

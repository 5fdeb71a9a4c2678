/*
 * Keeps unpacked container images on disk under dir_, one directory per manifest digest (its hex)
 * holding config.json and rootfs, with the hold counts in holds_ deciding when a directory is
 * deleted. acquire resolves a reference through the registry, following an index to one platform's
 * manifest, then either reuses the cached directory or unpacks the layers into a hidden staging
 * directory that is renamed into place. acquire_cached loads a digest already on disk, and release
 * drops a hold. mu_ guards holds_ and the placing and removal of directories; pull_mu_ lets only
 * one pull run at a time, which prune also checks before removing staging directories.
 */
#include "runtime/image_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "identity/crypto.h"
#include "runtime/root_fs.h"
#include "db/state_files.h"

namespace devplane::runtime {
namespace {

using quelt::json;

// Drops the 7-character "sha256:" prefix: "sha256:" plus 64 hex digits gives the 64-digit
// directory name.
std::string hex_of(const std::string& digest) { return digest.substr(7); }

bool is_hex_digest_name(const std::string& name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// GETs a manifest (or index) and checks it against `expected` when that is a digest.
quelt::Expected<std::pair<std::string, std::string>, std::string> get_manifest(httplib::SSLClient& client,
                                                                                const ImageRef& ref,
                                                                                const std::string& reference,
                                                                                std::uint64_t max_bytes) {
  // The streaming callback below stops the download once the body would pass max_bytes.
  const std::string path = "/v2/" + ref.repository + "/manifests/" + reference;
  std::string body;
  bool too_big = false;
  auto res = client.Get(path.c_str(), {{"Accept", kManifestAccept}},
                        [&](const char* data, std::size_t n) {
                          if (body.size() + n > max_bytes) {
                            too_big = true;
                            return false;
                          }
                          body.append(data, n);
                          return true;
                        });
  // Checked before res, because a download the callback aborted also leaves res empty.
  if (too_big) return quelt::fail("the manifest of " + ref.repository + " is larger than " + std::to_string(max_bytes) + " bytes");
  if (!res) return quelt::fail("the registry is unreachable: " + httplib::to_string(res.error()));
  if (res->status != 200)
    return quelt::fail("image " + ref.repository + ":" + reference + " not found in the registry (HTTP " +
                       std::to_string(res->status) + ")");
  // The digest is computed over the exact bytes received; a reference that is itself a digest must
  // match it, and so must the registry's Docker-Content-Digest header when one is sent.
  const std::string digest = sha256_digest(body);
  if (reference.rfind("sha256:", 0) == 0 && digest != reference)
    return quelt::fail("the manifest's content does not match its digest " + reference);
  const std::string told = res->get_header_value("Docker-Content-Digest");
  if (!told.empty() && told != digest) return quelt::fail("the registry sent a manifest that does not match its digest");
  return std::make_pair(body, res->get_header_value("Content-Type"));
}

// "512 B", "3.2 KB", "41.0 MB".
std::string size_text(std::uint64_t bytes) {
  // Decimal units: 41,000,000 bytes gives 41000.0 KB divided once more, "41.0 MB"; the loop stops
  // at TB, however large the value.
  if (bytes < 1000) return std::to_string(bytes) + " B";
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000;
  int unit = 0;
  while (value >= 1000 && unit < 3) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace

// Gives an empty string when the image may be used, else the reason. If the reference does not
// parse, `here` is false and the first message is returned.
std::string image_location_error(const std::string& image, const std::string& registry_host,
                                 const std::string& project) {
  auto ref = parse_image_ref(image);
  // Every loopback host names this registry: its port may differ between runs.
  const bool here = ref && (ref->host == registry_host || ref->host.rfind("127.0.0.1:", 0) == 0 ||
                            ref->host.rfind("localhost:", 0) == 0);
  if (!here) return "images must be pushed to this platform's registry (" + registry_host + ", not " + image + ")";
  // The repository must begin with the project name and a slash: for project "p", "p/web" passes
  // and "pq/web" does not.
  if (ref->repository.compare(0, project.size() + 1, project + "/") != 0)
    return "the image " + image + " belongs to another project's repository";
  return {};
}

// Caller holds mu_. A directory without a readable config.json counts as not cached; fields
// missing from it become empty. pulled starts false.
quelt::Expected<CachedImage, std::string> ImageStore::load_locked(const std::string& digest) {
  const std::string base = dir_ + "/" + hex_of(digest);
  auto text = read_text(base + "/config.json");
  if (!text) return quelt::fail(text.error());
  json doc;
  std::string error;
  if (!quelt::parse_strict(*text, doc, error)) return quelt::fail("cached configuration: " + error);
  ImageConfig config;
  config.entrypoint = doc.value("Entrypoint", std::vector<std::string>{});
  config.cmd = doc.value("Cmd", std::vector<std::string>{});
  config.env = doc.value("Env", std::vector<std::string>{});
  config.working_dir = doc.value("WorkingDir", std::string());
  config.user = doc.value("User", std::string());
  return CachedImage{digest, base + "/rootfs", config, false};
}

quelt::Expected<CachedImage, std::string> ImageStore::acquire_cached(const std::string& digest) {
  std::lock_guard lock(mu_);
  // 71 is the length of "sha256:" plus 64 hex digits; the check keeps the digest from naming any
  // path outside dir_.
  if (digest.size() != 71 || !is_hex_digest_name(hex_of(digest))) return quelt::fail("bad image digest " + digest);
  auto image = load_locked(digest);
  if (!image) return image;
  ++holds_[digest];
  return image;
}

quelt::Expected<CachedImage, std::string> ImageStore::acquire(const RegistryEndpoint& registry, const ImageRef& ref,
                                                             const PullProgress& progress) {
  if (auto made = make_private_dir(dir_); !made) return quelt::fail(made.error());
  auto client = registry_client(registry);
  auto top = get_manifest(*client, ref, ref.reference, limits_.max_manifest_bytes);
  if (!top) return quelt::fail(top.error());
  std::string body = top->first;
  json doc;
  std::string error;
  if (!quelt::parse_strict(body, doc, error)) return quelt::fail("the image's manifest is not JSON: " + error);
  // For an index, the chosen platform's manifest replaces the body, so the cache key is that
  // manifest's digest whether the image was named by tag, index or digest.
  if (is_index(top->second, doc)) {
    auto chosen = pick_platform(doc);
    if (!chosen) return quelt::fail(chosen.error());
    auto inner = get_manifest(*client, ref, chosen->digest, limits_.max_manifest_bytes);
    if (!inner) return quelt::fail(inner.error());
    body = inner->first;
  }
  const std::string digest = sha256_digest(body);
  {
    std::lock_guard lock(mu_);
    if (auto cached = load_locked(digest)) {
      ++holds_[digest];
      return cached;
    }
  }
  // One pull at a time: two deployments of one image unpack it once.
  std::lock_guard pulling(pull_mu_);
  {
    std::lock_guard lock(mu_);
    if (auto cached = load_locked(digest)) {
      ++holds_[digest];
      return cached;
    }
  }
  // Runs without mu_, so lookups and releases of other images go on during a long download.
  auto made = unpack(registry, ref, body, digest, progress);
  if (!made) return quelt::fail(made.error());
  std::lock_guard lock(mu_);
  auto image = load_locked(digest);
  if (!image) return image;
  // Set only on this path, where this call unpacked the image; cached returns keep false from
  // load_locked.
  image->pulled = true;
  ++holds_[digest];
  return image;
}

quelt::Expected<bool, std::string> ImageStore::unpack(const RegistryEndpoint& registry, const ImageRef& ref,
                                                      const std::string& manifest_body, const std::string& digest,
                                                      const PullProgress& progress) {
  json doc;
  std::string error;
  if (!quelt::parse_strict(manifest_body, doc, error)) return quelt::fail("the image's manifest is not JSON: " + error);
  auto manifest = read_manifest(doc);
  if (!manifest) return quelt::fail(manifest.error());
  auto client = registry_client(registry);
  auto config_bytes = get_blob(*client, ref.repository, manifest->config.digest, manifest->config.size, "", true,
                               limits_.max_manifest_bytes);
  if (!config_bytes) return quelt::fail("image configuration: " + config_bytes.error());
  json config_doc;
  if (!quelt::parse_strict(*config_bytes, config_doc, error)) return quelt::fail("the image configuration is not JSON: " + error);
  auto config = read_config(config_doc);
  if (!config) return quelt::fail(config.error());

  // The leading dot hides the directory from the digest-name match and marks it for prune; the
  // random suffix keeps two staging directories from clashing.
  const std::string staging = dir_ + "/." + hex_of(digest) + ".partial-" + random_hex(4);
  // Removes the staging directory on every return, including a failure part way through the
  // layers.
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)remove_tree(path); }
  } cleanup{staging};
  if (::mkdir(staging.c_str(), 0700) != 0) return quelt::fail("mkdir " + staging + ": " + std::strerror(errno));
  if (::mkdir((staging + "/rootfs").c_str(), 0755) != 0) return quelt::fail("mkdir rootfs: " + std::string(std::strerror(errno)));
  auto root = open_root(staging + "/rootfs");
  if (!root) return quelt::fail(root.error());
  // Layers are applied onto the one root in manifest order, so later layers overlay earlier ones;
  // each blob reuses the same download path and is unlinked once applied, whether or not applying
  // it succeeded.
  for (std::size_t i = 0; i < manifest->layers.size(); ++i) {
    const Descriptor& layer = manifest->layers[i];
    const std::string blob = staging + "/layer";
    const std::string of = std::to_string(i + 1) + " of " + std::to_string(manifest->layers.size());
    if (progress)
      progress("pulling layer " + of + " (" + size_text(static_cast<std::uint64_t>(std::max<std::int64_t>(0, layer.size))) +
               ")");
    auto fetched = get_blob(*client, ref.repository, layer.digest, layer.size, blob, false, limits_.max_blob_bytes);
    if (!fetched) return quelt::fail("layer " + std::to_string(i + 1) + ": " + fetched.error());
    if (progress) progress("unpacking layer " + of);
    auto applied = apply_layer(blob, root->get(), limits_.layer);
    ::unlink(blob.c_str());
    if (!applied) return quelt::fail("layer " + std::to_string(i + 1) + " refused: " + applied.error());
  }
  // The config is written back in the form config_json gives, which load_locked reads by the keys
  // Entrypoint, Cmd, Env, WorkingDir and User.
  if (auto w = write_file_atomic(staging + "/config.json", quelt::dump_compact(config_json(*config)), 0600); !w)
    return quelt::fail(w.error());
  // The rename happens under mu_, like removals in release and prune. A target that already exists
  // counts as success, and Cleanup then removes this staging copy.
  std::lock_guard lock(mu_);
  if (::rename(staging.c_str(), (dir_ + "/" + hex_of(digest)).c_str()) != 0 && errno != EEXIST && errno != ENOTEMPTY)
    return quelt::fail("cannot place the image: " + std::string(std::strerror(errno)));
  return true;
}

// An unknown digest is ignored. When the last hold goes, the directory is deleted, so an image is
// not kept on disk past its last user and a later acquire pulls it again.
void ImageStore::release(const std::string& digest) {
  std::lock_guard lock(mu_);
  auto it = holds_.find(digest);
  if (it == holds_.end()) return;
  if (--it->second > 0) return;
  holds_.erase(it);
  (void)remove_tree(dir_ + "/" + hex_of(digest));
}

void ImageStore::prune() {
  std::unique_lock pulling(pull_mu_, std::try_to_lock);  // a pull under way keeps its staging
  std::lock_guard lock(mu_);
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  std::vector<std::string> gone;
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Only 64-hex names without a hold are removed; other names are left unless they begin with a
    // dot.
    const bool unheld = is_hex_digest_name(name) && holds_.count("sha256:" + name) == 0;
    const bool stale_staging = name.rfind(".", 0) == 0 && pulling.owns_lock();
    // Names are collected first and removed after closedir, so the directory is not changed while
    // readdir walks it.
    if (unheld || stale_staging) gone.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : gone) (void)remove_tree(dir_ + "/" + name);
}

}  // namespace devplane::runtime

/*
 * Produces container images in a devplane's registry for end-to-end tests. The sample layout is
 * built once per process by scripts/sample-image and kept in a function-local static. sample_layer
 * reads that layout's first layer blob by following index.json to the manifest and then to the
 * layer. push_image uploads each layer, then a config blob listing their digests, then a manifest
 * under the tag, all through RegistryClient with a push,pull token. push_sample_variant,
 * push_sample_tag and sample build on push_image, adding a command, a default tag name and a test
 * expectation.
 */
#include "container_image.h"

#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace quelt::test {

namespace fs = std::filesystem;

namespace {

// The layout is built once. If the script fails, the empty string is cached, every later call
// returns it, and containers_possible() turns false.
const std::string& sample_layout() {
  static const std::string dir = [] {
    const std::string out = temp_dir() + "/sample-image";
    RunOptions o;
    o.program = source_dir() + "/scripts/sample-image";
    o.args = {out};
    auto r = run(o);
    return r.status == 0 ? out : std::string();
  }();
  return dir;
}

// Only these three directories are searched, not the PATH variable.
bool on_path(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"})
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

bool containers_possible() {
  // Thanks to short-circuit evaluation, sample_layout and so the build script run only when
  // busybox, skopeo and bwrap are all present.
  return fs::exists("/bin/busybox") && on_path("skopeo") && on_path("bwrap") && !sample_layout().empty();
}

const std::string& sample_layer() {
  // Blob files are named by the digest without its 7-character "sha256:" prefix. If the layout is
  // missing, the cached layer is empty.
  static const std::string layer = [] {
    const std::string dir = sample_layout();
    if (dir.empty()) return std::string();
    auto index = nlohmann::json::parse(read_file(dir + "/index.json"));
    std::string manifest_digest = index["manifests"][0]["digest"];
    auto manifest = nlohmann::json::parse(read_file(dir + "/blobs/sha256/" + manifest_digest.substr(7)));
    std::string layer_digest = manifest["layers"][0]["digest"];
    return read_file(dir + "/blobs/sha256/" + layer_digest.substr(7));
  }();
  return layer;
}

std::string push_sample_image(const Devplane& d, const std::string& repo_tag, std::string* log) {
  RunOptions o;
  o.program = source_dir() + "/scripts/sample-image";
  const std::string reference = d.registry + "/" + repo_tag;
  // The script gets a layout directory and the full reference. The devplane's key and CA path
  // reach it through the environment.
  o.args = {temp_dir() + "/layout", reference};
  o.env = {{"QUELT_API_TOKEN", d.key}, {"QUELT_EXTRA_CA_CERTS", d.ca_path}};
  auto r = run(o);
  if (log) *log = r.out + r.err;
  return r.status == 0 ? reference : std::string();
}

std::string push_image(const Devplane& d, const std::string& repo, const std::string& tag,
                       const std::vector<ImageLayer>& layers, const nlohmann::json& config) {
  // The token is requested with user "_token" and the service-account key as the password.
  auto token = registry_token(d, "repository:" + repo + ":push,pull", "_token", d.key).json();
  if (!token.is_object() || !token["token"].is_string()) return "";
  RegistryClient client(d, token["token"]);
  nlohmann::json diff_ids = nlohmann::json::array();
  nlohmann::json descriptors = nlohmann::json::array();
  for (const auto& l : layers) {
    // An upload answered with anything but 201 ends the push with "". Blobs already uploaded stay
    // in the registry.
    if (client.push_blob(repo, l.bytes) != 201) return "";
    diff_ids.push_back(sha256_digest(l.bytes));  // not checked by devplane
    descriptors.push_back({{"digest", sha256_digest(l.bytes)}, {"mediaType", l.media_type}, {"size", l.bytes.size()}});
  }
  const std::string config_bytes =
      nlohmann::json{{"architecture", "amd64"},
                     {"os", "linux"},
                     {"config", config},
                     {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}}
          .dump();
  // The config is pushed as a blob before the manifest, which refers to it by digest and size.
  if (client.push_blob(repo, config_bytes) != 201) return "";
  const std::string manifest =
      nlohmann::json{{"schemaVersion", 2},
                     {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"config",
                      {{"digest", sha256_digest(config_bytes)},
                       {"mediaType", "application/vnd.oci.image.config.v1+json"},
                       {"size", config_bytes.size()}}},
                     {"layers", descriptors}}
          .dump();
  // The manifest is stored under the tag, and that is what makes the returned reference resolve.
  if (client.request("PUT", "/v2/" + repo + "/manifests/" + tag, manifest, "application/vnd.oci.image.manifest.v1+json")
          .status != 201)
    return "";
  return d.registry + "/" + repo + ":" + tag;
}

std::string push_sample_variant(const Devplane& d, const std::string& repo, const std::string& tag,
                                const std::vector<std::string>& cmd, const std::vector<std::string>& entrypoint) {
  // The only environment variable in the config is PATH=/bin. An empty entrypoint leaves the
  // Entrypoint key out entirely.
  nlohmann::json config = {{"Env", {"PATH=/bin"}}, {"Cmd", cmd}, {"WorkingDir", "/www"}};
  if (!entrypoint.empty()) config["Entrypoint"] = entrypoint;
  // {{sample_layer()}} is a single ImageLayer with the default tar+gzip media type.
  return push_image(d, repo, tag, {{sample_layer()}}, config);
}

std::string push_sample_tag(const Devplane& d, const std::string& repo, const std::string& tag) {
  // The shell inside the container expands ${PORT:-8080}, so a PORT in the app's environment takes
  // precedence over 8080.
  return push_sample_variant(d, repo, tag, {"/bin/sh", "-c", "exec httpd -f -v -p 127.0.0.1:${PORT:-8080} -h /www"});
}

std::string sample(const Devplane& d, const std::string& tag) {
  const std::string ref = push_sample_tag(d, "demo/web", tag);
  // A failed push is recorded but the test goes on, and the caller gets "".
  EXPECT_FALSE(ref.empty()) << "push of demo/web:" << tag;
  return ref;
}

}  // namespace quelt::test

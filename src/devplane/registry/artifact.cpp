/*
 * Reads OCI artifacts from the registry over TLS. parse_image_ref and the validators check names,
 * registry_client builds a client with the CA and bearer token, and get_blob streams one blob
 * while checking its size and sha256. fetch_site_layer ties these together: it fetches the
 * manifest, checks it against the digest when the reference is by digest, and picks the tar+zstd
 * layer. It then streams that layer into a new file through get_blob.
 */
#include "registry/artifact.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <unistd.h>

#include <httplib.h>

#include "identity/crypto.h"
#include "json_util.h"

namespace devplane {
namespace {

// Lower-case path components joined by "/". Within a component, alphanumeric runs are separated by
// ".", "_", "__" or any run of "-".
const std::regex& repo_re() {
  static const std::regex re(
      "[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*");
  return re;
}

bool valid_digest(const std::string& d) {
  static const std::regex re("sha256:[a-f0-9]{64}");
  return std::regex_match(d, re);
}

bool valid_tag(const std::string& t) {
  // A tag may not start with "." or "-" and holds at most 128 characters.
  static const std::regex re("[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}");
  return std::regex_match(t, re);
}

bool valid_host(const std::string& h) {
  // A host name or address, with an optional port of one to five digits.
  static const std::regex re("[A-Za-z0-9.-]+(?::[0-9]{1,5})?");
  return std::regex_match(h, re);
}

}  // namespace

bool valid_repository(const std::string& name) { return name.size() <= 255 && std::regex_match(name, repo_re()); }

std::optional<ImageRef> parse_image_ref(const std::string& image) {
  // Everything before the first "/" is the host, so "nginx:1.25", which has no slash, is rejected.
  std::size_t slash = image.find('/');
  if (slash == std::string::npos) return std::nullopt;
  ImageRef r;
  r.host = image.substr(0, slash);
  std::string rest = image.substr(slash + 1);
  if (std::size_t at = rest.find('@'); at != std::string::npos) {
    r.repository = rest.substr(0, at);
    r.reference = rest.substr(at + 1);
    r.by_digest = true;
    if (!valid_digest(r.reference)) return std::nullopt;
  } else {
    std::size_t colon = rest.rfind(':');
    // Without a colon, or when a "/" follows the last one, the reference is the tag "latest":
    // "demo/site" gives repository "demo/site" and tag "latest".
    if (colon == std::string::npos || rest.find('/', colon) != std::string::npos) {
      r.repository = rest;
      r.reference = "latest";
    } else {
      r.repository = rest.substr(0, colon);
      r.reference = rest.substr(colon + 1);
    }
    if (!valid_tag(r.reference)) return std::nullopt;
  }
  if (!valid_host(r.host) || !valid_repository(r.repository)) return std::nullopt;
  return r;
}

std::string image_tag(const std::string& image) {
  if (image.find('@') != std::string::npos) return {};
  std::size_t slash = image.rfind('/');
  std::size_t colon = image.rfind(':');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash)) return {};
  return image.substr(colon + 1);
}

std::unique_ptr<httplib::SSLClient> registry_client(const RegistryEndpoint& registry) {
  std::size_t colon = registry.host.rfind(':');
  auto client = std::make_unique<httplib::SSLClient>(registry.host.substr(0, colon),
                                                      std::atoi(registry.host.c_str() + colon + 1));
  client->set_ca_cert_path(registry.ca_path.c_str());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(5);
  client->set_read_timeout(60);
  client->set_bearer_token_auth(registry.token.c_str());
  return client;
}

quelt::Expected<std::string, std::string> get_blob(httplib::SSLClient& client, const std::string& repository,
                                                   const std::string& digest, std::int64_t size,
                                                   const std::string& path, bool keep, std::uint64_t max_bytes) {
  // The declared size is checked before any file is created or request is sent.
  if (size < 0 || static_cast<std::uint64_t>(size) > max_bytes)
    return quelt::fail("blob " + digest + " is larger than " + std::to_string(max_bytes) + " bytes");
  quelt::Sha256 sha;
  // O_EXCL makes the open fail when `path` already exists, and the file is readable by its owner
  // only.
  const int out = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!path.empty() && out < 0) return quelt::fail("cannot write " + path + ": " + std::strerror(errno));
  // Closes the file on every return path, including the early failures.
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } close_out{out};
  std::string kept;
  std::uint64_t got = 0;
  std::string error;
  auto res = client.Get(("/v2/" + repository + "/blobs/" + digest).c_str(), [&](const char* data, std::size_t n) {
    got += n;
    // Stops the transfer as soon as the body exceeds the declared size, rather than after reading
    // all of it.
    if (got > static_cast<std::uint64_t>(size)) {
      error = "blob " + digest + " is larger than its manifest says";
      return false;
    }
    sha.update(std::string_view(data, n));
    if (keep) kept.append(data, n);
    // Writes until the whole chunk is out, handling partial writes and retrying on EINTR. A write
    // of zero bytes counts as a failure.
    for (std::size_t off = 0; out >= 0 && off < n;) {
      ssize_t w = ::write(out, data + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = std::string("cannot write the blob: ") + std::strerror(errno);
        return false;
      }
      off += static_cast<std::size_t>(w);
    }
    return true;
  });
  // Checked before `res`, because a callback that returns false aborts the request, and that would
  // otherwise be reported as an unreachable registry.
  if (!error.empty()) return quelt::fail(error);
  if (!res) return quelt::fail("the registry is unreachable: " + httplib::to_string(res.error()));
  if (res->status != 200)
    return quelt::fail("blob " + digest + " not in the registry (HTTP " + std::to_string(res->status) + ")");
  // A body shorter than declared also fails here. The digest can only be compared once the whole
  // body has been hashed.
  if (got != static_cast<std::uint64_t>(size) || sha.finish() != digest)
    return quelt::fail("blob " + digest + " does not match its digest");
  return kept;
}

quelt::Expected<bool, std::string> fetch_site_layer(const RegistryEndpoint& registry, const ImageRef& ref,
                                                   std::uint64_t max_layer_bytes, const std::string& layer_path) {
  auto client = registry_client(registry);
  const std::string base = "/v2/" + ref.repository;
  auto manifest = client->Get((base + "/manifests/" + ref.reference).c_str(),
                              {{"Accept", "application/vnd.oci.image.manifest.v1+json"}});
  if (!manifest) return quelt::fail("registry unreachable: " + httplib::to_string(manifest.error()));
  if (manifest->status != 200)
    return quelt::fail("manifest " + ref.repository + "@" + ref.reference + " not found in the registry (HTTP " +
                       std::to_string(manifest->status) + ")");
  // Only a reference by digest pins the manifest's bytes. A tag is taken as the registry serves
  // it.
  if (ref.by_digest && sha256_digest(manifest->body) != ref.reference)
    return quelt::fail("manifest content does not match its digest " + ref.reference);
  quelt::json doc;
  std::string error;
  if (!quelt::parse_strict(manifest->body, doc, error) || !doc.is_object())
    return quelt::fail("manifest is not a JSON object: " + error);
  const quelt::json* layers = quelt::find(doc, "/layers");
  const quelt::json* layer = nullptr;
  if (layers && layers->is_array()) {
    for (const auto& l : *layers)
      if (quelt::read_string(l, "/mediaType") == "application/vnd.oci.image.layer.v1.tar+zstd") {
        layer = &l;
        break;
      }
  }
  if (!layer) return quelt::fail(std::string("the artifact has no tar+zstd layer — is it a static site?"));
  const std::string digest = quelt::read_string(*layer, "/digest");
  // A missing size reads as -1 and is rejected on the next checks.
  const std::int64_t size = quelt::read_int(*layer, "/size", -1);
  if (!valid_digest(digest)) return quelt::fail("the site layer has a malformed digest");
  if (size < 0 || static_cast<std::uint64_t>(size) > max_layer_bytes)
    return quelt::fail("the site layer is larger than " + std::to_string(max_layer_bytes >> 20) + " MiB");
  // keep is false, so the returned bytes are empty and only success matters.
  auto blob = get_blob(*client, ref.repository, digest, size, layer_path, false, max_layer_bytes);
  if (!blob) return quelt::fail("site layer: " + blob.error());
  return true;
}

}  // namespace devplane

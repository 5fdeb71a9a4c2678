// The OCI distribution protocol as the site push speaks it: a bearer token from the
// control plane, monolithic blob uploads (HEAD to skip what the registry already has,
// POST to open an upload, PUT with the digest to close it), then the manifest. A blob
// is read in pieces as the connection takes them, from memory or from the packed
// layer's temporary file, and never copied whole.
//
// The manifest is the same bytes for the same site on every push: its keys are in
// byte order, it carries no time but the epoch, so its digest only changes with the
// site's content.
#include "registry_push.h"

#include "json_util.h"
#include "url.h"

namespace quelt {
namespace {

constexpr std::string_view kEmptyConfig = "{}";
constexpr std::string_view kManifestType = "application/vnd.oci.image.manifest.v1+json";

bool ok(long status) { return status >= 200 && status <= 299; }

// A header value that can go into a URL as it is: printable ASCII only.
bool plain_ascii(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// A refusal's body as it may be quoted in an error: nothing when it is JSON that
// carries a token field, since a token may never reach a message.
std::string quotable_refusal(const std::string& body) {
  json doc;
  std::string error;
  if (parse_strict(body, doc, error) && doc.is_object())
    for (const char* key : {"token", "access_token", "refresh_token"})
      if (doc.contains(key)) return "";
  return body;
}

}  // namespace

std::string site_manifest(const PackedSite& site) {
  json manifest = {
      {"annotations",
       {{"dev.quelt.site.files", std::to_string(site.files)},
        {"org.opencontainers.image.created", "1970-01-01T00:00:00Z"}}},
      {"artifactType", "application/vnd.quelt.static-site.v1"},
      {"config",
       {{"digest", sha256_digest(kEmptyConfig)},
        {"mediaType", "application/vnd.oci.empty.v1+json"},
        {"size", kEmptyConfig.size()}}},
      {"layers", json::array({{{"digest", site.digest},
                               {"mediaType", "application/vnd.oci.image.layer.v1.tar+zstd"},
                               {"size", site.size}}})},
      {"mediaType", kManifestType},
      {"schemaVersion", 2},
  };
  return manifest.dump();
}

Expected<RegistryPush, std::string> RegistryPush::connect(std::string_view api_base, std::string_view api_token,
                                                          std::string_view registry_host, std::string_view project,
                                                          std::string_view app, http::Client* client) {
  if (!client) {
    auto process_client = http::client();
    if (!process_client) return fail("http client: " + process_client.error());
    client = *process_client;
  }

  std::string repo = std::string(project) + "/" + std::string(app);
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  http::Request req;
  req.url = std::string(api_base) + "/v1/registry/token?service=quelt-registry&scope=" +
            urlencode("repository:" + repo + ":push,pull");
  req.basic = std::pair{std::string("_token"), std::string(api_token)};
  req.total_timeout = kRequestTimeout;
  auto res = client->send(req);
  if (!res) return fail("registry token request failed: " + res.error());
  if (!ok(res->status))
    return fail("registry token denied (" + http::status_text(res->status) + ") — do you have registry.write on " +
                std::string(project) + "? " + quotable_refusal(res->body));

  json body;
  std::string parse_error;
  if (!parse_strict(res->body, body, parse_error)) return fail("bad token response: " + parse_error);
  // "token" wins when present, even if unusable; "access_token" is the fallback name.
  const json* token = nullptr;
  if (body.is_object()) {
    if (body.contains("token")) token = &body["token"];
    else if (body.contains("access_token")) token = &body["access_token"];
  }
  if (!token || !token->is_string()) return fail(std::string("registry token response had no token"));

  std::string_view host = registry_host;
  while (host.substr(0, 8) == "https://") host.remove_prefix(8);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);

  return RegistryPush("https://" + std::string(host), std::move(repo), path_segment(project) + "/" + path_segment(app),
                      token->get<std::string>(), client);
}

http::Request RegistryPush::request(std::string method, std::string url) const {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.bearer = token_;
  req.total_timeout = kRequestTimeout;
  return req;
}

std::optional<std::string> RegistryPush::push_blob(std::string_view digest, std::string_view label,
                                                   std::string_view bytes) const {
  return push_blob(digest, label, SiteBlob(std::string(bytes)));
}

std::optional<std::string> RegistryPush::push_blob(std::string_view digest, std::string_view label,
                                                   const SiteBlob& blob, const Progress& progress) const {
  std::string blobs = base_ + "/v2/" + repo_path_ + "/blobs/";
  auto head = client_->send(request("HEAD", blobs + std::string(digest)));
  if (!head) return "blob HEAD: " + head.error();
  if (ok(head->status)) return std::nullopt;

  http::Request start = request("POST", blobs + "uploads/");
  start.headers.push_back({"Content-Length", "0"});
  auto started = client_->send(start);
  if (!started) return "upload start: " + started.error();
  if (!ok(started->status))
    return "upload start for " + std::string(label) + ": HTTP " + http::status_text(started->status);

  auto location = started->header("Location");
  if (!location || !plain_ascii(*location)) return std::string("upload start returned no Location");
  std::string url = location->rfind("http", 0) == 0 ? *location : base_ + *location;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "digest=" + urlencode(digest);

  http::Request put = request("PUT", std::move(url));
  put.headers.push_back({"Content-Type", "application/octet-stream"});
  http::BodySource body;
  body.length = blob.size();
  body.read = [&blob, &progress](std::uint64_t offset, char* buffer, std::size_t size) {
    std::int64_t got = blob.read_at(offset, buffer, size);
    if (got > 0 && progress) progress(offset + static_cast<std::uint64_t>(got), blob.size());
    return got;
  };
  put.body_source = std::move(body);
  auto uploaded = client_->send(put);
  if (!uploaded) return "blob upload: " + uploaded.error();
  if (!ok(uploaded->status))
    return "blob upload for " + std::string(label) + ": HTTP " + http::status_text(uploaded->status);
  return std::nullopt;
}

Expected<PushedSite, std::string> RegistryPush::push_site(const PackedSite& site, const std::vector<std::string>& tags,
                                                          const Progress& progress) const {
  if (auto err = push_blob(site.digest, "site layer", site.blob, progress)) return fail(std::move(*err));
  if (auto err = push_blob(sha256_digest(kEmptyConfig), "empty config", kEmptyConfig)) return fail(std::move(*err));

  std::string manifest;
  try {
    manifest = site_manifest(site);
  } catch (const json::exception& e) {
    return fail(std::string("manifest encode: ") + e.what());
  }
  PushedSite pushed;
  pushed.digest = sha256_digest(manifest);
  pushed.reference = base_.substr(8) + "/" + repo_ + "@" + pushed.digest;

  std::vector<std::string> references = tags;
  references.push_back(pushed.digest);
  for (const auto& ref : references) {
    // A digest keeps its colon; a tag is encoded like any other name in a path.
    std::string path_ref = ref == pushed.digest ? ref : path_segment(ref);
    http::Request put = request("PUT", base_ + "/v2/" + repo_path_ + "/manifests/" + path_ref);
    put.headers.push_back({"Content-Type", std::string(kManifestType)});
    put.body = manifest;
    auto res = client_->send(put);
    if (!res) return fail("manifest PUT: " + res.error());
    if (!ok(res->status)) return fail("manifest PUT " + ref + ": HTTP " + http::status_text(res->status) + " " + res->body);
  }
  return pushed;
}

}  // namespace quelt

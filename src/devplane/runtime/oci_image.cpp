/*
 * Reads the JSON documents of an OCI or Docker image and derives what a run needs from them. A
 * pull uses is_index and pick_platform to choose the linux/amd64 manifest of an index,
 * read_manifest for the configuration and layer descriptors, and read_config for Entrypoint, Cmd,
 * Env, WorkingDir and User. command_line, merge_env and resolve_user then give the argument list,
 * the environment and numeric ids, the last from the image's passwd and group texts parsed by
 * table. Readers return a message instead of a value when a field has the wrong shape.
 */
#include "runtime/oci_image.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <regex>

namespace devplane::runtime {
namespace {

using quelt::json;

// Media types marking a document as an index: OCI's and Docker's manifest list.
const char* const kIndexTypes[] = {"application/vnd.oci.image.index.v1+json",
                                   "application/vnd.docker.distribution.manifest.list.v2+json"};

// Layer media types accepted; each is a plain, gzip or zstd tar stream.
const char* const kLayerTypes[] = {
    "application/vnd.oci.image.layer.v1.tar",
    "application/vnd.oci.image.layer.v1.tar+gzip",
    "application/vnd.oci.image.layer.v1.tar+zstd",
    "application/vnd.docker.image.rootfs.diff.tar.gzip",
    "application/vnd.docker.image.rootfs.diff.tar",
};

// Only lowercase hex sha256 digests, matched against the whole string; the regex is built once.
bool valid_digest(const std::string& d) {
  static const std::regex re("sha256:[a-f0-9]{64}");
  return std::regex_match(d, re);
}

// The media type is taken as found, possibly empty; a valid digest and a non-negative integer size
// are required, and `what` names the descriptor in the error.
quelt::Expected<Descriptor, std::string> read_descriptor(const json& doc, const std::string& what) {
  Descriptor d;
  d.media_type = quelt::read_string(doc, "/mediaType");
  d.digest = quelt::read_string(doc, "/digest");
  const json* size = quelt::find(doc, "/size");
  if (!valid_digest(d.digest)) return quelt::fail(what + " has no sha256 digest");
  if (!size || !size->is_number_integer() || size->get<std::int64_t>() < 0)
    return quelt::fail(what + " has no size");
  d.size = size->get<std::int64_t>();
  return d;
}

// A JSON array of strings, or nothing (null, absent); other shapes are an error.
quelt::Expected<std::vector<std::string>, std::string> strings(const json& config, const char* key) {
  // An absent or null key gives an empty list, so an image without Cmd still reads; one non-string
  // item fails the whole list.
  std::vector<std::string> out;
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return out;
  if (!it->is_array()) return quelt::fail(std::string("the image configuration's ") + key + " is not a list");
  for (const auto& v : *it) {
    if (!v.is_string()) return quelt::fail(std::string("the image configuration's ") + key + " holds a non-text item");
    out.push_back(v.get<std::string>());
  }
  return out;
}

bool all_digits(const std::string& s) {
  // At most ten digits, so stoull in number() neither overflows nor throws; empty or signed text
  // is refused.
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<unsigned> number(const std::string& s) {
  if (!all_digits(s)) return std::nullopt;
  unsigned long long v = std::stoull(s);
  // Larger values are refused as ids.
  if (v > 4294967294ull) return std::nullopt;
  return static_cast<unsigned>(v);
}

// name → (id, primary group) from a passwd or group text.
std::map<std::string, std::pair<unsigned, unsigned>> table(const std::string& text, bool passwd) {
  // A passwd line needs four fields (name, password, uid, gid), a group line three, its own id
  // doubling as the pair's second value; the first line for a name wins. Example: "app:x:1000:50:"
  // gives app → (1000, 50), and group line "staff:x:50:" gives staff → (50, 50).
  std::map<std::string, std::pair<unsigned, unsigned>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> fields;
    std::size_t f = 0;
    while (f <= line.size()) {
      std::size_t c = line.find(':', f);
      if (c == std::string::npos) c = line.size();
      fields.push_back(line.substr(f, c - f));
      f = c + 1;
    }
    // Short, nameless, comment and non-numeric lines are skipped rather than refused.
    if (fields.size() < (passwd ? 4u : 3u) || fields[0].empty() || fields[0][0] == '#') continue;
    auto id = number(fields[2]);
    auto gid = passwd ? number(fields[3]) : id;
    if (id && gid && !out.count(fields[0])) out[fields[0]] = {*id, *gid};
  }
  return out;
}

}  // namespace

const char* const kManifestAccept =
    "application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.docker.distribution.manifest.v2+json";

// The response's media type is tried first, then the document's own mediaType; with neither, an
// object with manifests and no layers counts as an index.
bool is_index(const std::string& media_type, const json& doc) {
  for (const char* t : kIndexTypes)
    if (media_type == t) return true;
  const std::string inner = quelt::read_string(doc, "/mediaType");
  for (const char* t : kIndexTypes)
    if (inner == t) return true;
  return doc.is_object() && doc.contains("manifests") && !doc.contains("layers");
}

quelt::Expected<Descriptor, std::string> pick_platform(const json& index) {
  const json* manifests = quelt::find(index, "/manifests");
  if (!manifests || !manifests->is_array()) return quelt::fail(std::string("the image index lists no manifests"));
  // An entry without a platform object is only a fallback, used when no entry names a platform.
  // Example: entries for linux/arm64 and windows/amd64 fail with "it has linux/arm64,
  // windows/amd64".
  const json* fallback = nullptr;
  std::vector<std::string> seen;
  for (const auto& m : *manifests) {
    const json* platform = quelt::find(m, "/platform");
    if (!platform || !platform->is_object()) {
      if (!fallback) fallback = &m;
      continue;
    }
    const std::string os = quelt::read_string(*platform, "/os");
    const std::string arch = quelt::read_string(*platform, "/architecture");
    // The first linux/amd64 entry wins; no variant field is consulted.
    if (os == "linux" && arch == "amd64") return read_descriptor(m, "the linux/amd64 manifest");
    seen.push_back(os + "/" + arch);
  }
  if (fallback && seen.empty()) return read_descriptor(*fallback, "the image's manifest");
  std::string list;
  for (const auto& s : seen) list += (list.empty() ? "" : ", ") + s;
  return quelt::fail("the image has no linux/amd64 variant (it has " + (list.empty() ? std::string("none") : list) + ")");
}

quelt::Expected<ManifestInfo, std::string> read_manifest(const json& manifest) {
  if (!manifest.is_object()) return quelt::fail(std::string("the manifest is not a JSON object"));
  ManifestInfo info;
  const json* config = quelt::find(manifest, "/config");
  if (!config || !config->is_object()) return quelt::fail(std::string("the manifest names no image configuration"));
  auto c = read_descriptor(*config, "the image configuration");
  if (!c) return quelt::fail(c.error());
  info.config = *c;
  const json* layers = quelt::find(manifest, "/layers");
  if (!layers || !layers->is_array()) return quelt::fail(std::string("the manifest lists no layers"));
  // Layers keep manifest order, the order they are applied in, and are numbered from 1 in errors.
  for (std::size_t i = 0; i < layers->size(); ++i) {
    auto l = read_descriptor((*layers)[i], "layer " + std::to_string(i + 1));
    if (!l) return quelt::fail(l.error());
    if (std::find(std::begin(kLayerTypes), std::end(kLayerTypes), l->media_type) == std::end(kLayerTypes))
      return quelt::fail("layer " + std::to_string(i + 1) + " has the type " +
                         (l->media_type.empty() ? std::string("(none)") : l->media_type) +
                         ", which cannot be unpacked (tar, tar+gzip or tar+zstd only)");
    info.layers.push_back(*l);
  }
  return info;
}

quelt::Expected<ImageConfig, std::string> read_config(const json& doc) {
  if (!doc.is_object()) return quelt::fail(std::string("the image configuration is not a JSON object"));
  const std::string os = quelt::read_string(doc, "/os");
  const std::string arch = quelt::read_string(doc, "/architecture");
  // A missing os or architecture is allowed; only a named other platform, e.g. linux/arm64, is
  // refused.
  if ((!os.empty() && os != "linux") || (!arch.empty() && arch != "amd64"))
    return quelt::fail("the image is built for " + os + "/" + arch + ", not linux/amd64");
  ImageConfig out;
  const json* config = quelt::find(doc, "/config");
  // An image without a config object runs with empty settings.
  if (!config || config->is_null()) return out;
  if (!config->is_object()) return quelt::fail(std::string("the image configuration's config is not an object"));
  auto entrypoint = strings(*config, "Entrypoint");
  if (!entrypoint) return quelt::fail(entrypoint.error());
  auto cmd = strings(*config, "Cmd");
  if (!cmd) return quelt::fail(cmd.error());
  auto env = strings(*config, "Env");
  if (!env) return quelt::fail(env.error());
  out.entrypoint = *entrypoint;
  out.cmd = *cmd;
  out.env = *env;
  out.working_dir = quelt::read_string(*config, "/WorkingDir");
  out.user = quelt::read_string(*config, "/User");
  return out;
}

json config_json(const ImageConfig& c) {
  // The keys match those read_config reads inside "config".
  return {{"Entrypoint", c.entrypoint}, {"Cmd", c.cmd}, {"Env", c.env}, {"WorkingDir", c.working_dir}, {"User", c.user}};
}

std::vector<std::string> command_line(const ImageConfig& config, const std::vector<std::string>& command) {
  if (!command.empty()) return command;
  // Example: Entrypoint ["/bin/sh", "-c"] and Cmd ["run"] give ["/bin/sh", "-c", "run"].
  std::vector<std::string> out = config.entrypoint;
  out.insert(out.end(), config.cmd.begin(), config.cmd.end());
  return out;
}

std::vector<std::string> merge_env(const std::vector<std::string>& image_env, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t> at;
  // at maps a name to its slot in out, so a repeated name overwrites in place. Example: image
  // ["PATH=/bin", "A=1"] and extra ["A=2", "B=3"] give ["PATH=/bin", "A=2", "B=3"].
  auto put = [&](const std::string& entry) {
    std::size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string::npos) return;  // "=x" or no value: not a variable
    const std::string name = entry.substr(0, eq);
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = entry;
    } else {
      at[name] = out.size();
      out.push_back(entry);
    }
  };
  for (const auto& e : image_env) put(e);
  for (const auto& e : extra) put(e);
  return out;
}

quelt::Expected<UserIds, std::string> resolve_user(const std::string& user, const std::string& passwd,
                                                   const std::string& group) {
  // An empty User gives uid 0 and gid 0.
  if (user.empty()) return UserIds{};
  const std::size_t colon = user.find(':');
  // Text before the first colon is the user, the rest the group; "app:" has an empty group and
  // keeps the user's.
  const std::string u = user.substr(0, colon);
  const std::string g = colon == std::string::npos ? "" : user.substr(colon + 1);
  if (u.empty()) return quelt::fail("the image's user \"" + user + "\" names no user");
  UserIds ids;
  // A numeric user need not be listed. When several passwd lines share the uid, the group of the
  // last in name order wins, since the map iterates sorted by name.
  if (auto n = number(u)) {
    ids.uid = *n;
    ids.gid = 0;  // a user the image does not list has group 0
    auto users = table(passwd, true);
    for (const auto& [name, pair] : users)
      if (pair.first == *n) ids.gid = pair.second;
  } else {
    // A user name must be in passwd; uid and primary group come from its line.
    auto users = table(passwd, true);
    auto it = users.find(u);
    if (it == users.end()) return quelt::fail("the image's user \"" + u + "\" is not in its /etc/passwd");
    ids.uid = it->second.first;
    ids.gid = it->second.second;
  }
  // A group in User overrides the primary group, as a number or through the group text.
  if (!g.empty()) {
    if (auto n = number(g)) {
      ids.gid = *n;
    } else {
      auto groups = table(group, false);
      auto it = groups.find(g);
      if (it == groups.end()) return quelt::fail("the image's group \"" + g + "\" is not in its /etc/group");
      ids.gid = it->second.first;
    }
  }
  return ids;
}

}  // namespace devplane::runtime

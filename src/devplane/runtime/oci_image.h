// The parts of an OCI image that running it needs: which manifest of an index fits
// this machine, the layers of a manifest, and the process settings of the image
// configuration (Entrypoint, Cmd, Env, WorkingDir, User). Docker's schema 2
// manifests and manifest lists are read the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "expected.h"
#include "json_util.h"

namespace devplane::runtime {

struct Descriptor {
  std::string media_type;
  std::string digest;  // "sha256:…"
  std::int64_t size = 0;
};

// The Accept header value asking for every manifest and index type read here.
extern const char* const kManifestAccept;

bool is_index(const std::string& media_type, const quelt::json& doc);

// The manifest for linux/amd64 in an index (the first one; a manifest without a
// platform is taken when nothing names one).
quelt::Expected<Descriptor, std::string> pick_platform(const quelt::json& index);

struct ManifestInfo {
  Descriptor config;
  std::vector<Descriptor> layers;
};

// Reads an image manifest; refuses layer types that cannot be unpacked here.
quelt::Expected<ManifestInfo, std::string> read_manifest(const quelt::json& manifest);

struct ImageConfig {
  std::vector<std::string> entrypoint;
  std::vector<std::string> cmd;
  std::vector<std::string> env;  // "NAME=value"
  std::string working_dir;
  std::string user;
};

quelt::Expected<ImageConfig, std::string> read_config(const quelt::json& config);
quelt::json config_json(const ImageConfig& config);

// Entrypoint followed by Cmd; a non-empty `command` replaces both (a one-off run).
std::vector<std::string> command_line(const ImageConfig& config, const std::vector<std::string>& command = {});

// The environment inside: the image's Env, then `extra` ("NAME=value"; a later name
// replaces an earlier one), in first-seen order.
std::vector<std::string> merge_env(const std::vector<std::string>& image_env, const std::vector<std::string>& extra);

struct UserIds {
  unsigned uid = 0;
  unsigned gid = 0;
};

// Resolves the image's User ("", "uid", "uid:gid", "name", "name:group") against the
// passwd and group texts of the image (either may be empty).
quelt::Expected<UserIds, std::string> resolve_user(const std::string& user, const std::string& passwd,
                                                   const std::string& group);

}  // namespace devplane::runtime

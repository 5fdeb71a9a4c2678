// The app manifest, `app.toml`: its model, the loader and the writer.
//
// Every optional key keeps "absent" apart from "present but blank" (an
// `image = ""` is present); callers decide what blank means. Keys the model does
// not know are ignored everywhere, so a misspelt key is dropped silently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "expected.h"

namespace quelt {

inline constexpr const char* kManifestFile = "app.toml";

struct DeployTable {
  bool operator==(const DeployTable&) const = default;
  std::optional<std::string> image;
};

struct HttpChecks {
  bool operator==(const HttpChecks&) const = default;
  std::optional<std::string> path;
  std::optional<std::string> interval;  // a duration, see parse_duration_secs
  std::optional<std::string> timeout;   // a duration
};

struct HttpTable {
  bool operator==(const HttpTable&) const = default;
  std::optional<std::int64_t> port;
  HttpChecks checks;
};

struct ScaleTable {
  bool operator==(const ScaleTable&) const = default;
  std::optional<std::int64_t> replicas;
  std::optional<std::string> size;
};

struct NetworkTable {
  bool operator==(const NetworkTable&) const = default;
  std::optional<std::string> network;
  std::optional<std::vector<std::string>> security_groups;
};

struct CronTable {
  bool operator==(const CronTable&) const = default;
  std::optional<std::string> schedule;
  std::optional<std::vector<std::string>> command;
};

struct StaticTable {
  bool operator==(const StaticTable&) const = default;
  std::optional<std::string> dir;
  bool spa = false;
  std::optional<std::string> not_found;
  std::optional<std::vector<std::string>> immutable;
};

// An `[env]` value taken from a project secret: `KEY = { secret = "NAME", key = "K" }`.
struct SecretKeyRef {
  bool operator==(const SecretKeyRef&) const = default;
  std::string secret;
  std::string key;
};

struct AppToml {
  bool operator==(const AppToml&) const = default;
  std::string app;
  std::optional<std::string> project;
  std::string kind = "web";
  DeployTable deploy;
  HttpTable http;
  std::map<std::string, std::string> env;  // ordered: also the order it is serialised in
  std::map<std::string, SecretKeyRef> env_secrets;  // `[env]` keys read from secrets; never also in `env`
  ScaleTable scale;
  NetworkTable network;
  CronTable cron;
  StaticTable static_site;  // the `[static]` table
};

// Reads `app.toml` from the working directory, every call afresh.
// Missing, unreadable or not UTF-8: code 4 "no app.toml in the current directory …".
// Syntax error, wrong type or missing `app`: code 2 "invalid app.toml: " + the reason,
// which carries the line and column.
Expected<AppToml, CliError> load_app_toml();

// The mapping half of load_app_toml for text already in memory; errors are code 2.
Expected<AppToml, CliError> parse_app_toml(std::string_view text);

// The manifest as a TOML document: `app`, `project`, `kind`, then one table per
// sub-table (deploy, http, http.checks, env, scale, network, cron, static), each
// after an empty line, absent keys left out. `[http]` is written only when it holds
// a key of its own. Every line ends with "\n". Text that is not valid UTF-8 is
// written with U+FFFD in place of the bad bytes, so the result always loads again.
std::string render_app_toml(const AppToml& manifest);

// What keeps a loaded manifest from deploying, in a fixed order: a blank `app`,
// a missing `[deploy] image` (except for a static site, whose image is the
// artifact deploy pushes from `[static] dir`), a cron app without a schedule, a
// web app without a port. Kinds, sizes, durations and ranges are not judged here.
std::vector<std::string> manifest_problems(const AppToml& manifest);

}  // namespace quelt

// `env pull`: the variables the app runs with, written into a .env file for
// running it on this machine. They are put together as the platform does for a
// deployment: every key of the app's own secret "app-{app}", then the manifest's
// `[env]` (a text as it is, a `{ secret, key }` reference as that key of that
// project secret), the manifest winning. Values go to the file only, which is
// created with mode 0600 and never replaces one without --force; what is printed
// names keys, never values.
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <CLI/CLI.hpp>

#include "atomic_file.h"
#include "command_table.h"
#include "context.h"
#include "dotenv.h"
#include "manifest.h"
#include "secrets.h"
#include "session.h"
#include "url.h"

namespace quelt {
namespace {

struct EnvPullOptions {
  std::string file = ".env";
  bool force = false;
};

CliError already_exists(const std::string& file) {
  return make_error(Code::Conflict, file + " already exists — pass --force to replace it");
}

// Anything at all under the name, a dangling symbolic link included.
bool name_taken(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The manifest in the directory, or nothing when there is none. One that is there
// but cannot be read is an error: pulling without its variables would write a
// file that looks complete and is not.
Expected<std::optional<AppToml>, CliError> manifest_here() {
  Expected<AppToml, CliError> loaded = load_app_toml();
  if (loaded) return std::optional<AppToml>(std::move(*loaded));
  if (loaded.error().code == Code::NotFound) return std::optional<AppToml>();
  return fail(loaded.error());
}

// `[env]` resolved into `env` over what is already there; each referenced secret
// is revealed once.
MaybeError add_manifest_env(const Api& api, const std::string& project, const json& secrets, const AppToml& manifest,
                            SecretMap& env) {
  for (const auto& [key, value] : manifest.env) env[key] = value;
  std::map<std::string, SecretMap> revealed;
  for (const auto& [key, ref] : manifest.env_secrets) {
    auto have = revealed.find(ref.secret);
    if (have == revealed.end()) {
      Expected<const json*, CliError> found = find_secret(secrets, ref.secret);
      if (!found) return found.error();
      if (!*found) return make_error(Code::NotFound, "env." + key + ": secret '" + ref.secret + "' does not exist");
      Expected<SecretMap, CliError> data = reveal_secret(api, project, **found, ref.secret);
      if (!data) return data.error();
      have = revealed.emplace(ref.secret, std::move(*data)).first;
    }
    auto value = have->second.find(ref.key);
    if (value == have->second.end()) {
      return make_error(Code::NotFound,
                        "env." + key + ": secret '" + ref.secret + "' has no key '" + ref.key + "'");
    }
    env[key] = value->second;
  }
  return std::nullopt;
}

MaybeError cmd_env_pull(Session& s, const EnvPullOptions& c) {
  const Output& out = s.out();
  // Refused before anything is revealed: every reveal is on the record.
  if (!c.force && name_taken(c.file)) return already_exists(c.file);
  Expected<std::optional<AppToml>, CliError> manifest = manifest_here();
  if (!manifest) return manifest.error();
  Expected<AppContext, CliError> ctx = s.context(ContextStep::Connect);
  if (!ctx) return ctx.error();
  const Api& api = *ctx->api;

  Expected<json, CliError> secrets = api.get(api_path("/v1/projects/{}/secrets", {ctx->project}));
  if (!secrets) return secrets.error();
  SecretMap env;
  const std::string own = "app-" + ctx->app;
  Expected<const json*, CliError> found = find_secret(*secrets, own);
  if (!found) return found.error();
  if (*found) {
    Expected<SecretMap, CliError> data = reveal_secret(api, ctx->project, **found, own);
    if (!data) return data.error();
    env = std::move(*data);
  }

  // The manifest's variables are the app's only when it describes this very app.
  const std::optional<AppToml>& m = *manifest;
  if (m && m->app == ctx->app && (!m->project || *m->project == ctx->project)) {
    if (MaybeError err = add_manifest_env(api, ctx->project, *secrets, *m, env)) return err;
  } else if (m) {
    out.line("• " + std::string(kManifestFile) + " describes another app; only the secret " + own + " is pulled.");
  }

  // What a .env line cannot hold stays out, by name: a key that is no variable
  // name (`secrets set` takes any), or a value over several lines.
  json skipped = json::array();
  for (auto it = env.begin(); it != env.end();) {
    const char* why = !is_env_name(it->first)     ? "not an environment variable name"
                      : !fits_env_line(it->second) ? "its value spans lines, which a .env line cannot hold"
                                                   : nullptr;
    if (!why) {
      ++it;
      continue;
    }
    out.line("⚠ Left out '" + it->first + "': " + why + ".");
    skipped.push_back(it->first);
    it = env.erase(it);
  }

  const std::string text = render_env_lines(env);
  const int err = c.force ? replace_file(c.file, text, 0600) : create_file(c.file, text, 0600);
  if (err == EEXIST && !c.force) return already_exists(c.file);
  if (err) return make_error(Code::Failure, "cannot write " + c.file + ": " + std::strerror(err));

  json keys = json::array();
  std::string names;
  for (const auto& [key, value] : env) {
    keys.push_back(key);
    names += (names.empty() ? ": " : ", ") + key;
  }
  out.line("✓ Wrote " + std::to_string(env.size()) + " variable(s) to " + c.file + names + ".");
  out.success(json{{"app", ctx->app}, {"file", c.file}, {"keys", std::move(keys)}, {"skipped", std::move(skipped)}});
  return std::nullopt;
}

}  // namespace

Run env_pull_command(CLI::App& app, Options& options) {
  EnvPullOptions& o = options.get<EnvPullOptions>();
  app.add_option("file", o.file, "The file to write (default: .env)")->type_name("FILE");
  app.add_flag("--force", o.force, "Replace the file when it exists");
  return run_with(o, cmd_env_pull);
}

}  // namespace quelt

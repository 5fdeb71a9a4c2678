// `secrets`: an app's environment secrets, all kept in one project secret named
// "app-{app}". The client never edits one key on the server: it reveals the whole
// map, changes it locally and writes the whole map back, then either stops
// (--stage) or redeploys the app from the app.toml in the directory.
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "command_table.h"
#include "context.h"
#include "deploy.h"
#include "dotenv.h"
#include "manifest.h"
#include "secrets.h"
#include "session.h"
#include "text.h"
#include "url.h"

namespace quelt {
namespace {

CliError bad_response(const std::string& what) { return make_error(Code::Failure, "bad response: " + what); }

}  // namespace

Expected<const json*, CliError> find_secret(const json& list, const std::string& name) {
  // Treating a malformed list as empty would make the next write wipe every key.
  if (!list.is_array()) return fail(bad_response("the secret list is not an array"));
  for (const json& item : list) {
    if (has_string(item, "/spec/name") && read_string(item, "/spec/name") == name) return &item;
  }
  return static_cast<const json*>(nullptr);
}

Expected<SecretMap, CliError> reveal_secret(const Api& api, const std::string& project, const json& secret,
                                            const std::string& name) {
  if (!has_string(secret, "/metadata/id")) return fail(bad_response("secret " + name + " has no id"));
  Expected<json, CliError> revealed = api.post(
      api_path("/v1/projects/{}/secrets/{}/reveal", {project, read_string(secret, "/metadata/id")}), json::object());
  if (!revealed) return fail(revealed.error());
  const json* data = find(*revealed, "/data");
  if (!data || !data->is_object()) return fail(bad_response("the reveal of " + name + " has no \"data\" object"));
  SecretMap map;
  for (const auto& [key, value] : data->items()) {
    // Never the value itself in the message: it is a secret.
    if (!value.is_string()) return fail(bad_response("the value of " + key + " in " + name + " is not a string"));
    map[key] = value.get<std::string>();
  }
  return map;
}

namespace {

struct SecretsSetOptions {
  std::vector<std::string> pairs;
  bool stage = false;
};
struct SecretsUnsetOptions {
  std::string key;
  bool stage = false;
};
struct SecretsImportOptions {
  bool stage = false;
};

// The secret's id, or nothing when the project has no such secret.
Expected<std::optional<std::string>, CliError> existing_secret_id(const Api& api, const std::string& project,
                                                                  const std::string& name) {
  Expected<json, CliError> list = api.get(api_path("/v1/projects/{}/secrets", {project}));
  if (!list) return fail(list.error());
  Expected<const json*, CliError> found = find_secret(*list, name);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<std::string>();
  if (!has_string(**found, "/metadata/id")) return fail(bad_response("secret " + name + " has no id"));
  return std::optional<std::string>(read_string(**found, "/metadata/id"));
}

Expected<SecretMap, CliError> current_secret_map(const Api& api, const std::string& project,
                                                 const std::string& name) {
  Expected<json, CliError> list = api.get(api_path("/v1/projects/{}/secrets", {project}));
  if (!list) return fail(list.error());
  Expected<const json*, CliError> found = find_secret(*list, name);
  if (!found) return fail(found.error());
  if (!*found) return SecretMap();
  return reveal_secret(api, project, **found, name);
}

MaybeError write_secret(const Api& api, const std::string& project, const std::string& name, const SecretMap& map) {
  Expected<std::optional<std::string>, CliError> id = existing_secret_id(api, project, name);
  if (!id) return id.error();
  json data = json::object();
  for (const auto& [key, value] : map) data[key] = value;

  Expected<json, CliError> sent = json(nullptr);
  if (!map.empty() && !*id) {
    sent = api.post(api_path("/v1/projects/{}/secrets", {project}), json{{"spec", {{"data", data}, {"name", name}}}});
  } else if (!map.empty()) {
    sent = api.patch(api_path("/v1/projects/{}/secrets/{}", {project, **id}), json{{"spec", {{"data", data}}}});
  } else if (*id) {
    // The last key removed removes the project secret.
    sent = api.del(api_path("/v1/projects/{}/secrets/{}", {project, **id}));
  }
  if (!sent) return sent.error();
  return std::nullopt;
}

// After the secret is written: stop when staged; else redeploy, but only when the
// app.toml here describes that very app in that very project, so a secret change
// never rolls out some other app that happens to live in the directory.
MaybeError finish_secret_change(const Session& s, const Api& api, const std::string& project, const std::string& app,
                                bool stage, const std::string& summary) {
  const Output& out = s.out();
  if (stage) {
    out.line("✓ Secrets " + summary + " (staged — deploy to apply).");
    out.success(json{{"app", app}, {"staged", true}});
    return std::nullopt;
  }
  Expected<AppToml, CliError> manifest = load_app_toml();
  bool same_app = false;
  if (manifest && manifest->app == app) {
    Expected<std::string, CliError> manifest_project = resolve_project(s.globals().overrides(), *manifest);
    same_app = manifest_project && *manifest_project == project;
  }
  if (same_app) {
    Expected<json, CliError> posted = post_deploy_spec(api, project, *manifest, std::nullopt);
    if (!posted) return posted.error();
    out.line("✓ Secrets " + summary + "; redeploying.");
  } else {
    out.line("✓ Secrets " + summary + ". Run `quelt deploy` to roll the change out.");
  }
  out.success(json{{"app", app}, {"applied", true}});
  return std::nullopt;
}

Expected<std::string, CliError> read_stdin() {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(make_error(Code::Failure, std::string("cannot read standard input: ") + std::strerror(errno)));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// The shared part of set, unset and import: reveal the map, change it with
// `change` (which names what it did, or fails), write it back, then redeploy or stop.
MaybeError change_secrets(Session& s, bool stage,
                          const std::function<Expected<std::string, CliError>(SecretMap&)>& change) {
  Expected<AppContext, CliError> ctx = s.context(ContextStep::Connect);
  if (!ctx) return ctx.error();
  const Api& api = *ctx->api;
  const std::string secret = "app-" + ctx->app;

  Expected<SecretMap, CliError> map = current_secret_map(api, ctx->project, secret);
  if (!map) return map.error();
  Expected<std::string, CliError> summary = change(*map);
  if (!summary) return summary.error();
  if (MaybeError err = write_secret(api, ctx->project, secret, *map)) return err;
  return finish_secret_change(s, api, ctx->project, ctx->app, stage, *summary);
}

MaybeError cmd_secrets_list(Session& s, const NoOptions&) {
  const Output& out = s.out();
  Expected<AppContext, CliError> ctx = s.context(ContextStep::Connect);
  if (!ctx) return ctx.error();
  const std::string secret = "app-" + ctx->app;
  Expected<json, CliError> list = ctx->api->get(api_path("/v1/projects/{}/secrets", {ctx->project}));
  if (!list) return list.error();
  Expected<const json*, CliError> found = find_secret(*list, secret);
  if (!found) return found.error();
  const json* keys = *found ? find(**found, "/spec/keys") : nullptr;
  json key_list = keys ? *keys : json::array();
  if (key_list.is_array()) {
    for (const json& key : key_list) out.line(key.is_string() ? key.get<std::string>() : std::string());
  }
  out.success(json{{"app", ctx->app}, {"keys", std::move(key_list)}});
  return std::nullopt;
}

MaybeError cmd_secrets_set(Session& s, const SecretsSetOptions& c) {
  // The arguments are checked before any request.
  for (const std::string& pair : c.pairs) {
    if (pair.find('=') == std::string::npos) return make_error(Code::Usage, "bad KEY=VALUE: '" + pair + "'");
  }
  return change_secrets(s, c.stage, [&c](SecretMap& map) -> Expected<std::string, CliError> {
    for (const std::string& pair : c.pairs) {
      std::size_t eq = pair.find('=');
      map[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return "set " + std::to_string(c.pairs.size()) + " key(s)";
  });
}

MaybeError cmd_secrets_unset(Session& s, const SecretsUnsetOptions& c) {
  return change_secrets(s, c.stage, [&c](SecretMap& map) -> Expected<std::string, CliError> {
    if (map.erase(c.key) == 0) return fail(make_error(Code::NotFound, "no such secret key '" + c.key + "'"));
    return "unset '" + c.key + "'";
  });
}

MaybeError cmd_secrets_import(Session& s, const SecretsImportOptions& c) {
  // The input is read before anything else, so a broken .env costs no request.
  Expected<std::string, CliError> text = read_stdin();
  if (!text) return text.error();
  auto pairs = parse_env_lines(*text);
  if (!pairs) return pairs.error();
  std::vector<std::pair<std::string, std::string>> imported = std::move(*pairs);
  return change_secrets(s, c.stage, [&imported](SecretMap& map) -> Expected<std::string, CliError> {
    for (auto& [key, value] : imported) map[key] = std::move(value);
    return "imported " + std::to_string(imported.size()) + " key(s)";
  });
}

void add_stage_flag(CLI::App& app, bool& stage) {
  app.add_flag("--stage", stage, "Store the change without redeploying the app");
}

}  // namespace

Run secrets_list_command(CLI::App&, Options& options) {
  return run_with(options.get<NoOptions>(), cmd_secrets_list);
}

Run secrets_set_command(CLI::App& app, Options& options) {
  SecretsSetOptions& o = options.get<SecretsSetOptions>();
  app.add_option("pairs", o.pairs, "One or more KEY=VALUE pairs")->type_name("KEY=VALUE")->required();
  add_stage_flag(app, o.stage);
  return run_with(o, cmd_secrets_set);
}

Run secrets_unset_command(CLI::App& app, Options& options) {
  SecretsUnsetOptions& o = options.get<SecretsUnsetOptions>();
  app.add_option("key", o.key, "The key to remove")->type_name("KEY")->required();
  add_stage_flag(app, o.stage);
  return run_with(o, cmd_secrets_unset);
}

Run secrets_import_command(CLI::App& app, Options& options) {
  SecretsImportOptions& o = options.get<SecretsImportOptions>();
  add_stage_flag(app, o.stage);
  return run_with(o, cmd_secrets_import);
}

}  // namespace quelt

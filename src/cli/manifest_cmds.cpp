// The commands that work on app.toml itself: init, validate and diff; and launch,
// which is init followed by deploy.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "atomic_file.h"
#include "command_table.h"
#include "command_tree.h"
#include "context.h"
#include "deploy.h"
#include "fd_io.h"
#include "manifest.h"
#include "manifest_cmds.h"
#include "text.h"
#include "url.h"

namespace quelt {
namespace {

// The working directory's last component, or "app" when there is none to take.
std::string default_app_name() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return "app";
  std::string name = cwd.filename().string();
  if (name.empty()) return "app";
  return to_valid_utf8(name);
}

CliError write_failure(int err) {
  return make_error(Code::Failure, std::string("cannot write ") + kManifestFile + ": " + std::strerror(err));
}

CliError already_exists() {
  return make_error(Code::Conflict, "app.toml already exists (edit it, or delete it to re-init)");
}

// Creates app.toml holding `text`, whole or not at all. It never replaces a file
// that appeared since the check, nor follows a dangling symlink.
MaybeError create_manifest_file(const std::string& text) {
  int err = create_file(kManifestFile, text, 0666);
  if (err == EEXIST) return already_exists();
  if (err) return write_failure(err);
  return std::nullopt;
}

struct LaunchOptions {
  InitOptions init;
  bool detach = false;
  std::string timeout = "5m";
};

// Writes a first app.toml; also the first step of `launch`.
MaybeError cmd_init(Session& s, const InitOptions& c) {
  const Output& out = s.out();
  const std::optional<std::string>& name = c.name;
  const std::string& kind = c.kind;
  // Anything at all under that name counts: a directory, or a symlink to nowhere.
  struct stat st;
  if (::lstat(kManifestFile, &st) == 0) return already_exists();

  AppToml m;
  m.app = name ? *name : default_app_name();
  m.kind = kind;
  m.deploy.image = c.image;
  if (kind == "web") m.http.port = c.port.value_or(8080);
  m.scale.replicas = 1;
  m.static_site.spa = false;

  if (MaybeError err = create_manifest_file(render_app_toml(m))) return err;
  out.line(std::string("✓ Wrote ") + kManifestFile + " for app '" + m.app + "'.");
  out.success(json{{"app", m.app}, {"file", kManifestFile}, {"kind", m.kind}});
  return std::nullopt;
}

// An --image given to `launch` is written into the new manifest and also
// overrides the image of the deploy.
MaybeError cmd_launch(Session& s, const LaunchOptions& c) {
  if (MaybeError err = cmd_init(s, c.init)) return err;
  return cmd_deploy(s, DeployOptions{c.init.image, c.detach, c.timeout});
}

MaybeError cmd_validate(Session& s, const NoOptions&) {
  const Output& out = s.out();
  Expected<AppToml, CliError> loaded = load_app_toml();
  if (!loaded) return std::move(loaded).error();
  const AppToml& m = *loaded;

  const std::vector<std::string> problems = manifest_problems(m);

  // A manifest that cannot be deployed for want of a project is not valid either,
  // and that is reported before the lint problems.
  Expected<std::string, CliError> project = resolve_project(s.globals().overrides(), m);
  if (!project) return std::move(project).error();

  if (!problems.empty()) {
    std::string message;
    for (const std::string& problem : problems) {
      out.line("✗ " + problem);
      if (!message.empty()) message += "; ";
      message += problem;
    }
    return make_error(Code::Usage, message);
  }
  out.line("✓ app.toml is valid.");
  out.success(json{{"valid", true}});
  return std::nullopt;
}

MaybeError cmd_diff(Session& s, const NoOptions&) {
  const Output& out = s.out();
  Expected<AppToml, CliError> loaded = load_app_toml();
  if (!loaded) return std::move(loaded).error();
  const AppToml& m = *loaded;
  Expected<std::string, CliError> project = resolve_project(s.globals().overrides(), m);
  if (!project) return std::move(project).error();
  Expected<Api, CliError> api = s.api();
  if (!api) return std::move(api).error();
  // The manifest's own app, not --app: diff compares this file with its app.
  Expected<std::string, CliError> id = app_id_by_name(*api, *project, m.app);
  if (!id) return std::move(id).error();
  Expected<json, CliError> server = api->get(api_path("/v1/projects/{}/apps/{}", {*project, *id}));
  if (!server) return std::move(server).error();

  json diff = json::array();
  if (m.deploy.image && !m.deploy.image->empty()) {
    std::string server_image = read_string(*server, "/spec/image");
    if (*m.deploy.image != server_image) {
      diff.push_back({{"field", "image"}, {"local", *m.deploy.image}, {"server", server_image}});
    }
  }
  std::int64_t local_replicas = m.scale.replicas.value_or(1);
  std::int64_t server_replicas = read_int(*server, "/spec/replicas", 0);
  if (local_replicas != server_replicas) {
    diff.push_back({{"field", "replicas"}, {"local", local_replicas}, {"server", server_replicas}});
  }

  // An [env] value read from a secret is compared as the reference the spec sends.
  for (const auto& [key, ref] : m.env_secrets) {
    json local = {{"secretKeyRef", {{"key", ref.key}, {"name", ref.secret}}}};
    const json* env = find(*server, "/spec/env");
    json remote = env && env->is_object() && env->contains(key) ? (*env)[key] : json(nullptr);
    if (local != remote) diff.push_back({{"field", "env." + key}, {"local", local}, {"server", remote}});
  }

  for (const json& d : diff) {
    out.line("~ " + d["field"].get<std::string>() + ": local=" + dump_compact(d["local"]) +
             " server=" + dump_compact(d["server"]));
  }
  if (diff.empty()) out.line("✓ app.toml matches the server's desired state.");
  bool in_sync = diff.empty();
  out.success(json{{"diff", std::move(diff)}, {"inSync", in_sync}});
  return std::nullopt;
}

void add_init_flags(CLI::App& app, InitOptions& o) {
  app.add_option("--name", o.name, "The app's name (default: the directory's name)")->type_name("NAME");
  app.add_option("--image", o.image, "The container image to deploy")->type_name("IMAGE");
  app.add_option("--port", o.port, "The port a web app listens on (default 8080)")
      ->check(signed_64())
      ->type_name("PORT");
  app.add_option("--kind", o.kind, "web, worker, cron or static")->type_name("KIND")->capture_default_str();
}

}  // namespace

Run init_command(CLI::App& app, Options& options) {
  InitOptions& o = options.get<InitOptions>();
  add_init_flags(app, o);
  return run_with(o, cmd_init);
}

Run launch_command(CLI::App& app, Options& options) {
  LaunchOptions& o = options.get<LaunchOptions>();
  add_init_flags(app, o.init);
  add_wait_flags(app, o.detach, o.timeout);
  return run_with(o, cmd_launch);
}

Run validate_command(CLI::App&, Options& options) { return run_with(options.get<NoOptions>(), cmd_validate); }
Run diff_command(CLI::App&, Options& options) { return run_with(options.get<NoOptions>(), cmd_diff); }

}  // namespace quelt

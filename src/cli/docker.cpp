// Docker and Podman integration: the credential-helper protocol that hands the
// registry our own bearer token, and `configure-docker`, which registers the
// helper for a registry host and puts the helper's link beside the executable.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "command_table.h"
#include "credentials.h"
#include "defaults.h"
#include "docker.h"
#include "docker_config.h"
#include "json_util.h"
#include "session.h"
#include "text.h"

namespace quelt {
namespace {

constexpr const char* kHelperName = "quelt";
constexpr const char* kHelperLink = "docker-credential-quelt";

// The helper's input is one server address; more than this is not one.
constexpr std::size_t kMaxHelperInput = 64 * 1024;

// The helper's input, or nullopt when it is longer than kMaxHelperInput.
std::optional<std::string> read_helper_input() {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";  // an unreadable input counts as empty
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxHelperInput) return std::nullopt;
  }
}

int helper_get() {
  std::optional<std::string> input = read_helper_input();
  if (!input) {
    write_stderr("input too long: a server address is at most 64 KiB\n");
    return 2;
  }
  std::optional<Credentials> creds = Credentials::resolve(std::nullopt);
  if (!creds) {
    write_stderr("not logged in — run `quelt login` or set QUELT_API_TOKEN\n");
    return 3;
  }
  const bool key = creds->key_mode();
  auto token = fresh_session(*creds);
  if (!token) {
    write_stderr(token.error() + "\n");
    return 3;
  }
  write_stdout(helper_record(*input, key, *token));
  return 0;
}

// The running executable: its directory and file name.
struct Executable {
  std::string dir;
  std::string name;
  std::string error;
};

Executable locate_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {"", "", ec.message()};
  if (!exe.has_parent_path() || exe.parent_path().empty()) {
    return {"", "", "cannot locate the quelt binary directory"};
  }
  std::string name = exe.filename().string();
  return {exe.parent_path().string(), name.empty() ? "quelt" : name, ""};
}

// Points `link` at `target` (a name in the same directory). Only a link is ever
// replaced: anything else at that path belongs to someone and stays. The new link
// is made under a temporary name and renamed into place, so the path never goes
// missing while another process looks it up.
std::string make_helper_link(const std::string& link, const std::string& target) {
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    return link + " exists and is not a symbolic link; it was left as it is";
  }
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = link + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    if (::symlink(target.c_str(), tmp.c_str()) == 0) break;
    if (errno != EEXIST || attempt >= 16) return std::strerror(errno);
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::strerror(err);
  }
  return "";
}

struct ConfigureDockerOptions {
  std::string registry = kDefaultRegistryHost;
};

}  // namespace

int credential_helper(const std::string& verb) {
  if (verb == "get") return helper_get();
  if (verb == "store" || verb == "erase") return 0;
  if (verb == "list") {
    write_stdout("{}");
    return 0;
  }
  write_stderr("docker-credential-quelt: unknown verb '" + verb + "'\n");
  return 2;
}

namespace {

MaybeError cmd_configure_docker(Session& s, const ConfigureDockerOptions& c) {
  const Output& out = s.out();
  const std::string& registry = c.registry;
  if (is_blank(registry)) return make_error(Code::Usage, "no registry — pass --registry HOST");

  auto where = docker_config_dir();
  if (!where) return make_error(Code::Failure, where.error());
  std::error_code ec;
  std::filesystem::create_directories(where->dir, ec);
  if (ec) return make_error(Code::Failure, "cannot create " + where->display + ": " + ec.message());

  const std::string config = where->dir + "/config.json";
  if (auto err = set_cred_helper(config, registry, kHelperName)) return make_error(Code::Failure, *err);

  // The link is a convenience: without it the configuration is still right, so a
  // failure here only changes what we report.
  Executable exe = locate_executable();
  std::string link;
  std::string link_error = exe.error;
  if (link_error.empty()) {
    link = exe.dir + "/" + kHelperLink;
    link_error = make_helper_link(link, exe.name);
  }

  json data = {{"registry", registry}, {"helper", kHelperName}, {"config", config}, {"shim", nullptr}};
  if (link_error.empty()) {
    data["shim"] = link;
    out.line("✓ Configured docker/podman to use the quelt credential helper for " + registry + ".\n  helper: " + link);
  } else {
    out.line("✓ Configured credHelpers for " + registry + ", but could not create the docker-credential-quelt shim (" +
             link_error + ").\n  Create it by hand next to quelt: ln -s quelt docker-credential-quelt");
  }
  out.success(std::move(data));
  return std::nullopt;
}

// Reached by name it behaves as when started as the helper: it ends the process
// with the protocol's status.
MaybeError cmd_credential_helper(Session&, const CredentialHelperOptions& c) { std::exit(credential_helper(c.verb)); }

}  // namespace

Run configure_docker_command(CLI::App& app, Options& options) {
  ConfigureDockerOptions& o = options.get<ConfigureDockerOptions>();
  app.add_option("--registry", o.registry, "The registry host that Docker and Podman reach with quelt's login")
      ->type_name("REGISTRY")
      ->capture_default_str();
  return run_with(o, cmd_configure_docker);
}

Run credential_helper_command(CLI::App& app, Options& options) {
  CredentialHelperOptions& o = options.get<CredentialHelperOptions>();
  app.add_option("verb", o.verb, "One of: get | store | erase | list")->type_name("VERB")->required();
  return run_with(o, cmd_credential_helper);
}

}  // namespace quelt

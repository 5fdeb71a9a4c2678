#include "context.h"

#include "atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <unistd.h>

#include "atomic_file.h"
#include "fd_io.h"
#include "json_util.h"
#include "text.h"

namespace quelt {
namespace {

// The saved project, when the file exists and holds an object whose `project`
// is a string; anything else counts as no saved project.
std::optional<std::string> saved_project() {
  std::optional<std::string> path = context_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  json doc;
  std::string error;
  if (!parse_strict(text.str(), doc, error) || !doc.is_object()) return std::nullopt;
  auto it = doc.find("project");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> context_path() {
  const char* home = std::getenv("HOME");
  // An empty HOME would put the file under the working directory: treat it as unset.
  if (!home || !*home || !is_valid_utf8(home)) return std::nullopt;
  return (std::filesystem::path(home) / ".config" / "quelt" / "context.json").string();
}

Expected<std::string, CliError> resolve_project(const Overrides& flags, const std::optional<AppToml>& manifest) {
  std::optional<std::string> project = flags.project;
  if (!project && manifest) project = manifest->project;
  if (!project) project = saved_project();
  if (!project || is_blank(*project)) {
    return fail(make_error(Code::Usage, "no project — pass --project, set it in app.toml, or `quelt projects use <p>`"));
  }
  return *project;
}

Expected<std::string, CliError> resolve_app(const Overrides& flags, const std::optional<AppToml>& manifest) {
  std::optional<std::string> app = flags.app;
  if (!app && manifest) app = manifest->app;
  if (!app || is_blank(*app)) {
    return fail(make_error(Code::Usage, "no app — pass -a/--app or run inside a directory with an app.toml"));
  }
  return *app;
}

MaybeError save_default_project(const std::string& project) {
  std::optional<std::string> path = context_path();
  if (!path) return make_error(Code::Failure, "HOME not set");
  if (int err = create_private_dirs(std::filesystem::path(*path).parent_path().string()))
    return make_error(Code::Failure, std::strerror(err));

  std::string text = dump_pretty(json{{"project", project}});
  if (int err = replace_file(*path, text, 0644)) return make_error(Code::Failure, std::strerror(err));
  return std::nullopt;
}

}  // namespace quelt

// `projects`: list the projects of every organisation, or set the saved default.
#include <CLI/CLI.hpp>

#include "command_table.h"
#include "context.h"
#include "session.h"
#include "url.h"

namespace quelt {
namespace {

struct ProjectsUseOptions {
  std::string project;
};

MaybeError cmd_projects_use(Session& s, const ProjectsUseOptions& c) {
  const Output& out = s.out();
  // The saved default is written before anything is printed, so a failed save leaves no
  // confirmation line or JSON success behind.
  if (MaybeError err = save_default_project(c.project)) return err;
  out.line("✓ Default project set to " + c.project + ".");
  out.success(json{{"project", c.project}});
  return std::nullopt;
}

// One request lists the organisations, then one request per organisation fetches its projects, and
// all pages are joined into a single array.
MaybeError cmd_projects_list(Session& s, const NoOptions&) {
  const Output& out = s.out();
  Expected<Api, CliError> api = s.api();
  if (!api) return std::move(api).error();
  Expected<json, CliError> orgs = api->get("/v1/orgs");
  if (!orgs) return std::move(orgs).error();

  json projects = json::array();
  if (orgs->is_array()) {
    for (const json& org : *orgs) {
      // An organisation without a string id is skipped, since its projects path cannot be built.
      if (!has_string(org, "/metadata/id")) continue;
      Expected<json, CliError> page = api->get(api_path("/v1/orgs/{}/projects", {read_string(org, "/metadata/id")}));
      // Any failed page ends the whole command with that error, discarding the projects gathered
      // so far.
      if (!page) return std::move(page).error();
      if (!page->is_array()) continue;
      for (const json& project : *page) projects.push_back(project);
    }
  }
  // Print only once every request has succeeded, so a failure prints nothing.
  for (const json& project : projects) {
    // Each project prints its metadata id, else its top-level id, else "?".
    out.line(read_string(project, "/metadata/id", read_string(project, "/id", "?")));
  }
  out.success(std::move(projects));
  return std::nullopt;
}

}  // namespace

Run projects_use_command(CLI::App& app, Options& options) {
  ProjectsUseOptions& o = options.get<ProjectsUseOptions>();
  // The project name is a required positional argument.
  app.add_option("project", o.project, "The project commands use when none is given")
      ->type_name("PROJECT")
      ->required();
  return run_with(o, cmd_projects_use);
}

Run projects_list_command(CLI::App&, Options& options) {
  return run_with(options.get<NoOptions>(), cmd_projects_list);
}

}  // namespace quelt

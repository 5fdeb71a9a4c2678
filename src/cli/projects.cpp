// `projects`: list the projects of every organisation, or set the saved default.
#include "context.h"
#include "handlers.h"
#include "url.h"

namespace quelt {
namespace {

MaybeError projects_use(const cmd::ProjectsUse& c, const Output& out) {
  if (MaybeError err = save_default_project(c.project)) return err;
  out.line("✓ Default project set to " + c.project + ".");
  out.success(json{{"project", c.project}});
  return std::nullopt;
}

MaybeError projects_list(const Cli& cli, const Output& out) {
  Expected<Api, CliError> api = Api::connect(cli.api);
  if (!api) return std::move(api).error();
  Expected<json, CliError> orgs = api->get("/v1/orgs");
  if (!orgs) return std::move(orgs).error();

  json projects = json::array();
  if (orgs->is_array()) {
    for (const json& org : *orgs) {
      if (!has_string(org, "/metadata/id")) continue;
      Expected<json, CliError> page = api->get(api_path("/v1/orgs/{}/projects", {read_string(org, "/metadata/id")}));
      if (!page) return std::move(page).error();
      if (!page->is_array()) continue;
      for (const json& project : *page) projects.push_back(project);
    }
  }
  // Print only once every request has succeeded, so a failure prints nothing.
  for (const json& project : projects) {
    out.line(read_string(project, "/metadata/id", read_string(project, "/id", "?")));
  }
  out.success(std::move(projects));
  return std::nullopt;
}

}  // namespace

MaybeError cmd_projects(const Cli& cli, const cmd::Projects& c, const Output& out) {
  if (const auto* use = std::get_if<cmd::ProjectsUse>(&c.sub)) return projects_use(*use, out);
  return projects_list(cli, out);
}

}  // namespace quelt

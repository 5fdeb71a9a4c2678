// The parts of the context that need the control plane: the app's id by name, and
// the shared sequence of the app-scoped commands.
#include "context.h"
#include "url.h"

namespace quelt {

Expected<std::string, CliError> app_id_by_name(const Api& api, const std::string& project, const std::string& name) {
  Expected<json, CliError> apps = api.get(api_path("/v1/projects/{}/apps", {project}));
  if (!apps) return fail(std::move(apps).error());
  if (apps->is_array()) {
    for (const json& app : *apps) {
      const json* spec_name = find(app, "/spec/name");
      if (!spec_name || !spec_name->is_string() || spec_name->get_ref<const std::string&>() != name) continue;
      // The first match decides, even when it carries no usable id.
      const json* id = find(app, "/metadata/id");
      if (id && id->is_string()) return id->get<std::string>();
      break;
    }
  }
  return fail(make_error(Code::NotFound, "app '" + name + "' not found in project " + project));
}

Expected<AppContext, CliError> resolve_context(const Overrides& flags, ContextStep last, const Connect& connect) {
  AppContext ctx;
  if (Expected<AppToml, CliError> manifest = load_app_toml()) ctx.manifest = std::move(*manifest);

  Expected<std::string, CliError> project = resolve_project(flags, ctx.manifest);
  if (!project) return fail(std::move(project).error());
  ctx.project = std::move(*project);
  if (last < ContextStep::App) return ctx;

  Expected<std::string, CliError> app = resolve_app(flags, ctx.manifest);
  if (!app) return fail(std::move(app).error());
  ctx.app = std::move(*app);
  if (last < ContextStep::Connect) return ctx;

  Expected<Api, CliError> api = connect ? connect() : Api::connect(flags.api);
  if (!api) return fail(std::move(api).error());
  ctx.api = std::move(*api);
  if (last < ContextStep::AppId) return ctx;

  Expected<std::string, CliError> id = app_id_by_name(*ctx.api, ctx.project, ctx.app);
  if (!id) return fail(std::move(id).error());
  ctx.app_id = std::move(*id);
  return ctx;
}

}  // namespace quelt

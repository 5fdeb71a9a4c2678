// App status and lifecycle commands.
#include <cstdio>

#include "context.h"
#include "handlers.h"
#include "size_catalog.h"
#include "url.h"

namespace quelt {
namespace {

std::string app_path(const AppContext& ctx) { return api_path("/v1/projects/{}/apps/{}", {ctx.project, ctx.app_id}); }

}  // namespace

MaybeError cmd_status(const Cli& cli, const Output& out) {
  Expected<AppContext, CliError> ctx = resolve_context(cli, ContextStep::AppId);
  if (!ctx) return ctx.error();
  Expected<json, CliError> app = ctx->api->get(app_path(*ctx));
  if (!app) return app.error();

  const json* status = find(*app, "/status");
  json s = status ? *status : json(nullptr);
  out.line("app:      " + ctx->app);
  out.line("phase:    " + read_string(s, "/phase", "?"));
  out.line("version:  v" + std::to_string(read_int(s, "/currentVersion")));
  out.line("replicas: " + std::to_string(read_int(s, "/replicasReady")) + "/" +
           std::to_string(read_int(*app, "/spec/replicas")));
  if (has_string(s, "/url")) out.line("url:      " + read_string(s, "/url"));
  if (has_string(s, "/message")) out.line("message:  " + read_string(s, "/message"));
  out.success(std::move(*app));
  return std::nullopt;
}

MaybeError cmd_sizes(const Output& out) {
  char row[96];
  std::snprintf(row, sizeof row, "%-10s %8s %10s", "SIZE", "vCPU", "MEMORY");
  out.line(row);
  json data = json::array();
  for (const InstanceSize& size : kSizeCatalog) {
    std::snprintf(row, sizeof row, "%-10s %7lldm %8lldMi", size.name, static_cast<long long>(size.cpu_millis),
                  static_cast<long long>(size.memory_mb));
    out.line(row);
    data.push_back({{"name", size.name}, {"cpuMillis", size.cpu_millis}, {"memoryMb", size.memory_mb}});
  }
  out.success(std::move(data));
  return std::nullopt;
}

}  // namespace quelt

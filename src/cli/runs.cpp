// One-off runs: `run` submits a job for the app, `runs` lists the app's runs.
// Neither waits for a run or streams its output.
#include <string_view>

#include "columns.h"
#include "context.h"
#include "handlers.h"
#include "url.h"

namespace quelt {
namespace {

std::string runs_path(const AppContext& ctx) {
  return api_path("/v1/projects/{}/apps/{}/runs", {ctx.project, ctx.app_id});
}

}  // namespace

std::vector<std::string> run_command_words(const std::vector<std::string>& words) {
  std::size_t first = 0;
  while (first < words.size() && words[first] == "--") ++first;
  return {words.begin() + static_cast<std::ptrdiff_t>(first), words.end()};
}

MaybeError cmd_run(const Cli& cli, const cmd::Run& c, const Output& out) {
  std::vector<std::string> command = run_command_words(c.command);
  Expected<AppContext, CliError> ctx = resolve_context(cli, ContextStep::AppId);
  if (!ctx) return ctx.error();

  json spec = {{"command", command}};
  if (c.image) spec["image"] = *c.image;
  Expected<json, CliError> run = ctx->api->post(runs_path(*ctx), json{{"spec", spec}});
  if (!run) return run.error();

  out.line("✓ Started run " + read_string(*run, "/name") + " for " + ctx->app + ".");
  out.success(std::move(*run));
  return std::nullopt;
}

MaybeError cmd_runs(const Cli& cli, const Output& out) {
  Expected<AppContext, CliError> ctx = resolve_context(cli, ContextStep::AppId);
  if (!ctx) return ctx.error();
  Expected<json, CliError> runs = ctx->api->get(runs_path(*ctx));
  if (!runs) return runs.error();

  if (runs->is_array()) {
    for (const json& run : *runs) out.line(pad_right(read_string(run, "/name"), 28) + " " + read_string(run, "/status", "?"));
  }
  out.success(std::move(*runs));
  return std::nullopt;
}

}  // namespace quelt

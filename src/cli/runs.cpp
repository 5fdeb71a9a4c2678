// One-off runs: `run` submits a job for the app, `runs` lists the app's runs.
// Neither waits for a run or streams its output.
#include "runs.h"

#include <string_view>

#include <CLI/CLI.hpp>

#include "columns.h"
#include "command_table.h"
#include "context.h"
#include "session.h"
#include "url.h"

namespace quelt {
namespace {

std::string runs_path(const AppContext& ctx) {
  return api_path("/v1/projects/{}/apps/{}/runs", {ctx.project, ctx.app_id});
}

// The words of `run` after its leading "--" words; a later "--" is kept.
std::vector<std::string> run_command_words(const std::vector<std::string>& words) {
  std::size_t first = 0;
  while (first < words.size() && words[first] == "--") ++first;
  return {words.begin() + static_cast<std::ptrdiff_t>(first), words.end()};
}

MaybeError cmd_run(Session& s, const RunJobOptions& c) {
  const Output& out = s.out();
  std::vector<std::string> command = run_command_words(c.command);
  Expected<AppContext, CliError> ctx = s.context(ContextStep::AppId);
  if (!ctx) return ctx.error();

  json spec = {{"command", command}};
  if (c.image) spec["image"] = *c.image;
  Expected<json, CliError> run = ctx->api->post(runs_path(*ctx), json{{"spec", spec}});
  if (!run) return run.error();

  out.line("✓ Started run " + read_string(*run, "/name") + " for " + ctx->app + ".");
  out.success(std::move(*run));
  return std::nullopt;
}

MaybeError cmd_runs(Session& s, const NoOptions&) {
  const Output& out = s.out();
  Expected<AppContext, CliError> ctx = s.context(ContextStep::AppId);
  if (!ctx) return ctx.error();
  Expected<json, CliError> runs = ctx->api->get(runs_path(*ctx));
  if (!runs) return runs.error();

  if (runs->is_array()) {
    for (const json& run : *runs) out.line(pad_right(read_string(run, "/name"), 28) + " " + read_string(run, "/status", "?"));
  }
  out.success(std::move(*runs));
  return std::nullopt;
}

}  // namespace

Run run_command(CLI::App& app, Options& options) {
  RunJobOptions& o = options.get<RunJobOptions>();
  app.add_option("--image", o.image, "Run this image instead of the app's")->type_name("IMAGE");
  app.add_option("command", o.command, "The command to run (after `--`)")->type_name("COMMAND");
  // The words after `--` are the command exactly as given: the parser would take a
  // word in brackets ("[ -f x ]", "[a,b]") for a list, strip the brackets and split it.
  app.callback([&o, &options] {
    const std::vector<std::string>& words = options.words();
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] != "--") continue;
      o.command.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
  });
  return run_with(o, cmd_run);
}

Run runs_command(CLI::App&, Options& options) { return run_with(options.get<NoOptions>(), cmd_runs); }

}  // namespace quelt

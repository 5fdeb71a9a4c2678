// One-off runs: `run` submits a job for the app and, with --wait, follows it to
// its end; `runs` lists the app's runs with their exit status and duration.
//
// Following a run reads two things every 2 s: the run's record (its status) and
// the log rows of its output, which the platform tags with the run's name as
// their process. The record is read first: the platform stores a run's output
// before it reports the run ended, so the rows read after an ended record are
// all of them.
#include "runs.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include <CLI/CLI.hpp>

#include "clock.h"
#include "columns.h"
#include "command_table.h"
#include "context.h"
#include "deploy.h"
#include "logs/ndjson.h"
#include "logs/page.h"
#include "logs/query.h"
#include "logs/render.h"
#include "session.h"
#include "text.h"
#include "url.h"

namespace quelt {
namespace {

constexpr auto kPollInterval = std::chrono::seconds(2);

std::string runs_path(const AppContext& ctx) {
  return api_path("/v1/projects/{}/apps/{}/runs", {ctx.project, ctx.app_id});
}

// The words of `run` after its leading "--" words; a later "--" is kept.
std::vector<std::string> run_command_words(const std::vector<std::string>& words) {
  std::size_t first = 0;
  while (first < words.size() && words[first] == "--") ++first;
  return {words.begin() + static_cast<std::ptrdiff_t>(first), words.end()};
}

// The status the run's process exited with, once the platform knows it.
std::optional<std::int64_t> exit_status(const json& run) {
  const json* code = find(run, "/exitCode");
  if (!code || !code->is_number_integer()) return std::nullopt;
  if (code->is_number_unsigned() && code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return code->get<std::int64_t>();
}

// The record named `name` in a runs list.
std::optional<json> named(const json& runs, const std::string& name) {
  if (!runs.is_array()) return std::nullopt;
  for (const json& run : runs)
    if (has_string(run, "/name") && read_string(run, "/name") == name) return run;
  return std::nullopt;
}

// Where the run's rows begin: the instant the platform recorded the run, else
// the last hour (as `logs` reads by default).
std::int64_t rows_since(const json& run, std::int64_t now) {
  if (has_string(run, "/createdAt")) {
    if (auto at = logs::parse_time(read_string(run, "/createdAt"), now)) return *at;
  }
  return now - 3600 * logs::kNanosPerSecond;
}

// New rows of the run, oldest first: the bare output lines for a person, the
// NDJSON rows of `logs --json` for a program.
void print_rows(const Output& out, const logs::Page& fresh) {
  std::string text;
  for (auto it = fresh.rows.rbegin(); it != fresh.rows.rend(); ++it) {
    if (out.is_json()) logs::append_json_row(text, *it);
    else text += logs::escape_controls(read_string(*it, "/message"));
    text += '\n';
  }
  if (!text.empty()) out.print(text);
}

CliError run_failed(const std::string& name, const json& run) {
  if (std::optional<std::int64_t> status = exit_status(run)) {
    CliError failed =
        make_error(Code::DeployFailed, "run " + name + " failed with exit status " + std::to_string(*status));
    failed.facts["exitStatus"] = *status;
    return failed;
  }
  // It never ran to an exit: no image, no sandbox, a platform that stopped.
  const std::string why = read_string(run, "/message");
  return make_error(Code::DeployFailed, "run " + name + " failed" + (is_blank(why) ? "" : ": " + why));
}

// Follows the run `started` until it succeeds, fails or the deadline passes,
// printing its output as it arrives.
MaybeError follow_run(Session& s, const AppContext& ctx, json started, const std::string& timeout) {
  const Output& out = s.out();
  const Api& api = *ctx.api;
  const std::string name = read_string(started, "/name");

  logs::Filters filters;
  filters.process = name;
  filters.since = rows_since(started, s.clock().now_secs() * logs::kNanosPerSecond);
  logs::Tail tail(logs::scope::App{ctx.project, ctx.app}, filters, logs::Page{}, *filters.since);
  const Poll poll(s.clock(), kPollInterval, wait_deadline(s.clock(), timeout));

  json last = std::move(started);
  while (true) {
    Expected<json, CliError> runs = api.get(runs_path(ctx));
    if (!runs) return runs.error();
    if (std::optional<json> found = named(*runs, name)) last = std::move(*found);
    Expected<logs::Page, CliError> fresh = tail.poll(api);
    if (!fresh) return fresh.error();
    print_rows(out, *fresh);

    const std::string status = read_string(last, "/status", "Unknown");
    if (status == "Succeeded") {
      out.line("✓ Run " + name + " succeeded.");
      out.success(std::move(last));
      return std::nullopt;
    }
    if (status == "Failed") return run_failed(name, last);
    if (!poll.next()) return make_error(Code::Timeout, "run " + name + " did not finish (last status: " + status + ")");
  }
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

  // A run is followed by its name.
  if (c.wait && read_string(*run, "/name").empty()) return make_error(Code::Failure, "run response missing name");
  out.line("✓ Started run " + read_string(*run, "/name") + " for " + ctx->app + ".");
  if (c.wait) return follow_run(s, *ctx, std::move(*run), c.timeout);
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
    for (const json& run : *runs) out.line(run_list_line(run));
  }
  out.success(std::move(*runs));
  return std::nullopt;
}

}  // namespace

std::string run_duration_text(std::int64_t ms) {
  if (ms < 0) return "-";
  char text[32];
  if (ms < 10'000) {
    std::snprintf(text, sizeof text, "%lld.%llds", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000 / 100));
  } else if (ms < 60'000) {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(ms / 1000));
  } else if (ms < 3'600'000) {
    std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(ms / 60'000),
                  static_cast<long long>(ms / 1000 % 60));
  } else {
    std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(ms / 3'600'000),
                  static_cast<long long>(ms / 60'000 % 60));
  }
  return text;
}

std::string run_list_line(const json& run) {
  std::optional<std::int64_t> status = exit_status(run);
  return pad_right(read_string(run, "/name"), 28) + " " + pad_right(read_string(run, "/status", "?"), 10) + " " +
         pad_right(status ? "exit " + std::to_string(*status) : "-", 8) + " " +
         run_duration_text(read_int(run, "/durationMs", -1));
}

Run run_command(CLI::App& app, Options& options) {
  RunJobOptions& o = options.get<RunJobOptions>();
  app.add_option("--image", o.image, "Run this image instead of the app's")->type_name("IMAGE");
  app.add_flag("--wait", o.wait,
               "Follow the run: print its output as it arrives, then exit 0 when it succeeds or 6 when it fails");
  // As deploy's --timeout beside --detach, a --timeout without --wait has nothing to bound.
  app.add_option("--timeout", o.timeout, "With --wait: how long to follow the run, such as 90s or 10m")
      ->type_name("TIMEOUT")
      ->capture_default_str();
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

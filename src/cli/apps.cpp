// App status and lifecycle commands: status, open, releases, rollback, destroy,
// events, sizes and scale.
#include "apps.h"

#include <chrono>
#include <cstdio>
#include <set>

#include <CLI/CLI.hpp>

#include "browser.h"
#include "clock.h"
#include "columns.h"
#include "command_table.h"
#include "command_tree.h"
#include "context.h"
#include "session.h"
#include "size_catalog.h"
#include "text.h"
#include "url.h"

namespace quelt {
namespace {

// Every app command below builds its request path from this, adding a suffix such as "/events" or
// "/rollback" where it needs one.
std::string app_path(const AppContext& ctx) { return api_path("/v1/projects/{}/apps/{}", {ctx.project, ctx.app_id}); }

// Only ASCII letters are lowercased, so "Y", "YES" and "yEs" count as yes. Anything else, the
// empty answer included, counts as no, which matches the [y/N] default.
bool is_yes(std::string_view answer) {
  std::string lower;
  for (char c : answer) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "y" || lower == "yes";
}

// Asks before destroying `app`; nothing when the user confirmed.
MaybeError confirm_destroy(const std::string& app, bool yes, const Output& out) {
  if (yes) return std::nullopt;
  // JSON mode never prompts, so without --yes the command fails at once instead of waiting on
  // input.
  if (out.is_json()) return make_error(Code::Usage, "refusing to destroy without --yes in --json mode");
  Expected<std::string, std::string> answer =
      out.ask("Destroy app '" + app + "'? This deletes its pods, ingress, and domains. [y/N]: ");
  if (!answer) return make_error(Code::Failure, answer.error());
  // The answer is trimmed first, so " y\n" still confirms.
  if (!is_yes(trim(*answer))) return make_error(Code::Usage, "aborted");
  return std::nullopt;
}

// The key that tells events apart across polls: "{at}-{kind}".
std::string event_key(const json& event) {
  // Two events with the same time and kind get the same key, so only the first of them is ever
  // printed.
  return std::to_string(read_int(event, "/at")) + "-" + read_string(event, "/kind");
}

MaybeError cmd_status(Session& s, const NoOptions&) {
  const Output& out = s.out();
  Expected<AppContext, CliError> ctx = s.context(ContextStep::AppId);
  if (!ctx) return ctx.error();
  Expected<json, CliError> app = ctx->api->get(app_path(*ctx));
  if (!app) return app.error();

  const json* status = find(*app, "/status");
  // A missing /status becomes a null document, so the reads below take their fallbacks, such as
  // "?" for the phase.
  json st = status ? *status : json(nullptr);
  out.line("app:      " + ctx->app);
  out.line("phase:    " + read_string(st, "/phase", "?"));
  out.line("version:  v" + std::to_string(read_int(st, "/currentVersion")));
  // Ready replicas come from the status and the desired count from the spec, printed for example
  // as "2/3".
  out.line("replicas: " + std::to_string(read_int(st, "/replicasReady")) + "/" +
           std::to_string(read_int(*app, "/spec/replicas")));
  if (has_string(st, "/url")) out.line("url:      " + read_string(st, "/url"));
  if (has_string(st, "/message")) out.line("message:  " + read_string(st, "/message"));
  out.success(std::move(*app));
  return std::nullopt;
}

MaybeError cmd_open(Session& s, const NoOptions&) {
  const Output& out = s.out();
  Expected<AppContext, CliError> ctx = s.context(ContextStep::AppId);
  if (!ctx) return ctx.error();
  Expected<json, CliError> app = ctx->api->get(app_path(*ctx));
  if (!app) return app.error();

  // The check happens before anything is printed, so an app without a URL leaves only the error.
  if (!has_string(*app, "/status/url")) return make_error(Code::NotFound, "the app has no URL yet");
  std::string url = read_string(*app, "/status/url");
  out.line(url);
  // The printed URL is the fallback when no browser opens.
  if (!out.is_json()) open_browser(url);
  out.success(json{{"url", url}});
  return std::nullopt;
}

MaybeError cmd_releases(Session& s, const NoOptions&) {
  const Output& out = s.out();
  Expected<AppContext, CliError> ctx = s.context(ContextStep::AppId);
  if (!ctx) return ctx.error();
  Expected<json, CliError> history = ctx->api->get(app_path(*ctx) + "/deployments");
  if (!history) return history.error();

  // A non-array answer prints no rows but is still handed to the envelope unchanged.
  if (history->is_array()) {
    for (const json& d : *history) {
      out.line("v" + pad_right(std::to_string(read_int(d, "/version")), 3) + " " +
               pad_right(read_string(d, "/outcome", "?"), 10) + " " + read_string(d, "/image") + "  " +
               read_string(d, "/createdBy"));
    }
  }
  out.success(std::move(*history));
  return std::nullopt;
}

MaybeError cmd_rollback(Session& s, const RollbackOptions& c) {
  const Output& out = s.out();
  Expected<AppContext, CliError> ctx = s.context(ContextStep::AppId);
  if (!ctx) return ctx.error();
  // Without --to the body carries toVersion null and the choice is left to the platform.
  json body = {{"spec", {{"toVersion", c.to ? json(*c.to) : json(nullptr)}}}};
  Expected<json, CliError> app = ctx->api->post(app_path(*ctx) + "/rollback", body);
  if (!app) return app.error();

  // The version printed is the one the server reports after the rollback, not the value of --to.
  out.line("✓ Rolled back " + ctx->app + " to v" + std::to_string(read_int(*app, "/status/currentVersion")) + ".");
  out.success(std::move(*app));
  return std::nullopt;
}

MaybeError cmd_destroy(Session& s, const DestroyOptions& c) {
  const Output& out = s.out();
  // Only the app name is resolved here, so the user is asked before any lookup of the id.
  Expected<AppContext, CliError> ctx = s.context(ContextStep::App);
  if (!ctx) return ctx.error();
  if (MaybeError refused = confirm_destroy(ctx->app, c.yes, out)) return refused;

  Expected<Api, CliError> api = s.api();
  if (!api) return api.error();
  // The id is looked up by name only after confirmation, through a separately obtained Api.
  Expected<std::string, CliError> id = app_id_by_name(*api, ctx->project, ctx->app);
  if (!id) return id.error();
  ctx->app_id = std::move(*id);
  Expected<json, CliError> gone = api->del(app_path(*ctx));
  if (!gone) return gone.error();

  out.line("✓ Destroying " + ctx->app + " (teardown is level-triggered).");
  out.success(json{{"app", ctx->app}, {"destroying", true}});
  return std::nullopt;
}

MaybeError cmd_events(Session& s, const EventsOptions& c) {
  const Output& out = s.out();
  Expected<AppContext, CliError> ctx = s.context(ContextStep::AppId);
  if (!ctx) return ctx.error();
  const std::string path = app_path(*ctx) + "/events";

  // Each poll reads the whole timeline again; only events not seen before print.
  std::set<std::string> seen;
  // When following, the timeline is polled every two seconds until an error or an interrupt.
  const Poll poll(s.clock(), std::chrono::seconds(2));
  while (true) {
    Expected<json, CliError> events = ctx->api->get(path);
    if (!events) return events.error();
    if (events->is_array()) {
      for (const json& event : *events) {
        if (!seen.insert(event_key(event)).second) continue;
        if (out.is_json()) {
          // In JSON mode each new event is printed as one compact line as soon as it is seen.
          out.print(dump_compact(event) + "\n");
        } else {
          out.line(read_string(event, "/kind") + "  " + read_string(event, "/message"));
        }
      }
    }
    // A follow ends only with an error or an interrupt, so it has no envelope.
    if (!c.follow || !poll.next()) break;
  }
  // The count is the number of distinct keys seen, so duplicates within or across polls are not
  // counted.
  out.success(json{{"app", ctx->app}, {"count", seen.size()}});
  return std::nullopt;
}

MaybeError cmd_sizes(Session& s, const NoOptions&) {
  const Output& out = s.out();
  // snprintf truncates at 96 bytes, so a long size name cannot overrun the row.
  char row[96];
  std::snprintf(row, sizeof row, "%-10s %8s %10s", "SIZE", "vCPU", "MEMORY");
  out.line(row);
  json data = json::array();
  for (const InstanceSize& size : kSizeCatalog) {
    // The widths line up with the header: a 10-wide name, cpu as millicores with an "m" suffix,
    // and memory with an "Mi" suffix.
    std::snprintf(row, sizeof row, "%-10s %7lldm %8lldMi", size.name, static_cast<long long>(size.cpu_millis),
                  static_cast<long long>(size.memory_mb));
    out.line(row);
    data.push_back({{"name", size.name}, {"cpuMillis", size.cpu_millis}, {"memoryMb", size.memory_mb}});
  }
  out.success(std::move(data));
  return std::nullopt;
}

MaybeError cmd_scale(Session& s, const ScaleOptions& c) {
  const Output& out = s.out();
  // This is checked before the context is resolved, so an empty scale makes no request.
  if (!c.replicas && !c.size) return make_error(Code::Usage, "nothing to scale — pass --replicas and/or --size");
  Expected<AppContext, CliError> ctx = s.context(ContextStep::AppId);
  if (!ctx) return ctx.error();

  // An unknown size goes out alone: the platform decides whether it knows it.
  json spec = json::object();
  if (c.replicas) spec["replicas"] = *c.replicas;
  if (c.size) {
    spec["size"] = *c.size;
    // Only a size found in the catalog adds its cpu and memory, taken from the catalog entry.
    if (const InstanceSize* size = find_size(*c.size)) {
      spec["cpuMillis"] = size->cpu_millis;
      spec["memoryMb"] = size->memory_mb;
    }
  }
  // Only the fields that were passed go into the patch, so --replicas alone leaves the size
  // untouched.
  Expected<json, CliError> app = ctx->api->patch(app_path(*ctx), json{{"spec", spec}});
  if (!app) return app.error();

  out.line("✓ Scaled " + ctx->app + ".");
  out.success(std::move(*app));
  return std::nullopt;
}

}  // namespace

// run_with binds an options struct to its handler; these four commands take no flags.
Run status_command(CLI::App&, Options& options) { return run_with(options.get<NoOptions>(), cmd_status); }
Run open_command(CLI::App&, Options& options) { return run_with(options.get<NoOptions>(), cmd_open); }
Run releases_command(CLI::App&, Options& options) { return run_with(options.get<NoOptions>(), cmd_releases); }
Run sizes_command(CLI::App&, Options& options) { return run_with(options.get<NoOptions>(), cmd_sizes); }

Run rollback_command(CLI::App& app, Options& options) {
  RollbackOptions& o = options.get<RollbackOptions>();
  // The value is checked to fit a signed 64-bit integer before it reaches the optional.
  app.add_option("--to", o.to, "The version to go back to (default: the one before the current)")
      ->check(signed_64())
      ->type_name("TO");
  return run_with(o, cmd_rollback);
}

Run destroy_command(CLI::App& app, Options& options) {
  DestroyOptions& o = options.get<DestroyOptions>();
  // This flag is what lets destroy run in JSON mode, where confirm_destroy cannot prompt.
  app.add_flag("--yes", o.yes, "Delete without asking (needed with --json)");
  return run_with(o, cmd_destroy);
}

Run events_command(CLI::App& app, Options& options) {
  EventsOptions& o = options.get<EventsOptions>();
  // Without this flag the events loop reads the timeline once and stops.
  app.add_flag("-f,--follow", o.follow, "Keep printing new events until interrupted");
  return run_with(o, cmd_events);
}

Run scale_command(CLI::App& app, Options& options) {
  ScaleOptions& o = options.get<ScaleOptions>();
  // Both options are optional; cmd_scale rejects the call when neither is given.
  app.add_option("--replicas", o.replicas, "How many instances to run")->check(signed_64())->type_name("REPLICAS");
  app.add_option("--size", o.size, "The instance size (see `quelt sizes`)")->type_name("SIZE");
  return run_with(o, cmd_scale);
}

}  // namespace quelt

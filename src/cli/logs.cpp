// `quelt logs`: the tail, a window query, follow and context windows; the
// analytical subcommands branch off once the scope and window are known.
#include "logs.h"

#include <chrono>

#include <CLI/CLI.hpp>

#include "clock.h"
#include "command_table.h"
#include "command_tree.h"
#include "context.h"
#include "logs/analytics.h"
#include "logs/page.h"
#include "logs/query.h"
#include "logs/render.h"
#include "manifest.h"
#include "session.h"

namespace quelt {
namespace {

using logs::Filters;
using logs::Page;
using logs::Scope;

// What a `logs` command line asks for: rows, or one of the analytical verbs.
enum class Verb { rows, stats, sql };

// --platform, then --resource, then --all, then the app.
Expected<Scope, CliError> resolve_scope(const Overrides& flags, const LogsOptions& c) {
  // The platform scope needs neither project nor manifest; a manifest that fails to load is
  // dropped rather than reported, so the project and app can still come from the flags.
  if (c.platform) return Scope(logs::scope::Platform{});
  std::optional<AppToml> manifest;
  if (auto loaded = load_app_toml()) manifest = std::move(*loaded);
  auto project = resolve_project(flags, manifest);
  if (!project) return fail(project.error());
  // --resource wins over --all; both need the project but not the app.
  if (c.resource) return Scope(logs::scope::Resource{*project, *c.resource});
  if (c.all) return Scope(logs::scope::Project{*project});
  auto app = resolve_app(flags, manifest);
  if (!app) return fail(app.error());
  return Scope(logs::scope::App{*project, *app});
}

// `logs stats` and `logs sql`: one request, its answer printed (JSON mode: the
// answer itself, no envelope), and the cost of the scan on stderr.
MaybeError logs_analytics(const Api& api, const Scope& scope, const Filters& filters, const LogsOptions& c, Verb verb,
                          const Output& out) {
  // stats is a GET carrying the bucket count; sql is a POST carrying the statement, both over the
  // same scope and filters.
  const bool stats = verb == Verb::stats;
  // A refusal for quota is budget_exhausted, as for a page of rows.
  Expected<json, CliError> answer =
      stats ? api.get(logs::stats_url(scope, filters, c.buckets), Refusals::quota)
            : api.post("/v1/logs/query", logs::sql_body(scope, filters, c.statement), Refusals::quota);
  if (!answer) return answer.error();
  if (out.is_json()) out.print(dump_compact(*answer) + "\n");
  else out.print(stats ? logs::render_stats(*answer) : logs::render_table(*answer));
  // The cost line is printed only when the answer yields one.
  if (auto cost = logs::analytic_cost_line(*answer)) out.note(*cost + "\n");
  return std::nullopt;
}

// One page of rows, printed as text or NDJSON, with its footer on stderr.
void print_page(const Output& out, const Page& page, const Scope& scope, const Filters& filters, bool colour,
                bool utc) {
  // The renderer returns stdout and stderr text separately; an empty part is not printed at all.
  logs::Rendered r = logs::render_page(page, scope, filters, out.is_json(), colour, utc);
  if (!r.out.empty()) out.print(r.out);
  if (!r.err.empty()) out.note(r.err);
}

MaybeError run_logs(Session& s, const LogsOptions& c, Verb verb) {
  const Output& out = s.out();
  // 1. The schema needs nothing else.
  if (c.schema) {
    out.print(dump_pretty(logs::row_schema()) + "\n");
    out.success({{"schema", "printed"}});
    return std::nullopt;
  }

  // 2–4. Clock, connection, scope, window.
  const std::int64_t now = s.clock().now_secs() * logs::kNanosPerSecond;
  auto api = s.api();
  if (!api) return api.error();
  auto scope = resolve_scope(s.globals().overrides(), c);
  if (!scope) return scope.error();
  auto filters = logs::filters_from(c, now);
  // A filter that cannot be built is reported as a usage error with the decoder's text.
  if (!filters) return make_error(Code::Usage, filters.error());

  // 5. Follow when asked, or when nothing names a window or a page.
  const bool follow = c.follow || (!c.since && !c.until && !c.cursor && !c.no_follow);
  const std::optional<std::string> no_color = s.env().get("NO_COLOR");
  // Colour depends on --no-color, the value of NO_COLOR and whether standard output is a terminal.
  const bool colour = logs::use_colour(c.no_color, no_color ? no_color->c_str() : nullptr, out.is_terminal(1));

  // 6. The analytical verbs.
  if (verb != Verb::rows) return logs_analytics(*api, *scope, *filters, c, verb, out);

  // 7. The first page.
  // A page that is only printed as NDJSON is never held as JSON values.
  const bool context = c.q && c.context;
  // Rows are kept as values only when something later needs them: text output, following from the
  // page, or merging context windows.
  const logs::Keep keep = out.is_json() && !follow && !context ? logs::Keep::Ndjson : logs::Keep::Rows;
  auto page = logs::get_log_page(*api, logs::query_url(*scope, *filters), keep);
  if (!page) return page.error();

  // 8. Context windows around the hits of a text query.
  if (context) {
    // parse_time yields an instant relative to now, and the span is its distance from now, e.g.
    // `30s` gives a span of thirty seconds in the same unit as now.
    auto window = logs::parse_time(*c.context, now);
    if (!window) return make_error(Code::Usage, window.error());
    std::int64_t span = 0;
    // Both an overflowing subtraction and INT64_MIN, whose negation below would overflow, become a
    // usage error.
    if (__builtin_sub_overflow(now, *window, &span) || span == INT64_MIN)
      return make_error(Code::Usage, "time out of range: '" + *c.context + "'");
    if (span < 0) span = -span;
    // The merged page replaces the first page, and its row count is what the summary reports.
    auto merged = logs::fetch_context(*api, *scope, *page, span, filters->limit);
    if (!merged) return merged.error();
    print_page(out, *merged, *scope, *filters, colour, c.utc);
    out.success({{"rows", merged->rows.size()}, {"context", *c.context}});
    return std::nullopt;
  }

  // 9. Print; then follow, or report.
  print_page(out, *page, *scope, *filters, colour, c.utc);
  if (follow) {
    // The callback receives the filters follow passes with each fresh page, not necessarily the
    // initial ones.
    auto print = [&](const Page& fresh, const Filters& shown) { print_page(out, fresh, *scope, shown, colour, c.utc); };
    // A two-second interval with no deadline; follow's own result ends the command, and no success
    // summary is printed.
    const Poll poll(s.clock(), std::chrono::seconds(2));
    return logs::follow(*api, *scope, *filters, *page, now, print, [&poll] { poll.wait(); });
  }
  // The cursor is null when the page was not truncated.
  out.success({{"rows", page->size()},
               {"partial", page->partial()},
               {"cursor", page->cursor ? json(*page->cursor) : json(nullptr)}});
  return std::nullopt;
}

// The three entry points differ only in the verb passed to run_logs.
MaybeError cmd_logs(Session& s, const LogsOptions& c) { return run_logs(s, c, Verb::rows); }
MaybeError cmd_logs_stats(Session& s, const LogsOptions& c) { return run_logs(s, c, Verb::stats); }
MaybeError cmd_logs_sql(Session& s, const LogsOptions& c) { return run_logs(s, c, Verb::sql); }

}  // namespace

Run logs_command(CLI::App& c, Options& options) {
  LogsOptions& l = options.get<LogsOptions>();
  CLI::Option* follow = c.add_flag("-f,--follow", l.follow, "Follow the tail; the default when no time flag is given");
  CLI::Option* no_follow =
      c.add_flag("--no-follow", l.no_follow, "Print matching rows and exit, even without a time flag");
  // Only --no-follow and -f exclude each other; --since and --until turn following off in
  // run_logs, not at parse time.
  no_follow->excludes(follow);
  c.add_option("--since", l.since,
               "Lower time bound: a duration (`2h`, `30m`, `7d`) or an RFC-3339 instant. Implies --no-follow")
      ->type_name("SINCE");
  c.add_option("--until", l.until, "Upper time bound, same forms. Implies --no-follow")->type_name("UNTIL");
  c.add_option("--level", l.level, "Exact level (`error`) or a minimum (`warn+`)")->type_name("LEVEL");
  c.add_option("--source", l.source, "Record origin: container | kernel | console | app")->type_name("SOURCE");
  c.add_option("--stream", l.stream, "Container stream: stdout | stderr")->type_name("STREAM");
  CLI::Option* process =
      c.add_option("--process", l.process, "One process of the app (the container name: web, worker, …)")
          ->type_name("PROCESS");
  CLI::Option* instance =
      c.add_option("--instance", l.instance, "One instance: the replica ordinal (`2`) or a full resource id")
          ->type_name("INSTANCE");
  c.add_option("-q,--query", l.q, "Server-side text match over the body AND the extracted attributes")
      ->type_name("Q");
  c.add_option("--context", l.context, "With -q: also fetch ±this window of the same stream around each hit (`30s`)")
      ->type_name("CONTEXT");
  CLI::Option* all =
      c.add_flag("--all", l.all, "Read the whole project instead of one app (every resource, one time axis)");
  c.add_option("--resource", l.resource, "Read one resource, by the id its rows carry, instead of the app")
      ->type_name("RESOURCE");
  CLI::Option* platform = c.add_flag(
      "--platform", l.platform,
      "Read the platform's own logs instead of an app's (needs operator access)");
  // --resource is not excluded, but resolve_scope checks --platform first, so a --resource given
  // with it is ignored.
  platform->excludes(all)->excludes(process)->excludes(instance);
  c.add_option("--node", l.node, "With --platform: only records from this node")->type_name("NODE");
  c.add_option("--component", l.component, "With --platform: only records from this part of the platform")
      ->type_name("COMPONENT");
  // The limit must fit in a signed 64-bit value, and its default appears in the help.
  c.add_option("--limit", l.limit, "The most rows to read")->check(signed_64())->type_name("LIMIT")->capture_default_str();
  c.add_option("--cursor", l.cursor, "Continue a truncated page (the cursor printed on stderr)")->type_name("CURSOR");
  c.add_flag("--schema", l.schema, "Print the JSON-Schema of a --json row and exit");
  c.add_flag("--no-color", l.no_color, "Print without colours");
  c.add_flag("--utc", l.utc, "Absolute UTC timestamps instead of HH:MM:SS");
  return run_with(l, cmd_logs);
}

// The same LogsOptions is taken from `options`, so the `logs` flags parsed before the subcommand
// fill the struct this command reads.
Run logs_stats_command(CLI::App& s, Options& options) {
  LogsOptions& l = options.get<LogsOptions>();
  // The bucket count must fit in an unsigned 64-bit value; the default of 60 is shown in the help.
  s.add_option("--buckets", l.buckets, "Time buckets in the histogram")
      ->check(unsigned_64())
      ->type_name("BUCKETS")
      ->capture_default_str();
  return run_with(l, cmd_logs_stats);
}

Run logs_sql_command(CLI::App& q, Options& options) {
  LogsOptions& l = options.get<LogsOptions>();
  // A required positional word; an empty statement is not refused here.
  q.add_option("statement", l.statement, "The statement. SELECT/WITH only")->type_name("STATEMENT")->required();
  return run_with(l, cmd_logs_sql);
}

}  // namespace quelt

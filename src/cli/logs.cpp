// `quelt logs`: the tail, a window query, follow and context windows; the
// analytical subcommands branch off once the scope and window are known.
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "context.h"
#include "credentials.h"
#include "handlers.h"
#include "logs/analytics.h"
#include "logs/page.h"
#include "logs/query.h"
#include "logs/render.h"
#include "manifest.h"

namespace quelt {
namespace {

using logs::Filters;
using logs::Page;
using logs::Scope;

// --platform, then --resource, then --all, then the app.
Expected<Scope, CliError> resolve_scope(const Cli& cli, const cmd::Logs& c) {
  if (c.platform) return Scope(logs::scope::Platform{});
  std::optional<AppToml> manifest;
  if (auto loaded = load_app_toml()) manifest = std::move(*loaded);
  auto project = resolve_project(cli, manifest);
  if (!project) return fail(project.error());
  if (c.resource) return Scope(logs::scope::Resource{*project, *c.resource});
  if (c.all) return Scope(logs::scope::Project{*project});
  auto app = resolve_app(cli, manifest);
  if (!app) return fail(app.error());
  return Scope(logs::scope::App{*project, *app});
}

// `logs stats` and `logs sql`: one request, its answer printed (JSON mode: the
// answer itself, no envelope), and the cost of the scan on stderr.
MaybeError logs_analytics(const Api& api, const Scope& scope, const Filters& filters, const cmd::LogsCmd& sub,
                          const Output& out) {
  const bool stats = std::holds_alternative<cmd::LogsStats>(sub);
  Expected<json, CliError> answer =
      stats ? logs::analytic_request(api, logs::stats_url(scope, filters, std::get<cmd::LogsStats>(sub).buckets),
                                     nullptr)
            : [&] {
                const json body = logs::sql_body(scope, filters, std::get<cmd::LogsSql>(sub).statement);
                return logs::analytic_request(api, "/v1/logs/query", &body);
              }();
  if (!answer) return answer.error();
  if (out.is_json()) write_stdout(dump_compact(*answer) + "\n");
  else write_stdout(stats ? logs::render_stats(*answer) : logs::render_table(*answer));
  if (auto cost = logs::analytic_cost_line(*answer)) write_stderr(*cost + "\n");
  return std::nullopt;
}

}  // namespace

MaybeError cmd_logs(const Cli& cli, const cmd::Logs& c, const Output& out) {
  // 1. The schema needs nothing else.
  if (c.schema) {
    write_stdout(dump_pretty(logs::row_schema()) + "\n");
    out.success({{"schema", "printed"}});
    return std::nullopt;
  }

  // 2–4. Clock, connection, scope, window.
  const std::int64_t now = now_secs() * logs::kNanosPerSecond;
  auto api = Api::connect(cli.api);
  if (!api) return api.error();
  auto scope = resolve_scope(cli, c);
  if (!scope) return scope.error();
  auto filters = logs::filters_from(c, now);
  if (!filters) return make_error(Code::Usage, filters.error());

  // 5. Follow when asked, or when nothing names a window or a page.
  const bool follow = c.follow || (!c.since && !c.until && !c.cursor && !c.no_follow);
  const bool colour = logs::use_colour(c.no_color, std::getenv("NO_COLOR"), ::isatty(1) == 1);

  // 6. The analytical verbs.
  if (c.sub) return logs_analytics(*api, *scope, *filters, *c.sub, out);

  // 7. The first page.
  // A page that is only printed as NDJSON is never held as JSON values.
  const bool context = c.q && c.context;
  const logs::Keep keep = out.is_json() && !follow && !context ? logs::Keep::Ndjson : logs::Keep::Rows;
  auto page = logs::get_log_page(*api, logs::query_url(*scope, *filters), keep);
  if (!page) return page.error();

  // 8. Context windows around the hits of a text query.
  if (context) {
    auto window = logs::parse_time(*c.context, now);
    if (!window) return make_error(Code::Usage, window.error());
    std::int64_t span = 0;
    if (__builtin_sub_overflow(now, *window, &span) || span == INT64_MIN)
      return make_error(Code::Usage, "time out of range: '" + *c.context + "'");
    if (span < 0) span = -span;
    auto merged = logs::fetch_context(*api, *scope, *page, span, filters->limit);
    if (!merged) return merged.error();
    logs::emit(*merged, *scope, *filters, out.is_json(), colour, c.utc);
    out.success({{"rows", merged->rows.size()}, {"context", *c.context}});
    return std::nullopt;
  }

  // 9. Print; then follow, or report.
  logs::emit(*page, *scope, *filters, out.is_json(), colour, c.utc);
  if (follow) {
    auto print = [&](const Page& fresh, const Filters& shown) {
      logs::emit(fresh, *scope, shown, out.is_json(), colour, c.utc);
    };
    return logs::follow(*api, *scope, *filters, *page, now, print,
                        [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
  }
  out.success({{"rows", page->size()},
               {"partial", page->partial()},
               {"cursor", page->cursor ? json(*page->cursor) : json(nullptr)}});
  return std::nullopt;
}

}  // namespace quelt

/*
 * Serves the log HTTP routes: pages of rows, window statistics, and one SQL statement over a
 * window. The GET handlers build a LogScope and LogFilter from query parameters with scope_of and
 * filter_of, check the project, and pass both to LogStore. Paging keeps no server state. Each
 * page's link header carries a base64url cursor holding the scope, the filter and the last
 * position, which decode_cursor restores on the next request.
 */
#include "logs/log_api.h"

#include <charconv>

#include <httplib.h>

#include "api/http_reply.h"
#include "api/json_body.h"
#include "api/lookups.h"
#include "db/store.h"
#include "identity/crypto.h"
#include "logs/log_store.h"
#include "url.h"

namespace devplane {
namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// What the routes of this surface read.
struct Logs {
  // These are references, so the LogStore and Store given to log_routes must outlive the routes.
  LogStore& logs;
  Store& store;
};

std::optional<std::string> param(const Req& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

// The whole text must be a decimal integer within int64 range; "12x", "" and "1e3" are all
// rejected.
std::optional<std::int64_t> parse_int(const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The scope of a request's parameters, or an error text.
std::optional<LogScope> scope_of(const Req& req, std::string& error) {
  // A missing scope reads as empty and is rejected. Both app and project need scopeId. Under
  // project, a resource parameter, even an empty one, narrows the scope to that resource.
  const std::string kind = param(req, "scope").value_or("");
  LogScope s;
  if (kind == "platform") {
    s.kind = LogScope::Kind::Platform;
    return s;
  }
  if (kind != "app" && kind != "project") {
    error = "scope must be app, project or platform";
    return std::nullopt;
  }
  s.project = param(req, "scopeId").value_or("");
  if (s.project.empty()) {
    error = "scopeId (the project) is required";
    return std::nullopt;
  }
  if (kind == "app") {
    s.kind = LogScope::Kind::App;
    s.app = param(req, "app").value_or("");
    if (s.app.empty()) {
      error = "app is required with scope=app";
      return std::nullopt;
    }
  } else if (auto r = param(req, "resource")) {
    s.kind = LogScope::Kind::Resource;
    s.resource = *r;
  } else {
    s.kind = LogScope::Kind::Project;
  }
  return s;
}

// The first malformed number stops parsing with an error that names it. Text filters are copied as
// given, and absent ones stay empty.
std::optional<LogFilter> filter_of(const Req& req, std::string& error) {
  LogFilter f;
  const std::pair<const char*, std::optional<std::int64_t>*> numbers[] = {
      {"since", &f.since}, {"until", &f.until}, {"severityMin", &f.severity_min}};
  for (const auto& [name, slot] : numbers) {
    if (auto text = param(req, name)) {
      auto v = parse_int(*text);
      if (!v) {
        error = std::string(name) + " must be an integer";
        return std::nullopt;
      }
      *slot = *v;
    }
  }
  const std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"level", &f.level},         {"source", &f.source}, {"stream", &f.stream}, {"process", &f.process},
      {"instance", &f.instance},   {"component", &f.component}, {"nodeId", &f.node}, {"q", &f.q}};
  for (const auto& [name, slot] : texts) *slot = param(req, name);
  return f;
}

// Platform scope needs no project; otherwise require_project decides. A false result ends the
// handler without a reply of its own.
bool known_project(Logs& c, const LogScope& s, Res& res) {
  return s.kind == LogScope::Kind::Platform || require_project(c.store, s.project, res);
}

// ---- cursors ----

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// Absent and empty-string members are dropped before encoding, so the cursor stays short.
// decode_cursor reads the missing ones back as empty. The v member versions the format.
std::string encode_cursor(const LogScope& s, const LogFilter& f, const LogPosition& at) {
  json doc = {{"v", 1},
              {"kind", static_cast<int>(s.kind)},
              {"project", s.project},
              {"app", s.app},
              {"resource", s.resource},
              {"since", opt(f.since)},
              {"until", opt(f.until)},
              {"severityMin", opt(f.severity_min)},
              {"level", opt(f.level)},
              {"source", opt(f.source)},
              {"stream", opt(f.stream)},
              {"process", opt(f.process)},
              {"instance", opt(f.instance)},
              {"component", opt(f.component)},
              {"nodeId", opt(f.node)},
              {"q", opt(f.q)},
              {"at", at.created_at},
              {"seq", at.seq}};
  for (auto it = doc.begin(); it != doc.end();) it = it->is_null() || *it == "" ? doc.erase(it) : std::next(it);
  return base64url(quelt::dump_compact(doc));
}

struct Cursor {
  LogScope scope;
  LogFilter filter;
  LogPosition at;
};

// Anything that is not base64url of an object with v equal to 1 is rejected, as is a kind outside
// 0 to 3. A missing kind, at or seq, or a member of the wrong type, throws from the json library
// and ends as nothing.
std::optional<Cursor> decode_cursor(const std::string& text) {
  auto bytes = base64url_decode(text);
  if (!bytes) return std::nullopt;
  json doc = json::parse(*bytes, nullptr, false);
  if (!doc.is_object() || doc.value("v", 0) != 1) return std::nullopt;
  Cursor c;
  try {
    const int kind = doc.at("kind").get<int>();
    if (kind < 0 || kind > 3) return std::nullopt;
    c.scope.kind = static_cast<LogScope::Kind>(kind);
    c.scope.project = doc.value("project", std::string());
    c.scope.app = doc.value("app", std::string());
    c.scope.resource = doc.value("resource", std::string());
    auto num = [&doc](const char* k, std::optional<std::int64_t>& slot) {
      if (auto it = doc.find(k); it != doc.end() && !it->is_null()) slot = it->get<std::int64_t>();
    };
    auto text = [&doc](const char* k, std::optional<std::string>& slot) {
      if (auto it = doc.find(k); it != doc.end() && !it->is_null()) slot = it->get<std::string>();
    };
    num("since", c.filter.since);
    num("until", c.filter.until);
    num("severityMin", c.filter.severity_min);
    text("level", c.filter.level);
    text("source", c.filter.source);
    text("stream", c.filter.stream);
    text("process", c.filter.process);
    text("instance", c.filter.instance);
    text("component", c.filter.component);
    text("nodeId", c.filter.node);
    text("q", c.filter.q);
    c.at.created_at = doc.at("at").get<std::int64_t>();
    c.at.seq = doc.at("seq").get<std::int64_t>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return c;
}

// Rebuilds query parameters that scope_of reads back as the same scope. Resource scope travels as
// scope=project plus a resource parameter.
std::string scope_query(const LogScope& s) {
  switch (s.kind) {
    case LogScope::Kind::Platform: return "scope=platform";
    case LogScope::Kind::App: return "scope=app&scopeId=" + quelt::urlencode(s.project) + "&app=" + quelt::urlencode(s.app);
    case LogScope::Kind::Project: return "scope=project&scopeId=" + quelt::urlencode(s.project);
    case LogScope::Kind::Resource:
      return "scope=project&scopeId=" + quelt::urlencode(s.project) + "&resource=" + quelt::urlencode(s.resource);
  }
  return "";
}

void get_logs(Logs& c, const Params&, const Req& req, Res& res) {
  std::string error;
  auto scope = scope_of(req, error);
  if (!scope) return send_error(res, 400, error);
  auto filter = filter_of(req, error);
  if (!filter) return send_error(res, 400, error);
  if (!known_project(c, *scope, res)) return;

  // Pages default to 200 rows. Larger requests are cut to kMaxLogPage, and a zero or negative
  // count is refused.
  std::int64_t limit = 200;
  if (auto text = param(req, "limit")) {
    auto v = parse_int(*text);
    if (!v || *v < 1) return send_error(res, 400, "limit must be a positive integer");
    limit = std::min<std::int64_t>(*v, kMaxLogPage);
  }
  std::optional<LogPosition> after;
  // An empty cursor is treated as none. A cursor from another scope is refused. Otherwise its
  // saved filter replaces the one in the request, so every page of a listing keeps the first
  // page's filters.
  if (auto text = param(req, "cursor"); text && !text->empty()) {
    auto cursor = decode_cursor(*text);
    if (!cursor) return send_error(res, 400, "invalid cursor");
    if (!(cursor->scope == *scope)) return send_error(res, 400, "the cursor belongs to a query of another scope");
    *filter = cursor->filter;
    after = cursor->at;
  }

  LogPage page = c.logs.query(*scope, *filter, after, limit);
  res.set_header("x-quelt-log-meta", quelt::dump_compact(page.meta.to_json()));
  // The next link repeats only scope and limit as plain parameters; the filter and position travel
  // inside the cursor. No link is sent when the store reports no next position.
  if (page.next) {
    res.set_header("link", "</v1/logs?" + scope_query(*scope) + "&limit=" + std::to_string(limit) +
                               "&cursor=" + quelt::urlencode(encode_cursor(*scope, *filter, *page.next)) +
                               ">; rel=\"next\"");
  }
  send_json(res, 200, json(std::move(page.rows)));
}

void get_log_stats(Logs& c, const Params&, const Req& req, Res& res) {
  std::string error;
  auto scope = scope_of(req, error);
  if (!scope) return send_error(res, 400, error);
  auto filter = filter_of(req, error);
  if (!filter) return send_error(res, 400, error);
  if (!known_project(c, *scope, res)) return;
  // Buckets default to 60 and must be from 1 to 1000. Without since or until, the window is the
  // last hour: until is now_ns() and since is until − 3600 × 10^9, one hour in nanoseconds. since
  // equal to until is allowed.
  std::int64_t buckets = 60;
  if (auto text = param(req, "limit")) {
    auto v = parse_int(*text);
    if (!v || *v < 1 || *v > 1000) return send_error(res, 400, "limit (the bucket count) must be from 1 to 1000");
    buckets = *v;
  }
  const std::int64_t now = now_ns();
  const std::int64_t until = filter->until.value_or(now);
  const std::int64_t since = filter->since.value_or(until - 3600LL * 1'000'000'000);
  if (since > until) return send_error(res, 400, "since lies after until");
  send_json(res, 200, c.logs.stats(*scope, *filter, since, until, buckets));
}

void post_log_query(Logs& c, const Params&, const Req& req, Res& res) {
  auto parsed = read_json_body(req, res);
  if (!parsed) return;
  const json& body = *parsed;
  // Here the scope comes from the body, not the query. Any scope other than "platform", including
  // a missing one, needs scopeId. app wins over resource when both are given.
  if (!body.is_object() || !quelt::has_string(body, "/sql"))
    return send_error(res, 400, "body must be an object with a string \"sql\"");
  LogScope scope;
  if (quelt::read_string(body, "/scope") == "platform") {
    scope.kind = LogScope::Kind::Platform;
  } else {
    scope.project = quelt::read_string(body, "/scopeId");
    if (scope.project.empty()) return send_error(res, 400, "scopeId (the project) is required");
    if (quelt::has_string(body, "/app")) {
      scope.kind = LogScope::Kind::App;
      scope.app = quelt::read_string(body, "/app");
    } else if (quelt::has_string(body, "/resource")) {
      scope.kind = LogScope::Kind::Resource;
      scope.resource = quelt::read_string(body, "/resource");
    } else {
      scope.kind = LogScope::Kind::Project;
    }
    if (!known_project(c, scope, res)) return;
  }
  LogFilter window;
  for (const char* key : {"since", "until"}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    // Only integers are accepted; floats and strings are refused. An unsigned value above
    // INT64_MAX, such as 2^63, is refused instead of wrapping into a negative time. null counts as
    // absent.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      return send_error(res, 400, std::string(key) + " must be an integer");
    (std::string_view(key) == "since" ? window.since : window.until) = it->get<std::int64_t>();
  }
  // Only since and until from the body bound the window; every other filter field stays unset. A
  // store error is passed to send_error exactly as the store returns it.
  auto answer = c.logs.sql(scope, window, quelt::read_string(body, "/sql"));
  if (!answer) return send_error(res, answer.error());
  json out = {{"columns", std::move(answer->columns)}, {"rows", std::move(answer->rows)}, {"meta", answer->meta.to_json()}};
  // truncated appears only when true, so its absence means the result is complete.
  if (answer->truncated) out["truncated"] = true;
  send_json(res, 200, out);
}

}  // namespace

// One shared Logs is bound to all three handlers through with, so they all use the same LogStore
// and Store.
std::vector<Route> log_routes(LogStore& logs, Store& store) {
  auto s = std::make_shared<Logs>(Logs{logs, store});
  return {
      {"GET", "/v1/logs", "Log rows of a scope, newest first; a link header carries the next page's cursor", true,
       "", with(s, get_logs)},
      {"GET", "/v1/logs/stats", "Histogram and facet counts of a log window", true, "", with(s, get_log_stats)},
      {"POST", "/v1/logs/query", "One read-only SQL statement over a log window (table logs)", true, "",
       with(s, post_log_query)},
  };
}

}  // namespace devplane

/*
 * Turns platform happenings into LogRecords and hands them to LogStore::append: timeline events
 * become platform rows, while static-site requests and container output lines become app rows. App
 * rows need a project and app name, which app_names finds from the app id and caches for the
 * process's life. Ids the store does not know produce no row. connect_log_writers registers the
 * event and request callbacks, which capture the log store and store by reference, so both must
 * outlive those callbacks.
 */
#include "logs/log_writers.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "logs/line_level.h"

namespace devplane {

std::string pod_id(const std::string& app_id) {
  // Only a leading "app-" is stripped, so "app-abc" and "abc" both give "pod-abc-0".
  const std::string bare = app_id.rfind("app-", 0) == 0 ? app_id.substr(4) : app_id;
  return "pod-" + bare + "-0";
}

LogRecord event_record(const EventNote& e) {
  LogRecord r;
  r.platform = true;
  r.component = "reconciler";
  r.level = e.kind == "Failed" ? "error" : "event";
  r.severity = e.kind == "Failed" ? 17 : 9;
  r.resource_id = e.app_id;
  r.message = e.project + "/" + e.app + " v" + std::to_string(e.version) + " " + e.kind + ": " + e.message;
  r.attributes = {{"project", e.project}, {"app", e.app}, {"appId", e.app_id}, {"version", e.version},
                  {"kind", e.kind}};
  return r;
}

LogRecord request_record(const std::string& app_id, const std::string& project, const std::string& app,
                         const SiteRequest& q) {
  LogRecord r;
  r.project = project;
  r.app = app;
  r.source = "container";
  r.stream = "stdout";
  r.process = app + "/static";  // a site has no replicas: no instance
  r.resource_id = pod_id(app_id);
  // Status 503 gives "error", 404 gives "warn", and 302 gives "info".
  r.level = q.status >= 500 ? "error" : q.status >= 400 ? "warn" : "info";
  char took[32];
  // One decimal place, so 14.06 ms appears as "14.1 ms".
  std::snprintf(took, sizeof took, "%.1f", q.duration_ms);
  r.message = q.method + " " + q.path + " " + std::to_string(q.status) + " " + std::to_string(q.bytes) + " B " +
              took + " ms";
  r.attributes = {{"method", q.method},
                  {"path", q.path},
                  {"status", q.status},
                  {"bytes", q.bytes},
                  {"durationMs", q.duration_ms}};
  return r;
}

namespace {

// The project and name of an app id (an id names the same app for its whole
// life); nothing for an unknown id.
std::optional<std::pair<std::string, std::string>> app_names(Store& store, const std::string& app_id) {
  static std::mutex mu;
  static std::map<std::string, std::pair<std::string, std::string>> by_id;
  {
    std::lock_guard lock(mu);
    if (auto it = by_id.find(app_id); it != by_id.end()) return it->second;
  }
  auto app = store.app_by_id(app_id);
  if (!app) return std::nullopt;
  std::lock_guard lock(mu);
  return by_id[app_id] = {app->project, app->name};
}

}  // namespace

LogRecord output_record(const std::string& project, const std::string& app, const runtime::OutputLine& line) {
  LogRecord r;
  r.project = project;
  r.app = app;
  // The line's own time serves as both the effective and the observed time.
  r.created_at = line.at_ns;
  r.ts_observed = line.at_ns;
  r.source = "container";
  r.stream = line.stream == runtime::Stream::Stderr ? "stderr" : "stdout";
  r.level = line_level(line.text, line.stream == runtime::Stream::Stderr);
  r.resource_id = "ctr-" + line.instance;
  r.message = line.text;
  const std::string replica_prefix = app + "-v";
  const auto dash = line.instance.rfind('-');
  // For app "web" and instance "web-v3-2", the prefix matches and the tail after the last dash is
  // all digits, giving process "web/web" and instance 2. Requiring size minus dash to be at most
  // 10 allows at most nine digits, which keeps stoll in range.
  const bool replica = line.instance.rfind(replica_prefix, 0) == 0 && dash != std::string::npos &&
                       dash + 1 < line.instance.size() &&
                       line.instance.find_first_not_of("0123456789", dash + 1) == std::string::npos &&
                       line.instance.size() - dash <= 10;
  if (replica) {
    r.process = app + "/web";
    r.instance = std::stoll(line.instance.substr(dash + 1));
  } else {
    // Any other name, such as a run's, is used as the process, with no instance.
    r.process = line.instance;
  }
  return r;
}

void connect_log_writers(LogStore& logs, Store& store, SiteServers& sites) {
  store.on_event([&logs](const EventNote& e) { logs.append(event_record(e)); });
  sites.on_request([&logs, &store](const std::string& app_id, const SiteRequest& q) {
    if (auto names = app_names(store, app_id)) logs.append(request_record(app_id, names->first, names->second, q));
  });
}

void append_container_output(LogStore& logs, Store& store, const std::vector<runtime::OutputLine>& lines) {
  for (const runtime::OutputLine& line : lines) {
    if (auto names = app_names(store, line.app_id)) logs.append(output_record(names->first, names->second, line));
  }
}

}  // namespace devplane

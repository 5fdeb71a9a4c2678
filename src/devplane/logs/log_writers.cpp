#include "logs/log_writers.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace devplane {

std::string pod_id(const std::string& app_id) {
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
  r.process = "web";
  r.instance = 0;
  r.resource_id = pod_id(app_id);
  r.level = q.status >= 500 ? "error" : q.status >= 400 ? "warn" : "info";
  char took[32];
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

void connect_log_writers(LogStore& logs, Store& store, SiteServers& sites) {
  store.on_event([&logs](const EventNote& e) { logs.append(event_record(e)); });

  // An app id names the same project and app for its whole life.
  struct Names {
    std::mutex mu;
    std::map<std::string, std::pair<std::string, std::string>> by_id;
  };
  auto names = std::make_shared<Names>();
  sites.on_request([&logs, &store, names](const std::string& app_id, const SiteRequest& q) {
    std::pair<std::string, std::string> name;
    {
      std::lock_guard lock(names->mu);
      auto it = names->by_id.find(app_id);
      if (it != names->by_id.end()) name = it->second;
    }
    if (name.first.empty()) {
      auto app = store.app_by_id(app_id);
      if (!app) return;
      name = {app->project, app->name};
      std::lock_guard lock(names->mu);
      names->by_id[app_id] = name;
    }
    logs.append(request_record(app_id, name.first, name.second, q));
  });
}

}  // namespace devplane

// The producers of devplane's own log rows, connected to the log store:
//   - every event on an app's timeline (the reconciler's narration of a deploy)
//     becomes a platform row of the component "reconciler";
//   - every request a static site answers becomes an access row of its app.
// Container process output is appended by the runtime that runs the process.
#pragma once

#include "logs/log_store.h"
#include "site_server.h"
#include "store.h"

namespace devplane {

// The platform row of a timeline event.
LogRecord event_record(const EventNote& event);

// The app row of one site request: "GET /path 404 14 B 0.3 ms", with method,
// path, status, bytes and durationMs in its attributes.
LogRecord request_record(const std::string& app_id, const std::string& project, const std::string& app,
                         const SiteRequest& request);

// The resource id of an app's (single) pod.
std::string pod_id(const std::string& app_id);

void connect_log_writers(LogStore& logs, Store& store, SiteServers& sites);

}  // namespace devplane

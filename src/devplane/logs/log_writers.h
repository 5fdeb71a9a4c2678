// The producers of devplane's own log rows, connected to the log store:
//   - every event on an app's timeline (the reconciler's narration of a deploy)
//     becomes a platform row of the component "reconciler";
//   - every request a static site answers becomes an access row of its app.
//   - every line a container process writes (replicas and one-off runs) becomes
//     a row of its app, of source "container" and its stream.
#pragma once

#include <vector>

#include "logs/log_store.h"
#include "runtime/container_runtime.h"
#include "sites/site_server.h"
#include "db/store.h"

namespace devplane {

// The platform row of a timeline event.
LogRecord event_record(const EventNote& event);

// The app row of one site request: "GET /path 404 14 B 0.3 ms", with method,
// path, status, bytes and durationMs in its attributes; process "{app}/static".
LogRecord request_record(const std::string& app_id, const std::string& project, const std::string& app,
                         const SiteRequest& request);

// The resource id of an app's (single) pod.
std::string pod_id(const std::string& app_id);

// The app row of one line of container output, its level read from the line
// (logs/line_level.h). Replicas are named "{app}-v{version}-{index}": process
// "{app}/web.{index}", instance the index; a run's lines carry the run's name as
// their process.
LogRecord output_record(const std::string& project, const std::string& app, const runtime::OutputLine& line);

void connect_log_writers(LogStore& logs, Store& store, SiteServers& sites);

// Appends container output as app rows (called on the runtime's thread).
void append_container_output(LogStore& logs, Store& store, const std::vector<runtime::OutputLine>& lines);

}  // namespace devplane

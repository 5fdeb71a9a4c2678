// devplane's state in one SQLite database: organisations, projects, apps with their
// observed status, the deployment history, the event timeline and session refresh
// tokens. Every change runs in one transaction, so a crash or a restart never sees
// half an update; one connection behind one mutex serves the HTTP and reconciler
// threads. Every statement is prepared with bound parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/error.h"
#include "expected.h"
#include "json_util.h"

namespace devplane {

using quelt::json;

struct AppRow {
  std::string id;
  std::string project;
  std::string name;
  json spec;
  std::int64_t version = 0;
  std::string phase;
  std::string message;
  std::int64_t replicas_ready = 0;
  std::string url;    // empty: none yet
  int port = 0;       // the app's own loopback port, kept across restarts
  std::int64_t phase_since_ms = 0;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
};

// The observed state a reconciler step wants to record.
struct StatusUpdate {
  std::string phase;
  std::string message;
  std::int64_t replicas_ready = 0;
  std::string url;
  int port = 0;
  std::string event_kind;     // recorded on the timeline when not empty
  std::string event_message;
  std::string outcome;        // new deployment outcome when not empty
};

// One one-off run of an app.
struct RunRow {
  std::string app_id;
  std::int64_t number = 0;  // 1, 2, … per app
  std::string name;         // "{app}-run-{number}"
  json command;             // array of words
  std::string image;
  std::string status;       // Pending, Running, Succeeded, Failed
  std::string message;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
  std::optional<std::int64_t> exit_code;  // once it has ended with one
  std::int64_t started_ms = 0;            // 0: not yet
  std::int64_t finished_ms = 0;
};

// What a run's process did, recorded with its state.
struct RunOutcome {
  std::optional<std::int64_t> exit_code;
  std::int64_t started_ms = 0;
  std::int64_t finished_ms = 0;
};

std::int64_t now_ms();

// One timeline event as it is recorded, for listeners such as the log store.
struct EventNote {
  std::string app_id;
  std::string project;
  std::string app;  // the app's name
  std::int64_t version = 0;
  std::string kind;
  std::string message;
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when new) the database and makes sure the organisation "local"
  // and the project "demo" exist.
  quelt::Expected<bool, std::string> open(const std::string& path);

  std::vector<json> orgs();
  std::optional<std::vector<json>> projects(const std::string& org);  // nothing: unknown org
  bool project_exists(const std::string& project);

  // Creates the app named by spec["name"] or records a new deployment of it.
  quelt::Expected<AppRow, std::string> deploy(const std::string& project, const json& spec, const std::string& by);
  std::optional<AppRow> app(const std::string& project, const std::string& id);
  std::optional<AppRow> app_by_id(const std::string& id);
  std::vector<AppRow> apps(const std::string& project);
  std::vector<AppRow> all_apps();
  // Merges `members` into the app's spec; nothing when the app is unknown.
  std::optional<AppRow> patch_spec(const std::string& project, const std::string& id, const json& members,
                                   const std::string& event_message);
  bool remove(const std::string& project, const std::string& id);
  // Asks for the app's teardown: its phase becomes "Deleting" and the reconciler
  // removes it. Asking again changes nothing; nothing when the app is unknown.
  std::optional<AppRow> mark_deleting(const std::string& project, const std::string& id);
  // A new deployment made from the stored snapshot of `to_version`, or, when that
  // is absent, of the newest earlier version that ever ran. The app keeps its
  // current scale (replicas and size). NotFound for an unknown app or a version
  // that never existed; Conflict when there is nothing to roll back to or the app
  // is being destroyed.
  quelt::Expected<AppRow, StoreError> rollback(const std::string& project, const std::string& id,
                                            std::optional<std::int64_t> to_version, const std::string& by);

  // Records observed state for `version`; ignored (false) once a newer deployment exists.
  bool set_status(const std::string& id, std::int64_t version, const StatusUpdate& update);

  // Newest first: "version", "outcome" (Pending, Running, Failed, Superseded,
  // RolledBack), "image", "createdBy", "createdAt", the "spec" snapshot, and
  // "rollbackOf" for a rollback.
  std::vector<json> deployments(const std::string& id);
  // The image digest a deployment pulled ("" until it did), and recording it.
  std::string image_digest(const std::string& id, std::int64_t version);
  void set_image_digest(const std::string& id, std::int64_t version, const std::string& digest);
  // The timeline, oldest first; "at" is in Unix seconds.
  std::vector<json> events(const std::string& id);

  // Called for every event recorded on the timeline, inside the store's lock:
  // the listener must not call back into the store.
  void on_event(std::function<void(const EventNote&)> listener);
  // Records a new run of `app` as Pending, named "{app}-run-{n}".
  quelt::Expected<RunRow, std::string> create_run(const AppRow& app, const json& command, const std::string& image,
                                                  const std::string& message);
  std::vector<RunRow> runs(const std::string& app_id);  // newest first
  std::vector<RunRow> active_runs();                    // Pending or Running, of every app
  // Moves `run` to `status`, unless it moved on since it was read; records an event.
  bool set_run_state(const RunRow& run, const std::string& status, const std::string& message,
                     const RunOutcome& outcome = {});

  void add_refresh_token(const std::string& hash);
  bool refresh_token_valid(const std::string& hash);
  void revoke_refresh_token(const std::string& hash);

 private:
  std::optional<AppRow> load_app_locked(const char* where, const std::string& a, const std::string& b);
  // Every event of the timeline is written here, inside the transaction of the
  // change it narrates.
  void add_event_locked(const std::string& app_id, std::int64_t version, const std::string& kind,
                        const std::string& message);
  // Makes `version` with `spec` the app's current deployment, Pending.
  bool start_version_locked(const std::string& id, std::int64_t version, const json& spec, const std::string& by,
                            std::int64_t rollback_of);

  db::Database db_;
  std::mutex mu_;
  std::function<void(const EventNote&)> event_listener_;
};

// The app status document the API answers with.
json app_document(const AppRow& row);

// A run as the API answers with it: name, status, message, command, image, the
// times of its record, and once known "exitCode", "startedAt", "finishedAt" and
// "durationMs" (null before).
json run_document(const RunRow& row);

}  // namespace devplane

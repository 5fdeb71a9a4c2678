/*
 * Implements the Store over one SQLite connection: open creates or upgrades the schema, then seeds
 * the default project, and every other method expects open to have succeeded first. Each public
 * method takes mu_ and runs prepared statements on db_. The changes to apps, deployments and runs
 * also open a Transaction, read the app through load_app_locked, write, narrate the change with
 * add_event_locked and commit last. Rows come back through read_app and read_run, whose column
 * indices follow kAppColumns and kRunColumns, and app_document and run_document turn those rows
 * into API JSON.
 */
#include "db/store.h"

#include <chrono>
#include <ctime>

#include "identity/crypto.h"
#include "iso_time.h"

namespace devplane {
namespace {

using db::Statement;
using quelt::iso_time;

// Stored JSON text that fails to parse becomes an empty object instead of an exception, so one
// damaged column cannot abort a listing.
json parse_stored(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const std::exception&) {
    return json::object();
  }
}

// Every statement here is CREATE IF NOT EXISTS or INSERT OR IGNORE, so running it against an
// existing database changes nothing. The deployments table here lacks image_digest, ran and
// rollback_of, which the migrations below add. Because open turns foreign keys on, the ON DELETE
// CASCADE clauses make deleting an app row delete its deployments, events and runs too.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS orgs(id TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS projects(
  id TEXT PRIMARY KEY, org_id TEXT NOT NULL REFERENCES orgs(id), created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS apps(
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id),
  name TEXT NOT NULL,
  spec TEXT NOT NULL,
  current_version INTEGER NOT NULL,
  phase TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  replicas_ready INTEGER NOT NULL DEFAULT 0,
  url TEXT NOT NULL DEFAULT '',
  port INTEGER NOT NULL DEFAULT 0,
  phase_since_ms INTEGER NOT NULL,
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  UNIQUE(project_id, name));
CREATE TABLE IF NOT EXISTS deployments(
  app_id TEXT NOT NULL REFERENCES apps(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  spec TEXT NOT NULL,
  image TEXT NOT NULL,
  outcome TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  PRIMARY KEY(app_id, version));
CREATE TABLE IF NOT EXISTS events(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  app_id TEXT NOT NULL REFERENCES apps(id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  message TEXT NOT NULL,
  version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS runs(
  app_id TEXT NOT NULL REFERENCES apps(id) ON DELETE CASCADE,
  n INTEGER NOT NULL,
  name TEXT NOT NULL,
  command TEXT NOT NULL,
  image TEXT NOT NULL,
  status TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  exit_code INTEGER,
  started_ms INTEGER NOT NULL DEFAULT 0,
  finished_ms INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(app_id, n));
CREATE TABLE IF NOT EXISTS refresh_tokens(
  hash TEXT PRIMARY KEY, created_ms INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
INSERT OR IGNORE INTO orgs(id, name) VALUES('local', 'Local development');
)sql";

// Ends in a space so that a WHERE or ORDER BY clause can be appended directly; read_app reads
// these columns by position, so the two must change together.
constexpr const char* kAppColumns =
    "SELECT id, project_id, name, spec, current_version, phase, message, replicas_ready, url, port, "
    "phase_since_ms, created_ms, updated_ms FROM apps ";

// Read by position in read_run; the trailing space lets callers append a clause.
constexpr const char* kRunColumns =
    "SELECT app_id, n, name, command, image, status, message, created_ms, updated_ms, exit_code, started_ms, "
    "finished_ms FROM runs ";

// The command column holds JSON text and is parsed back into an array, or into an empty object if
// it does not parse.
RunRow read_run(Statement& s) {
  RunRow r;
  r.app_id = s.text(0);
  r.number = s.integer(1);
  r.name = s.text(2);
  r.command = parse_stored(s.text(3));
  r.image = s.text(4);
  r.status = s.text(5);
  r.message = s.text(6);
  r.created_ms = s.integer(7);
  r.updated_ms = s.integer(8);
  // exit_code is the only nullable column, NULL until a run ends with a code, so it is left empty
  // rather than read as a number.
  if (!s.is_null(9)) r.exit_code = s.integer(9);
  r.started_ms = s.integer(10);
  r.finished_ms = s.integer(11);
  return r;
}

// The members of a spec that say how much of the app runs rather than what runs.
constexpr const char* kScaleMembers[] = {"replicas", "size", "cpuMillis", "memoryMb"};

// Fills an AppRow from a row of kAppColumns; the port column is narrowed to int.
AppRow read_app(Statement& s) {
  AppRow r;
  r.id = s.text(0);
  r.project = s.text(1);
  r.name = s.text(2);
  r.spec = parse_stored(s.text(3));
  r.version = s.integer(4);
  r.phase = s.text(5);
  r.message = s.text(6);
  r.replicas_ready = s.integer(7);
  r.url = s.text(8);
  r.port = static_cast<int>(s.integer(9));
  r.phase_since_ms = s.integer(10);
  r.created_ms = s.integer(11);
  r.updated_ms = s.integer(12);
  return r;
}

}  // namespace

// Wall-clock milliseconds since the Unix epoch, the unit of every *_ms column and of events.at.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Store::~Store() = default;

namespace {

// What a database of an older devplane lacks, added in the order it was missed.
std::vector<db::Migration> migrations() {
  using db::Database;
  // Each entry gives when it runs, an optional condition and its SQL. The DROP ... IF EXISTS entry
  // needs no condition because repeating it is harmless. The others are guarded by a column check,
  // since ADD COLUMN fails on a column that already exists, and on a new database they add the
  // columns that kSchema lacks.
  constexpr auto after = db::Migration::When::AfterSchema;
  // The last entry keeps exactly one Running deployment per app. Example: versions 1, 2 and 3 all
  // 'succeeded' become Running with ran = 1, the newest ran version is 3, so versions 1 and 2 turn
  // Superseded.
  return {
      // Replica and run output lived in this database before the log store took it.
      {after, nullptr, "DROP TABLE IF EXISTS app_output"},
      // Runs recorded before they ran for real have no exit status or times.
      {after, [](Database& d) { return !d.has_column("runs", "exit_code"); },
       "ALTER TABLE runs ADD COLUMN exit_code INTEGER;"
       "ALTER TABLE runs ADD COLUMN started_ms INTEGER NOT NULL DEFAULT 0;"
       "ALTER TABLE runs ADD COLUMN finished_ms INTEGER NOT NULL DEFAULT 0;"},
      // The digest a deployment's image tag named when it was pulled.
      {after, [](Database& d) { return !d.has_column("deployments", "image_digest"); },
       "ALTER TABLE deployments ADD COLUMN image_digest TEXT NOT NULL DEFAULT ''"},
      // Deployments learn whether they ever ran and what they roll back, and
      // their outcomes take today's names.
      {after, [](Database& d) { return !d.has_column("deployments", "ran"); },
       "ALTER TABLE deployments ADD COLUMN ran INTEGER NOT NULL DEFAULT 0;"
       "ALTER TABLE deployments ADD COLUMN rollback_of INTEGER NOT NULL DEFAULT 0;"
       "UPDATE deployments SET ran = 1 WHERE outcome = 'succeeded';"
       "UPDATE deployments SET outcome = CASE outcome WHEN 'pending' THEN 'Pending' "
       "WHEN 'succeeded' THEN 'Running' WHEN 'failed' THEN 'Failed' WHEN 'superseded' THEN 'Superseded' "
       "ELSE outcome END;"
       "UPDATE deployments SET outcome = 'Superseded' WHERE outcome = 'Running' AND version < "
       "(SELECT MAX(d.version) FROM deployments d WHERE d.app_id = deployments.app_id AND d.ran = 1);"},
  };
}

}  // namespace

// FULL synchronous mode favours durability over write speed. Foreign keys are switched on so that
// the cascades in kSchema take effect.
quelt::Expected<bool, std::string> Store::open(const std::string& path) {
  std::lock_guard lock(mu_);
  db::OpenOptions options;
  options.synchronous = "FULL";
  options.foreign_keys = true;
  auto opened = db::Database::open(path, options);
  if (!opened) return quelt::fail(opened.error());
  // db_ is replaced only after a successful open, so a failed open leaves the previous connection
  // in place.
  db_ = std::move(*opened);
  if (auto migrated = db::migrate(db_, kSchema, migrations()); !migrated)
    return quelt::fail("database schema: " + migrated.error());
  // INSERT OR IGNORE stamps created_ms on the first open only, and later opens keep it.
  Statement seed(db_, "INSERT OR IGNORE INTO projects(id, org_id, created_ms) VALUES('demo', 'local', ?1)");
  if (!seed.bind(1, now_ms()).run()) return quelt::fail("database seed: " + db_.error());
  return true;
}

// Each organisation is wrapped as {"metadata": {"id"}, "spec": {"name"}}, ordered by id.
std::vector<json> Store::orgs() {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  Statement s(db_, "SELECT id, name FROM orgs ORDER BY id");
  while (s.step_row()) out.push_back({{"metadata", {{"id", s.text(0)}}}, {"spec", {{"name", s.text(1)}}}});
  return out;
}

// Returns nullopt for an org that does not exist, and an empty vector for an org that exists but
// has no projects. A project's id also serves as its name.
std::optional<std::vector<json>> Store::projects(const std::string& org) {
  std::lock_guard lock(mu_);
  Statement known(db_, "SELECT 1 FROM orgs WHERE id = ?1");
  if (!known.bind(1, org).step_row()) return std::nullopt;
  std::vector<json> out;
  Statement s(db_, "SELECT id, org_id, created_ms FROM projects WHERE org_id = ?1 ORDER BY id");
  s.bind(1, org);
  while (s.step_row()) {
    out.push_back({{"id", s.text(0)},
                   {"metadata", {{"id", s.text(0)}, {"org", s.text(1)}, {"createdAt", iso_time(s.integer(2))}}},
                   {"spec", {{"name", s.text(0)}}}});
  }
  return out;
}

bool Store::project_exists(const std::string& project) {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT 1 FROM projects WHERE id = ?1");
  return s.bind(1, project).step_row();
}

// The caller must hold mu_ and is normally inside the transaction of the change being narrated.
void Store::add_event_locked(const std::string& app_id, std::int64_t version, const std::string& kind,
                             const std::string& message) {
  // "at" is stored in milliseconds and served in seconds. Clients tell events apart
  // by their second and kind, so a second event of one kind within one second is
  // stamped with the next second instead of vanishing behind the first.
  std::int64_t at = now_ms();
  Statement last(db_, "SELECT MAX(at) FROM events WHERE app_id = ?1 AND kind = ?2");
  // Worked example: the last event of this kind was at 5500 ms and now is 5900 ms, so both fall in
  // second 5 and at becomes 6000. If earlier bumps have already pushed the last event ahead, say
  // to 6000 ms while now is 5950 ms, at becomes 7000.
  if (last.bind(1, app_id).bind(2, kind).step_row() && last.integer(0) / 1000 >= at / 1000)
    at = (last.integer(0) / 1000 + 1) * 1000;
  Statement s(db_, "INSERT INTO events(app_id, at, kind, message, version) VALUES(?1, ?2, ?3, ?4, ?5)");
  s.bind(1, app_id).bind(2, at).bind(3, kind).bind(4, message).bind(5, version).run();
  // The listener runs while mu_ is held and before the caller commits. An app id with no app row
  // produces no notification.
  if (event_listener_) {
    Statement app(db_, "SELECT project_id, name FROM apps WHERE id = ?1");
    if (app.bind(1, app_id).step_row())
      event_listener_(EventNote{app_id, app.text(0), app.text(1), version, kind, message});
  }
}

// Only one listener is kept, and a later call replaces the earlier one.
void Store::on_event(std::function<void(const EventNote&)> listener) {
  std::lock_guard lock(mu_);
  event_listener_ = std::move(listener);
}

// `where` is appended to kAppColumns and must use ?1, and ?2 when `b` is given. An empty `b` is
// left unbound, which is how the one-parameter clauses are called. Only the first matching row is
// returned.
std::optional<AppRow> Store::load_app_locked(const char* where, const std::string& a, const std::string& b) {
  Statement s(db_, (std::string(kAppColumns) + where).c_str());
  s.bind(1, a);
  if (!b.empty()) s.bind(2, b);
  if (!s.step_row()) return std::nullopt;
  return read_app(s);
}

// An existing app with this name gets version current + 1, and an unknown name gets a new app row
// at version 1. Either way, start_version_locked then records the deployment and resets the app to
// Pending. Example: an app at version 3 is redeployed as version 4, and any deployment still
// Pending is marked Superseded.
quelt::Expected<AppRow, std::string> Store::deploy(const std::string& project, const json& spec,
                                                   const std::string& by) {
  std::lock_guard lock(mu_);
  db::Transaction tx(db_);
  const std::string name = spec.at("name").get<std::string>();
  const std::string image = spec.value("image", std::string());
  const std::int64_t now = now_ms();
  auto existing = load_app_locked("WHERE project_id = ?1 AND name = ?2", project, name);
  std::string id;
  std::int64_t version = 1;
  if (existing) {
    id = existing->id;
    version = existing->version + 1;
  } else {
    // New ids are "app-" plus random hex. UNIQUE(project_id, name) is what keeps one name per
    // project.
    id = "app-" + random_hex(8);
    Statement ins(db_,
                  "INSERT INTO apps(id, project_id, name, spec, current_version, phase, phase_since_ms, created_ms, "
                  "updated_ms) VALUES(?1, ?2, ?3, ?4, 1, 'Pending', ?5, ?5, ?5)");
    // The three ?5 placeholders share one timestamp, so phase_since_ms, created_ms and updated_ms
    // start out equal.
    if (!ins.bind(1, id).bind(2, project).bind(3, name).bind(4, quelt::dump_compact(spec)).bind(5, now).run())
      return quelt::fail(std::string(db_.error()));
  }
  if (!start_version_locked(id, version, spec, by, 0)) return quelt::fail(std::string(db_.error()));
  add_event_locked(id, version, "Deploying", "deployment v" + std::to_string(version) + " of " + image);
  auto row = load_app_locked("WHERE id = ?1", id, "");
  // The app is reread inside the transaction, so the returned row holds exactly what is being
  // committed.
  if (!row || !tx.commit()) return quelt::fail(std::string("commit: ") + db_.error());
  return *row;
}

// The steps run in this order: point the app row at the new version with its status cleared,
// supersede any Pending deployment, then insert the new Pending deployment. The insert fails if
// (app_id, version) already exists. rollback_of is 0 for an ordinary deploy.
bool Store::start_version_locked(const std::string& id, std::int64_t version, const json& spec,
                                 const std::string& by, std::int64_t rollback_of) {
  const std::int64_t now = now_ms();
  Statement up(db_,
               "UPDATE apps SET spec = ?1, current_version = ?2, phase = 'Pending', message = '', replicas_ready = 0, "
               "phase_since_ms = ?3, updated_ms = ?3 WHERE id = ?4");
  if (!up.bind(1, quelt::dump_compact(spec)).bind(2, version).bind(3, now).bind(4, id).run()) return false;
  // A deployment still on its way never runs now.
  Statement old(db_, "UPDATE deployments SET outcome = 'Superseded' WHERE app_id = ?1 AND outcome = 'Pending'");
  if (!old.bind(1, id).run()) return false;
  Statement dep(db_,
                "INSERT INTO deployments(app_id, version, spec, image, outcome, created_by, created_ms, rollback_of) "
                "VALUES(?1, ?2, ?3, ?4, 'Pending', ?5, ?6, ?7)");
  return dep.bind(1, id)
      .bind(2, version)
      .bind(3, quelt::dump_compact(spec))
      .bind(4, quelt::read_string(spec, "/image"))
      .bind(5, by)
      .bind(6, now)
      .bind(7, rollback_of)
      .run();
}

quelt::Expected<AppRow, StoreError> Store::rollback(const std::string& project, const std::string& id,
                                                 std::optional<std::int64_t> to_version, const std::string& by) {
  std::lock_guard lock(mu_);
  db::Transaction tx(db_);
  auto row = load_app_locked("WHERE project_id = ?1 AND id = ?2", project, id);
  // Wraps a kind and a detail into a StoreError with an empty third member.
  auto refused = [](ErrorKind kind, std::string detail) {
    return quelt::fail(StoreError{kind, std::move(detail), ""});
  };
  if (!row) return refused(ErrorKind::NotFound, "app '" + id + "' not found in project " + project);
  if (row->phase == "Deleting") return refused(ErrorKind::Conflict, "app " + row->name + " is being destroyed");

  // With an explicit version, any recorded deployment qualifies, even one that never ran or the
  // current one. Without it, only the newest earlier version with ran = 1 qualifies. Example: at
  // version 5, with versions 2 and 4 having run, version 4 is chosen.
  Statement pick(db_, to_version
                          ? "SELECT version, spec FROM deployments WHERE app_id = ?1 AND version = ?2"
                          : "SELECT version, spec FROM deployments WHERE app_id = ?1 AND version < ?2 AND ran = 1 "
                            "ORDER BY version DESC LIMIT 1");
  // ?2 is the requested version, or the current version as the exclusive upper bound.
  if (!pick.bind(1, id).bind(2, to_version ? *to_version : row->version).step_row()) {
    if (to_version)
      return refused(ErrorKind::NotFound, "app " + row->name + " has no version " + std::to_string(*to_version));
    return refused(ErrorKind::Conflict,
                   "app " + row->name + " has no earlier version that ran — there is nothing to roll back to");
  }
  const std::int64_t target = pick.integer(0);
  json spec = parse_stored(pick.text(1));
  // A snapshot that is not an object is restored as an empty spec.
  if (!spec.is_object()) spec = json::object();
  // A rollback restores what runs, not how much of it: the current scale stays.
  for (const char* key : kScaleMembers) {
    auto now = row->spec.is_object() ? row->spec.find(key) : row->spec.end();
    if (row->spec.is_object() && now != row->spec.end()) spec[key] = *now;
    else spec.erase(key);
  }

  // The version being left is marked RolledBack unless it had already Failed, in which case it
  // keeps that outcome.
  Statement away(db_,
      "UPDATE deployments SET outcome = 'RolledBack' WHERE app_id = ?1 AND version = ?2 AND outcome != 'Failed'");
  if (!away.bind(1, id).bind(2, row->version).run()) return refused(ErrorKind::Failed, db_.error());
  // A rollback never reuses a version number. Example: current 5, target 4 gives a new deployment
  // 6 with rollback_of 4.
  const std::int64_t version = row->version + 1;
  if (!start_version_locked(id, version, spec, by, target)) return refused(ErrorKind::Failed, db_.error());
  add_event_locked(id, version, "RollingBack",
                   "deployment v" + std::to_string(version) + " rolls back to v" + std::to_string(target) + " (" +
                       quelt::read_string(spec, "/image") + ")");
  auto updated = load_app_locked("WHERE id = ?1", id, "");
  if (!updated || !tx.commit()) return refused(ErrorKind::Failed, "commit: " + db_.error());
  return *updated;
}

// Repeating the call on an app that is already Deleting returns its row without writing or adding
// a second event.
std::optional<AppRow> Store::mark_deleting(const std::string& project, const std::string& id) {
  std::lock_guard lock(mu_);
  db::Transaction tx(db_);
  auto row = load_app_locked("WHERE project_id = ?1 AND id = ?2", project, id);
  if (!row) return std::nullopt;
  if (row->phase == "Deleting") return row;
  const std::int64_t now = now_ms();
  Statement up(db_,
               "UPDATE apps SET phase = 'Deleting', message = 'tearing down', replicas_ready = 0, phase_since_ms = ?1, "
               "updated_ms = ?1 WHERE id = ?2");
  // A failed update returns nullopt without committing.
  if (!up.bind(1, now).bind(2, id).run()) return std::nullopt;
  add_event_locked(id, row->version, "Destroying", "teardown of " + row->name + " requested");
  auto updated = load_app_locked("WHERE id = ?1", id, "");
  if (!updated || !tx.commit()) return std::nullopt;
  return updated;
}

// Scoped to the project, so an id from another project is not found.
std::optional<AppRow> Store::app(const std::string& project, const std::string& id) {
  std::lock_guard lock(mu_);
  return load_app_locked("WHERE project_id = ?1 AND id = ?2", project, id);
}

// Not scoped to a project, for callers that hold only an app id.
std::optional<AppRow> Store::app_by_id(const std::string& id) {
  std::lock_guard lock(mu_);
  return load_app_locked("WHERE id = ?1", id, "");
}

// Oldest first, with id breaking ties between apps created in the same millisecond.
std::vector<AppRow> Store::apps(const std::string& project) {
  std::lock_guard lock(mu_);
  std::vector<AppRow> out;
  Statement s(db_, (std::string(kAppColumns) + "WHERE project_id = ?1 ORDER BY created_ms, id").c_str());
  s.bind(1, project);
  while (s.step_row()) out.push_back(read_app(s));
  return out;
}

// Spans every project, in the same order as apps().
std::vector<AppRow> Store::all_apps() {
  std::lock_guard lock(mu_);
  std::vector<AppRow> out;
  Statement s(db_, (std::string(kAppColumns) + "ORDER BY created_ms, id").c_str());
  while (s.step_row()) out.push_back(read_app(s));
  return out;
}

// Only top-level members are merged, and each replaces the stored member whole. The version and
// phase stay as they are, and the event is always recorded as "Scaled".
std::optional<AppRow> Store::patch_spec(const std::string& project, const std::string& id, const json& members,
                                        const std::string& event_message) {
  std::lock_guard lock(mu_);
  db::Transaction tx(db_);
  auto row = load_app_locked("WHERE project_id = ?1 AND id = ?2", project, id);
  if (!row) return std::nullopt;
  // A stored spec that is not an object is treated as empty before the merge.
  json spec = row->spec.is_object() ? row->spec : json::object();
  for (const auto& [k, v] : members.items()) spec[k] = v;
  Statement up(db_, "UPDATE apps SET spec = ?1, updated_ms = ?2 WHERE id = ?3");
  if (!up.bind(1, quelt::dump_compact(spec)).bind(2, now_ms()).bind(3, id).run()) return std::nullopt;
  add_event_locked(id, row->version, "Scaled", event_message);
  auto updated = load_app_locked("WHERE id = ?1", id, "");
  if (!updated || !tx.commit()) return std::nullopt;
  return updated;
}

// The cascades remove the app's deployments, events and runs with it. The result is false when no
// row matched.
bool Store::remove(const std::string& project, const std::string& id) {
  std::lock_guard lock(mu_);
  db::Transaction tx(db_);
  Statement s(db_, "DELETE FROM apps WHERE project_id = ?1 AND id = ?2");
  if (!s.bind(1, project).bind(2, id).run()) return false;
  // changes() is read before commit so that it still counts this DELETE.
  bool removed = db_.changes() > 0;
  return tx.commit() && removed;
}

// Only the deployment the app currently points at may write status, which stops a reconciler step
// that started on an older version from overwriting newer state.
bool Store::set_status(const std::string& id, std::int64_t version, const StatusUpdate& u) {
  std::lock_guard lock(mu_);
  db::Transaction tx(db_);
  auto row = load_app_locked("WHERE id = ?1", id, "");
  // A newer deployment, or a teardown, has taken over.
  if (!row || row->version != version || row->phase == "Deleting") return false;
  const std::int64_t now = now_ms();
  // phase_since_ms moves only when the phase or the message changes. Example: Running/"" reported
  // again keeps the old time, while Running/"2 of 3 ready" resets it to now.
  const std::int64_t since = row->phase == u.phase && row->message == u.message ? row->phase_since_ms : now;
  Statement up(db_,
      "UPDATE apps SET phase = ?1, message = ?2, replicas_ready = ?3, url = ?4, port = ?5, phase_since_ms = ?6, "
      "updated_ms = ?7 WHERE id = ?8");
  // The port is widened to int64 for binding.
  up.bind(1, u.phase).bind(2, u.message).bind(3, u.replicas_ready).bind(4, u.url).bind(5, std::int64_t{u.port});
  if (!up.bind(6, since).bind(7, now).bind(8, id).run()) return false;
  if (!u.outcome.empty()) {
    // MAX keeps ran at 1 once it is set, so a deployment that later fails still counts as having
    // run for rollback.
    Statement dep(db_,
                  "UPDATE deployments SET outcome = ?1, ran = MAX(ran, ?4) WHERE app_id = ?2 AND version = ?3");
    // Only a "Running" outcome sets ran. The results of the outcome updates are not checked.
    dep.bind(1, u.outcome).bind(2, id).bind(3, version).bind(4, std::int64_t{u.outcome == "Running"}).run();
    if (u.outcome == "Running") {
      // Whatever ran before is replaced now, unless it was rolled away from.
      Statement older(db_,
                      "UPDATE deployments SET outcome = 'Superseded' WHERE app_id = ?1 AND version < ?2 AND "
                      "outcome = 'Running'");
      older.bind(1, id).bind(2, version).run();
    }
  }
  // The event carries the deployment's version, not the time the status was observed.
  if (!u.event_kind.empty()) add_event_locked(id, version, u.event_kind, u.event_message);
  return tx.commit();
}

// Each entry carries both createdAt as an ISO string and createdMs as the raw millisecond value.
// rollbackOf is present only when it is above 0.
std::vector<json> Store::deployments(const std::string& id) {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  Statement s(db_,
              "SELECT version, image, outcome, created_by, created_ms, spec, rollback_of FROM deployments "
              "WHERE app_id = ?1 ORDER BY version DESC");
  s.bind(1, id);
  while (s.step_row()) {
    json d = {{"version", s.integer(0)},
              {"image", s.text(1)},
              {"outcome", s.text(2)},
              {"createdBy", s.text(3)},
              {"createdAt", iso_time(s.integer(4))},
              {"createdMs", s.integer(4)},
              {"spec", parse_stored(s.text(5))}};
    if (s.integer(6) > 0) d["rollbackOf"] = s.integer(6);
    out.push_back(std::move(d));
  }
  return out;
}

// Returns an empty string both for a deployment that does not exist and for one whose digest was
// never set, since the column defaults to ''.
std::string Store::image_digest(const std::string& id, std::int64_t version) {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT image_digest FROM deployments WHERE app_id = ?1 AND version = ?2");
  s.bind(1, id).bind(2, version);
  return s.step_row() ? s.text(0) : std::string();
}

// Runs as a single statement without a Transaction, and its result is not checked.
void Store::set_image_digest(const std::string& id, std::int64_t version, const std::string& digest) {
  std::lock_guard lock(mu_);
  Statement s(db_, "UPDATE deployments SET image_digest = ?1 WHERE app_id = ?2 AND version = ?3");
  s.bind(1, digest).bind(2, id).bind(3, version).run();
}

// Ordered by insertion sequence, not by at, because at may have been pushed forward. Integer
// division turns milliseconds into whole seconds.
std::vector<json> Store::events(const std::string& id) {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  Statement s(db_, "SELECT at, kind, message, version FROM events WHERE app_id = ?1 ORDER BY seq");
  s.bind(1, id);
  while (s.step_row())
    out.push_back(
        {{"at", s.integer(0) / 1000}, {"kind", s.text(1)}, {"message", s.text(2)}, {"version", s.integer(3)}});
  return out;
}

// The number is computed and inserted inside one transaction under mu_, so two calls cannot take
// the same n. Example: with runs 1 and 2 already recorded, an app "web" gets run 3, named
// "web-run-3". The event carries the version from the caller's AppRow.
quelt::Expected<RunRow, std::string> Store::create_run(const AppRow& app, const json& command,
                                                      const std::string& image, const std::string& message) {
  std::lock_guard lock(mu_);
  db::Transaction tx(db_);
  Statement next(db_, "SELECT COALESCE(MAX(n), 0) + 1 FROM runs WHERE app_id = ?1");
  if (!next.bind(1, app.id).step_row()) return quelt::fail(std::string(db_.error()));
  RunRow run;
  run.app_id = app.id;
  run.number = next.integer(0);
  run.name = app.name + "-run-" + std::to_string(run.number);
  run.command = command;
  run.image = image;
  run.status = "Pending";
  run.message = message;
  // created_ms and updated_ms start equal, and the ?8 placeholder is bound once for both columns.
  run.created_ms = run.updated_ms = now_ms();
  Statement ins(db_,
                "INSERT INTO runs(app_id, n, name, command, image, status, message, created_ms, updated_ms) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)");
  ins.bind(1, run.app_id).bind(2, run.number).bind(3, run.name).bind(4, quelt::dump_compact(run.command));
  if (!ins.bind(5, run.image).bind(6, run.status).bind(7, run.message).bind(8, run.created_ms).run())
    return quelt::fail(std::string(db_.error()));
  add_event_locked(app.id, app.version, "RunCreated", "run " + run.name + " of " + image);
  if (!tx.commit()) return quelt::fail(std::string("commit: ") + db_.error());
  return run;
}

// Newest run first.
std::vector<RunRow> Store::runs(const std::string& app_id) {
  std::lock_guard lock(mu_);
  std::vector<RunRow> out;
  Statement s(db_, (std::string(kRunColumns) + "WHERE app_id = ?1 ORDER BY n DESC").c_str());
  s.bind(1, app_id);
  while (s.step_row()) out.push_back(read_run(s));
  return out;
}

// Oldest first across all apps.
std::vector<RunRow> Store::active_runs() {
  std::lock_guard lock(mu_);
  std::vector<RunRow> out;
  Statement s(db_, (std::string(kRunColumns) + "WHERE status IN ('Pending', 'Running') ORDER BY created_ms").c_str());
  while (s.step_row()) out.push_back(read_run(s));
  return out;
}

// The update matches only while the run still has the status it had when `run` was read. If it has
// moved on or is gone, changes() is 0 and the call returns false with no event.
bool Store::set_run_state(const RunRow& run, const std::string& status, const std::string& message,
                          const RunOutcome& outcome) {
  std::lock_guard lock(mu_);
  db::Transaction tx(db_);
  // ?7 stays unbound when there is no exit code, so SQLite binds NULL and COALESCE keeps the
  // stored code. MAX keeps started_ms and finished_ms from dropping back, so a default of 0 never
  // erases a recorded time.
  Statement up(db_,
               "UPDATE runs SET status = ?1, message = ?2, updated_ms = ?3, exit_code = COALESCE(?7, exit_code), "
               "started_ms = MAX(started_ms, ?8), finished_ms = MAX(finished_ms, ?9) "
               "WHERE app_id = ?4 AND n = ?5 AND status = ?6");
  up.bind(1, status).bind(2, message).bind(3, now_ms()).bind(4, run.app_id).bind(5, run.number).bind(6, run.status);
  if (outcome.exit_code) up.bind(7, *outcome.exit_code);
  up.bind(8, outcome.started_ms).bind(9, outcome.finished_ms);
  if (!up.run() || db_.changes() == 0) return false;
  auto app = load_app_locked("WHERE id = ?1", run.app_id, "");
  // Any status other than Running or Succeeded, Pending included, is recorded as RunFailed.
  const char* kind = status == "Running" ? "RunStarted" : status == "Succeeded" ? "RunSucceeded" : "RunFailed";
  // Version 0 is used if the app row is gone.
  add_event_locked(run.app_id, app ? app->version : 0, kind, "run " + run.name + ": " + message);
  return tx.commit();
}

// A hash that is already stored is ignored, so its created_ms and revoked flag stay unchanged.
void Store::add_refresh_token(const std::string& hash) {
  std::lock_guard lock(mu_);
  Statement s(db_, "INSERT OR IGNORE INTO refresh_tokens(hash, created_ms) VALUES(?1, ?2)");
  s.bind(1, hash).bind(2, now_ms()).run();
}

// Unknown and revoked hashes both count as invalid.
bool Store::refresh_token_valid(const std::string& hash) {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT 1 FROM refresh_tokens WHERE hash = ?1 AND revoked = 0");
  return s.bind(1, hash).step_row();
}

// An unknown hash is a no-op, and nothing in this code clears the revoked flag again.
void Store::revoke_refresh_token(const std::string& hash) {
  std::lock_guard lock(mu_);
  Statement s(db_, "UPDATE refresh_tokens SET revoked = 1 WHERE hash = ?1");
  s.bind(1, hash).run();
}

// A time of 0 is served as null.
json run_document(const RunRow& row) {
  return {{"name", row.name},
          {"status", row.status},
          {"message", row.message},
          {"command", row.command},
          {"image", row.image},
          {"exitCode", row.exit_code ? json(*row.exit_code) : json(nullptr)},
          {"startedAt", row.started_ms ? json(iso_time(row.started_ms)) : json(nullptr)},
          {"finishedAt", row.finished_ms ? json(iso_time(row.finished_ms)) : json(nullptr)},
          // To the millisecond, where the two instants above are whole seconds.
          {"durationMs", row.started_ms && row.finished_ms >= row.started_ms ? json(row.finished_ms - row.started_ms)
                                                                             : json(nullptr)},
          {"createdAt", iso_time(row.created_ms)},
          {"updatedAt", iso_time(row.updated_ms)}};
}

// Always sends phase, replicasReady, currentVersion and phaseSince. The spec is passed through as
// stored.
json app_document(const AppRow& row) {
  json status = {{"phase", row.phase},
                 {"replicasReady", row.replicas_ready},
                 {"currentVersion", row.version},
                 {"phaseSince", iso_time(row.phase_since_ms)}};
  // Clients print a message line whenever there is one, so none is sent when empty.
  if (!row.message.empty()) status["message"] = row.message;
  // An empty url means none yet, so the member is left out.
  if (!row.url.empty()) status["url"] = row.url;
  return {{"metadata",
           {{"id", row.id},
            {"name", row.name},
            {"project", row.project},
            {"createdAt", iso_time(row.created_ms)},
            {"updatedAt", iso_time(row.updated_ms)}}},
          {"spec", row.spec},
          {"status", status}};
}

}  // namespace devplane

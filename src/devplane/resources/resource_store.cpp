/*
 * Keeps secrets, domains, service instances and endpoints in one database that open prepares with
 * the schema and pairs with the SecretBox used to seal secret values. Each method except open
 * holds mu_ for its whole run, and the *_locked helpers expect it already held. A secret is a
 * current row in secrets plus one sealed row per version in secret_versions, so replacing adds a
 * version and deleting adds a tombstone while older versions stay. Rows map to the Row structs by
 * column position, so each SELECT list and its reader must change together.
 */
#include "resources/resource_store.h"

#include <algorithm>
#include <cctype>

#include "identity/crypto.h"
#include "db/store.h"

namespace devplane {
namespace {

using db::Statement;

// Parses strictly and falls back on any error, so a damaged column yields the fallback instead of
// failing the read.
json parse_or(const std::string& text, json fallback) {
  json out;
  std::string error;
  return quelt::parse_strict(text, out, error) ? out : fallback;
}

// Unparsable text and non-string entries are dropped; ["a",1] gives {"a"}.
std::vector<std::string> string_list(const std::string& text) {
  std::vector<std::string> out;
  json j = parse_or(text, json::array());
  if (j.is_array())
    for (const json& v : j)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Plaintext that is not a JSON object gives an empty map, and non-string values are skipped.
SecretData data_of(const std::string& plain) {
  SecretData data;
  json doc;
  std::string error;
  if (!quelt::parse_strict(plain, doc, error) || !doc.is_object()) return data;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (it.value().is_string()) data[it.key()] = it.value().get<std::string>();
  return data;
}

// The label, e.g. sec-x#3, is passed to seal and unseal alike, so a sealed blob must be opened
// with the same id and version it was sealed under.
std::string label(const std::string& id, std::int64_t version) { return id + "#" + std::to_string(version); }

// secrets holds each secret's current version; secret_versions keeps every sealed version and
// delete tombstone and outlives the secrets row. hostname_lc UNIQUE makes domains unique
// regardless of case, endpoints.instance_id UNIQUE allows one endpoint per instance, and the
// instances column writer holds InstanceRow::role_of_primary.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS secrets(
  id TEXT PRIMARY KEY, project TEXT NOT NULL, name TEXT NOT NULL, version INTEGER NOT NULL,
  created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL, UNIQUE(project, name));
CREATE TABLE IF NOT EXISTS secret_versions(
  secret_id TEXT NOT NULL, project TEXT NOT NULL, name TEXT NOT NULL, version INTEGER NOT NULL,
  sealed TEXT NOT NULL, keys TEXT NOT NULL, at_ms INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(secret_id, version));
CREATE TABLE IF NOT EXISTS secret_events(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, project TEXT NOT NULL, secret_id TEXT NOT NULL, name TEXT NOT NULL,
  version INTEGER NOT NULL, kind TEXT NOT NULL, by TEXT NOT NULL, at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS domains(
  id TEXT PRIMARY KEY, project TEXT NOT NULL, app_id TEXT NOT NULL, hostname TEXT NOT NULL,
  hostname_lc TEXT NOT NULL UNIQUE, is_default INTEGER NOT NULL, created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS instances(
  id TEXT PRIMARY KEY, project TEXT NOT NULL, name TEXT NOT NULL, offering TEXT NOT NULL, plan TEXT NOT NULL,
  params TEXT NOT NULL, phase TEXT NOT NULL, message TEXT NOT NULL, vip TEXT NOT NULL, port INTEGER NOT NULL,
  replica_vip TEXT NOT NULL, writer TEXT NOT NULL, created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL,
  UNIQUE(project, name));
CREATE TABLE IF NOT EXISTS endpoints(
  id TEXT PRIMARY KEY, project TEXT NOT NULL, instance_id TEXT NOT NULL UNIQUE, network TEXT NOT NULL,
  security_groups TEXT NOT NULL, created_ms INTEGER NOT NULL);
)sql";

// The column order is the index order instance_of reads; the trailing space lets a WHERE or ORDER
// BY be appended.
constexpr const char* kInstanceColumns =
    "SELECT id, project, name, offering, plan, params, phase, message, vip, port, replica_vip, writer, created_ms, "
    "updated_ms FROM instances ";

InstanceRow instance_of(const Statement& s) {
  InstanceRow r;
  r.id = s.text(0);
  r.project = s.text(1);
  r.name = s.text(2);
  r.offering = s.text(3);
  r.plan = s.text(4);
  r.params = parse_or(s.text(5), json::object());
  r.phase = s.text(6);
  r.message = s.text(7);
  r.vip = s.text(8);
  r.port = static_cast<int>(s.integer(9));
  r.replica_vip = s.text(10);
  // Column 11 is writer, kept as role_of_primary.
  r.role_of_primary = s.text(11);
  r.created_ms = s.integer(12);
  r.updated_ms = s.integer(13);
  return r;
}

// Joins each secret to its current version row to get the key names; a secret lacking that row is
// not returned.
constexpr const char* kSecretColumns =
    "SELECT s.id, s.project, s.name, s.version, s.created_ms, s.updated_ms, v.keys FROM secrets s "
    "JOIN secret_versions v ON v.secret_id = s.id AND v.version = s.version ";

SecretRow secret_of(const Statement& s) {
  // Aggregate order is id, project, name, version, keys from column 6, created_ms, updated_ms.
  return {s.text(0), s.text(1), s.text(2), s.integer(3), string_list(s.text(6)), s.integer(4), s.integer(5)};
}

}  // namespace

ResourceStore::~ResourceStore() = default;

// The schema uses CREATE TABLE IF NOT EXISTS, so reopening an existing file keeps its data; the
// box is kept only after both steps succeed.
quelt::Expected<bool, std::string> ResourceStore::open(const std::string& path, SecretBox box) {
  auto opened = db::Database::open(path, {});
  if (!opened) return quelt::fail(opened.error());
  db_ = std::move(*opened);
  if (auto migrated = db::migrate(db_, kSchema, {}); !migrated)
    return quelt::fail("cannot prepare " + path + ": " + migrated.error());
  box_ = std::move(box);
  return true;
}

// ---- secrets ----

std::optional<SecretRow> ResourceStore::load_secret_locked(const char* where, const std::string& a,
                                                           const std::string& b) {
  // where must use exactly ?1 and ?2, bound to a and b; the caller holds mu_.
  Statement s(db_, (std::string(kSecretColumns) + where).c_str());
  s.bind(1, a).bind(2, b);
  if (!s.step_row()) return std::nullopt;
  return secret_of(s);
}

std::vector<SecretRow> ResourceStore::secrets(const std::string& project) {
  std::lock_guard lock(mu_);
  Statement s(db_, (std::string(kSecretColumns) + "WHERE s.project = ?1 ORDER BY s.name").c_str());
  s.bind(1, project);
  std::vector<SecretRow> out;
  while (s.step_row()) out.push_back(secret_of(s));
  return out;
}

std::optional<SecretRow> ResourceStore::secret(const std::string& project, const std::string& id) {
  std::lock_guard lock(mu_);
  return load_secret_locked("WHERE s.project = ?1 AND s.id = ?2", project, id);
}

std::optional<SecretRow> ResourceStore::secret_by_name(const std::string& project, const std::string& name) {
  std::lock_guard lock(mu_);
  return load_secret_locked("WHERE s.project = ?1 AND s.name = ?2", project, name);
}

bool ResourceStore::write_version_locked(const std::string& id, std::int64_t version, const SecretData& data,
                                         std::int64_t at) {
  json plain = json::object();
  json keys = json::array();
  for (const auto& [k, v] : data) {
    plain[k] = v;
    keys.push_back(k);
  }
  // Values are sealed as one compact JSON object while key names go in clear beside them, so
  // listings need no unsealing; an empty seal result fails the write.
  std::string sealed = box_->seal(quelt::dump_compact(plain), label(id, version));
  if (sealed.empty()) return false;
  // Project and name are copied from the secrets row, so this inserts nothing when no secret has
  // that id.
  Statement s(db_,
              "INSERT INTO secret_versions(secret_id, project, name, version, sealed, keys, at_ms) "
              "SELECT id, project, name, ?2, ?3, ?4, ?5 FROM secrets WHERE id = ?1");
  return s.bind(1, id).bind(2, version).bind(3, sealed).bind(4, quelt::dump_compact(keys)).bind(5, at).run();
}

quelt::Expected<SecretRow, std::string> ResourceStore::create_secret(const std::string& project,
                                                                     const std::string& name, const SecretData& data) {
  std::lock_guard lock(mu_);
  db::Transaction tx(db_);
  // The duplicate check runs under the lock and inside the transaction, so no other create through
  // this store can slip in between.
  if (load_secret_locked("WHERE s.project = ?1 AND s.name = ?2", project, name))
    return quelt::fail("secret '" + name + "' already exists in project " + project);
  // Version 1 is both the secrets row's version and the first version row.
  const std::string id = "sec-" + random_hex(8);
  const std::int64_t at = now_ms();
  Statement s(db_,
              "INSERT INTO secrets(id, project, name, version, created_ms, updated_ms) VALUES(?1, ?2, ?3, 1, ?4, ?4)");
  if (!s.bind(1, id).bind(2, project).bind(3, name).bind(4, at).run() || !write_version_locked(id, 1, data, at) ||
      !tx.commit())
    return quelt::fail(std::string("could not store the secret: ") + db_.error());
  // Reads back the committed row through the same join that listings use.
  return *load_secret_locked("WHERE s.project = ?1 AND s.id = ?2", project, id);
}

std::optional<SecretRow> ResourceStore::replace_secret(const std::string& project, const std::string& id,
                                                       const SecretData& data) {
  std::lock_guard lock(mu_);
  db::Transaction tx(db_);
  auto row = load_secret_locked("WHERE s.project = ?1 AND s.id = ?2", project, id);
  if (!row) return std::nullopt;
  const std::int64_t at = now_ms();
  // Version 3 becomes 4 here and the new data is written as version row 4 in the same transaction;
  // any failure returns nullopt without a commit.
  Statement s(db_, "UPDATE secrets SET version = version + 1, updated_ms = ?2 WHERE id = ?1");
  if (!s.bind(1, id).bind(2, at).run() || !write_version_locked(id, row->version + 1, data, at) || !tx.commit())
    return std::nullopt;
  return load_secret_locked("WHERE s.project = ?1 AND s.id = ?2", project, id);
}

bool ResourceStore::delete_secret(const std::string& project, const std::string& id) {
  std::lock_guard lock(mu_);
  db::Transaction tx(db_);
  Statement del(db_, "DELETE FROM secrets WHERE project = ?1 AND id = ?2");
  // No changed row means no secret with that id in that project, answered as false.
  if (!del.bind(1, project).bind(2, id).run() || db_.changes() == 0) return false;
  // Older versions stay for the deployments that were made with them; a tombstone
  // marks from when on the secret is gone.
  Statement gone(db_,
                 "INSERT INTO secret_versions(secret_id, project, name, version, sealed, keys, at_ms, deleted) "
                 "SELECT secret_id, project, name, MAX(version) + 1, '', '[]', ?2, 1 FROM secret_versions "
                 "WHERE secret_id = ?1");
  // With versions 1 to 3, the tombstone is version 4 with empty sealed text, no keys, deleted = 1
  // and the current time.
  return gone.bind(1, id).bind(2, now_ms()).run() && tx.commit();
}

std::optional<SecretData> ResourceStore::secret_data(const std::string& id) {
  std::lock_guard lock(mu_);
  Statement s(db_,
              "SELECT v.sealed, v.version FROM secrets s JOIN secret_versions v ON v.secret_id = s.id AND "
              "v.version = s.version WHERE s.id = ?1");
  s.bind(1, id);
  // Only the current version is read; no row means no secret with that id.
  if (!s.step_row()) return std::nullopt;
  // A failed unseal, e.g. under a different key, gives nullopt, which reveal_secret answers as
  // 500.
  auto plain = box_->unseal(s.text(0), label(id, s.integer(1)));
  if (!plain) return std::nullopt;
  return data_of(*plain);
}

std::optional<SecretData> ResourceStore::secret_data_as_of(const std::string& project, const std::string& name,
                                                           std::int64_t at_ms) {
  std::lock_guard lock(mu_);
  Statement s(db_,
              "SELECT secret_id, version, sealed, deleted FROM secret_versions WHERE project = ?1 AND name = ?2 AND "
              "at_ms <= ?3 ORDER BY at_ms DESC, version DESC LIMIT 1");
  // Finds what the name held at at_ms: the newest version row written at or before it, ties broken
  // by the higher version. Matching on project and name spans secret ids, so a secret deleted and
  // recreated under the same name continues with the newer id's rows.
  s.bind(1, project).bind(2, name).bind(3, at_ms);
  // A tombstone as that newest row, or no row by at_ms, gives nullopt.
  if (!s.step_row() || s.integer(3) != 0) return std::nullopt;
  auto plain = box_->unseal(s.text(2), label(s.text(0), s.integer(1)));
  if (!plain) return std::nullopt;
  return data_of(*plain);
}

void ResourceStore::record_secret_event(const SecretRow& secret, const std::string& kind, const std::string& by) {
  std::lock_guard lock(mu_);
  Statement s(db_,
              "INSERT INTO secret_events(project, secret_id, name, version, kind, by, at_ms) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  s.bind(1, secret.project).bind(2, secret.id).bind(3, secret.name).bind(4, secret.version).bind(5, kind);
  // The event stores the version the caller's row carries and the time of recording; run's result
  // is not checked.
  s.bind(6, by).bind(7, now_ms()).run();
}

std::vector<json> ResourceStore::secret_events(const std::string& project) {
  std::lock_guard lock(mu_);
  // Newest first, by insertion sequence rather than by time.
  Statement s(db_,
      "SELECT secret_id, name, version, kind, by, at_ms FROM secret_events WHERE project = ?1 ORDER BY seq DESC");
  s.bind(1, project);
  std::vector<json> out;
  while (s.step_row())
    out.push_back({{"secret", s.text(0)},
                   {"name", s.text(1)},
                   {"version", s.integer(2)},
                   {"kind", s.text(3)},
                   {"by", s.text(4)},
                   {"atMs", s.integer(5)}});
  return out;
}

// ---- domains ----

std::vector<DomainRow> ResourceStore::domains(const std::string& app_id) {
  std::lock_guard lock(mu_);
  // The default domain comes first, then by creation time, then by hostname.
  Statement s(db_,
              "SELECT id, project, app_id, hostname, is_default, created_ms FROM domains WHERE app_id = ?1 "
              "ORDER BY is_default DESC, created_ms, hostname");
  s.bind(1, app_id);
  std::vector<DomainRow> out;
  while (s.step_row()) out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4) != 0, s.integer(5)});
  return out;
}

std::optional<DomainRow> ResourceStore::domain_by_host(const std::string& hostname) {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT id, project, app_id, hostname, is_default, created_ms FROM domains WHERE hostname_lc = ?1");
  // Matched on the lower-cased column, so the case of hostname is ignored.
  s.bind(1, lower(hostname));
  if (!s.step_row()) return std::nullopt;
  return DomainRow{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4) != 0, s.integer(5)};
}

quelt::Expected<DomainRow, std::string> ResourceStore::add_domain(const std::string& project, const std::string& app_id,
                                                                  const std::string& hostname, bool is_default) {
  std::lock_guard lock(mu_);
  // hostname keeps its given case for display while hostname_lc gets the lower-case copy; a clash
  // on that unique column fails run and returns the database error.
  DomainRow row{"dom-" + random_hex(8), project, app_id, hostname, is_default, now_ms()};
  Statement s(db_,
              "INSERT INTO domains(id, project, app_id, hostname, hostname_lc, is_default, created_ms) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  s.bind(1, row.id).bind(2, project).bind(3, app_id).bind(4, hostname).bind(5, lower(hostname));
  s.bind(6, std::int64_t{is_default}).bind(7, row.created_ms);
  if (!s.run()) return quelt::fail(db_.error());
  return row;
}

bool ResourceStore::remove_domain(const std::string& app_id, const std::string& id) {
  std::lock_guard lock(mu_);
  Statement s(db_, "DELETE FROM domains WHERE app_id = ?1 AND id = ?2");
  // True only when a row with that id belonged to that app.
  return s.bind(1, app_id).bind(2, id).run() && db_.changes() > 0;
}

void ResourceStore::remove_domains_of(const std::string& app_id) {
  std::lock_guard lock(mu_);
  Statement s(db_, "DELETE FROM domains WHERE app_id = ?1");
  s.bind(1, app_id).run();
}

std::vector<std::string> ResourceStore::domain_app_ids() {
  std::lock_guard lock(mu_);
  // Each app with at least one domain row, listed once.
  Statement s(db_, "SELECT DISTINCT app_id FROM domains");
  std::vector<std::string> out;
  while (s.step_row()) out.push_back(s.text(0));
  return out;
}

// ---- service instances ----

std::optional<InstanceRow> ResourceStore::load_instance_locked(const char* where, const std::string& a,
                                                               const std::string& b) {
  Statement s(db_, (std::string(kInstanceColumns) + where).c_str());
  s.bind(1, a).bind(2, b);
  if (!s.step_row()) return std::nullopt;
  return instance_of(s);
}

std::vector<InstanceRow> ResourceStore::instances(const std::string& project) {
  std::lock_guard lock(mu_);
  Statement s(db_, (std::string(kInstanceColumns) + "WHERE project = ?1 ORDER BY created_ms, name").c_str());
  s.bind(1, project);
  std::vector<InstanceRow> out;
  while (s.step_row()) out.push_back(instance_of(s));
  return out;
}

std::vector<InstanceRow> ResourceStore::all_instances() {
  std::lock_guard lock(mu_);
  Statement s(db_, (std::string(kInstanceColumns) + "ORDER BY created_ms").c_str());
  std::vector<InstanceRow> out;
  while (s.step_row()) out.push_back(instance_of(s));
  return out;
}

std::optional<InstanceRow> ResourceStore::instance(const std::string& project, const std::string& id) {
  std::lock_guard lock(mu_);
  return load_instance_locked("WHERE project = ?1 AND id = ?2", project, id);
}

quelt::Expected<InstanceRow, std::string> ResourceStore::add_instance(InstanceRow row) {
  std::lock_guard lock(mu_);
  row.id = "svc-" + random_hex(8);
  // created_ms and updated_ms start equal, and ?13 fills both columns.
  row.created_ms = row.updated_ms = now_ms();
  Statement s(db_,
      "INSERT INTO instances(id, project, name, offering, plan, params, phase, message, vip, port, replica_vip, "
      "writer, created_ms, updated_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13)");
  s.bind(1, row.id).bind(2, row.project).bind(3, row.name).bind(4, row.offering).bind(5, row.plan);
  s.bind(6, quelt::dump_compact(row.params)).bind(7, row.phase).bind(8, row.message).bind(9, row.vip);
  s.bind(10, std::int64_t{row.port}).bind(11, row.replica_vip).bind(12, row.role_of_primary).bind(13, row.created_ms);
  if (!s.run()) return quelt::fail(db_.error());
  return row;
}

void ResourceStore::save_instance(const InstanceRow& row) {
  std::lock_guard lock(mu_);
  // Project, name, offering, plan and created_ms stay as inserted; every other column is
  // overwritten from row and updated_ms becomes now.
  Statement s(db_,
              "UPDATE instances SET params = ?2, phase = ?3, message = ?4, vip = ?5, port = ?6, replica_vip = ?7, "
              "writer = ?8, updated_ms = ?9 WHERE id = ?1");
  s.bind(1, row.id).bind(2, quelt::dump_compact(row.params)).bind(3, row.phase).bind(4, row.message);
  s.bind(5, row.vip).bind(6, std::int64_t{row.port}).bind(7, row.replica_vip).bind(8, row.role_of_primary);
  s.bind(9, now_ms()).run();
}

void ResourceStore::remove_instance(const std::string& id) {
  std::lock_guard lock(mu_);
  db::Transaction tx(db_);
  // The endpoint is removed first, then the instance, both in one transaction.
  Statement a(db_, "DELETE FROM endpoints WHERE instance_id = ?1");
  a.bind(1, id).run();
  Statement b(db_, "DELETE FROM instances WHERE id = ?1");
  b.bind(1, id).run();
  tx.commit();
}

std::vector<EndpointRow> ResourceStore::endpoints(const std::string& project) {
  std::lock_guard lock(mu_);
  Statement s(db_,
              "SELECT id, project, instance_id, network, security_groups, created_ms FROM endpoints WHERE project = ?1 "
              "ORDER BY created_ms");
  s.bind(1, project);
  std::vector<EndpointRow> out;
  while (s.step_row())
    out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), string_list(s.text(4)), s.integer(5)});
  return out;
}

std::optional<EndpointRow> ResourceStore::endpoint_of(const std::string& instance_id) {
  std::lock_guard lock(mu_);
  Statement s(db_,
              "SELECT id, project, instance_id, network, security_groups, created_ms FROM endpoints "
              "WHERE instance_id = ?1");
  s.bind(1, instance_id);
  if (!s.step_row()) return std::nullopt;
  return EndpointRow{s.text(0), s.text(1), s.text(2), s.text(3), string_list(s.text(4)), s.integer(5)};
}

quelt::Expected<EndpointRow, std::string> ResourceStore::add_endpoint(EndpointRow row) {
  std::lock_guard lock(mu_);
  row.id = "ep-" + random_hex(8);
  row.created_ms = now_ms();
  // security_groups is stored as a JSON array of texts and read back through string_list.
  json groups = row.security_groups;
  Statement s(db_,
              "INSERT INTO endpoints(id, project, instance_id, network, security_groups, created_ms) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, row.id).bind(2, row.project).bind(3, row.instance_id).bind(4, row.network);
  s.bind(5, quelt::dump_compact(groups)).bind(6, row.created_ms);
  if (!s.run()) return quelt::fail(db_.error());
  return row;
}

}  // namespace devplane

/*
 * Provisions and keeps running the managed service instances recorded in ResourceStore: PostgreSQL
 * databases in one shared cluster, PostgreSQL primary/standby pairs with their own clusters, and
 * Valkey servers. A worker thread started by start runs queued jobs, then tick, on every round, at
 * least once a second or at once after poke or a new job. tick provisions Pending and Provisioning
 * rows and keeps Ready rows serving. Each instance's connection details go into the project secret
 * "svc-{name}". The server objects in redis_, pairs_ and postgres_ are used from that worker
 * thread, so destroy queues the teardown there and waits up to a minute for it.
 */
#include "resources/services.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <filesystem>
#include <future>
#include <iostream>
#include <random>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "identity/crypto.h"
#include "loopback_port.h"
#include "db/state_files.h"

namespace devplane {
namespace {

using quelt::json;

// Extra addresses each (re)start of the shared cluster listens on, so the next few databases can
// take one without a restart.
constexpr int kSparePostgresAddresses = 3;

// Only a PostgreSQL instance with topology "replica" gets its own pair. A Valkey replica is not a
// pair, and a missing topology reads as "single".
bool is_pair(const InstanceRow& row) {
  return row.offering == "postgres" && quelt::read_string(row.params, "/topology", "single") == "replica";
}

// A DNS label: "orders-db" passes, while "-db", "Orders" and a 64-character name fail.
bool is_label(const std::string& s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Whether something can listen on address:port right now.
bool port_free(const std::string& address, int port) {
  // A socket that cannot be made counts as a port that is not free.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // As the servers themselves bind: a port whose last connections linger in
  // TIME_WAIT is free.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The address must parse as a dotted IPv4 address. The socket is closed at once, so the answer
  // holds only for that moment.
  bool ok = ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string param_text(const json& params, const char* pointer, const std::string& fallback) {
  return quelt::read_string(params, pointer, fallback);
}

// What "svc-{name}" holds for a PostgreSQL database: its role owns the database of
// the same name, reached on the instance's write address.
SecretData postgres_credentials(const InstanceRow& row, int port_number, const std::string& password) {
  const std::string port = std::to_string(port_number);
  return {{"uri", "postgresql://" + row.name + ":" + password + "@" + row.vip + ":" + port + "/" + row.name},
          {"host", row.vip},
          {"port", port},
          {"user", row.name},
          {"password", password},
          {"database", row.name}};
}

}  // namespace

// A fixed description of the two offerings. Only valkey lists persistence modes, as check_order
// also enforces.
json service_catalog() {
  return json::array(
      {{{"metadata", {{"id", "postgres"}}},
        {"spec",
         {{"name", "postgres"},
          {"engine", "PostgreSQL 15"},
          {"plans", json::array({"dev"})},
          {"topologies", json::array({"single", "replica"})}}}},
       {{"metadata", {{"id", "valkey"}}},
        {"spec",
         {{"name", "valkey"},
          {"engine", "in-memory key-value store"},
          {"plans", json::array({"dev"})},
          {"topologies", json::array({"single", "replica"})},
          {"persistence", json::array({"none", "snapshot", "aof", "aof+snapshot"})}}}}});
}

// Returns the first problem found, as text for the caller, or nothing when the order is
// acceptable.
std::optional<std::string> check_order(const std::string& offering, const std::string& name, const json& params) {
  if (!is_label(name)) return "spec.name must be a DNS label: 1 to 63 lower-case letters, digits or hyphens";
  // The role and the database take the instance's name, so a name that clashes with the cluster's
  // own databases is refused.
  if (offering == "postgres" && (name == "postgres" || name == "template0" || name == "template1"))
    return "the name '" + name + "' is reserved by PostgreSQL — choose another";
  if (!params.is_object()) return "spec.params must be an object";
  // Any key besides these four is refused, so a misspelled parameter is not silently ignored.
  for (const auto& [key, value] : params.items()) {
    if (key != "topology" && key != "persistence" && key != "autoFailover" && key != "autoFailoverGraceSeconds")
      return "unknown parameter spec.params." + key;
  }
  const std::string topology = param_text(params, "/topology", "single");
  if (topology != "single" && topology != "replica") return "spec.params.topology must be single or replica";
  if (const json* p = quelt::find(params, "/persistence")) {
    if (offering != "valkey") return "spec.params.persistence applies to valkey only";
    // Missing fields read as mode "snapshot" and fsync "everysec", the same defaults
    // keep_valkey_running uses.
    const std::string mode = param_text(*p, "/mode", "snapshot");
    const std::string fsync = param_text(*p, "/fsync", "everysec");
    if (mode != "none" && mode != "snapshot" && mode != "aof" && mode != "aof+snapshot")
      return "spec.params.persistence.mode must be none, snapshot, aof or aof+snapshot";
    if (fsync != "everysec" && fsync != "always" && fsync != "no")
      return "spec.params.persistence.fsync must be everysec, always or no";
    if (topology == "replica" && mode == "none") return "a replica pair needs a persistence mode other than none";
  }
  if (const json* a = quelt::find(params, "/autoFailover"); a && !a->is_boolean())
    return "spec.params.autoFailover must be a boolean";
  // Null is allowed and means the configured default. 30 passes, while -5, 2.5 and "30" fail. An
  // unsigned value is accepted without converting it to int64.
  if (const json* g = quelt::find(params, "/autoFailoverGraceSeconds");
      g && !g->is_null() && !(g->is_number_integer() && (g->is_number_unsigned() || g->get<std::int64_t>() >= 0)))
    return "spec.params.autoFailoverGraceSeconds must be a non-negative integer";
  return std::nullopt;
}

Services::Services(ServicesConfig config, ResourceStore& store)
    : config_(std::move(config)), store_(store), postgres_user_(postgres_user()) {
  // The shared cluster's data lives under the PostgreSQL home, and its password file sits in the
  // state directory.
  postgres_home_ = postgres_home(config_.state_dir, postgres_user_ ? *postgres_user_ : std::optional<RunAs>(),
                                 config_.postgres_base);
  PostgresConfig pg{postgres_home_.dir + "/postgres", config_.pg_bin_dir,
                    config_.state_dir + "/services/postgres.password", postgres_home_.dir};
  postgres_ = std::make_unique<PostgresCluster>(pg);
}

std::optional<std::string> Services::postgres_problem() const {
  return devplane::postgres_problem(postgres_home_, postgres_user_, config_.pg_bin_dir);
}

// Every PostgreSQL step calls this first, so a host that cannot run PostgreSQL fails with one
// explanatory message.
quelt::Expected<bool, std::string> Services::postgres_ready() {
  if (auto problem = postgres_problem()) return quelt::fail("managed PostgreSQL cannot work here: " + *problem);
  return make_postgres_home(postgres_home_, *postgres_user_);
}

void Services::start() {
  (void)make_private_dir(config_.state_dir + "/services");
  // The result of making the services directory is ignored. Later file writes under it report
  // their own failures.
  thread_ = std::thread([this] { run(); });
}

void Services::stop() {
  {
    std::lock_guard lock(mu_);
    // A second stop after the thread has been joined returns here. Otherwise the worker is woken,
    // runs the jobs it finds, and stops its servers before the join returns.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Services::poke() {
  {
    std::lock_guard lock(mu_);
    // Cleared by the worker at its next wake-up, so several pokes before then cause one round.
    poked_ = true;
  }
  cv_.notify_all();
}

void Services::run() {
  for (;;) {
    std::deque<std::function<void()>> jobs;
    {
      std::unique_lock lock(mu_);
      // The one-second timeout bounds how long a changed row waits for its next round.
      cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_ || poked_ || !jobs_.empty(); });
      poked_ = false;
      jobs.swap(jobs_);
      // The loop ends only when stopping and this wake-up found no jobs, so a teardown queued
      // before stop still runs.
      if (stopping_ && jobs.empty()) break;
    }
    // Jobs run before tick, so a torn-down row is already gone from the store when tick lists the
    // instances.
    for (auto& job : jobs) job();
    tick();
  }
  // The servers stop here, on the thread that started them.
  for (auto& [key, server] : redis_) server->stop();
  redis_.clear();
  for (auto& [id, pair] : pairs_)
    for (auto& node : pair.nodes) node->stop();
  pairs_.clear();
  postgres_->stop();
}

quelt::Expected<bool, std::string> Services::destroy(const InstanceRow& row) {
  // The promise is shared with the job, so it stays alive if this call gives up after the minute.
  // The job stays queued and may still run later.
  auto done = std::make_shared<std::promise<quelt::Expected<bool, std::string>>>();
  auto result = done->get_future();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return quelt::fail(std::string("devplane is stopping"));
    jobs_.push_back([this, row, done] { done->set_value(teardown(row)); });
  }
  cv_.notify_all();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return quelt::fail(std::string("the teardown did not finish within a minute"));
  return result.get();
}

void Services::tick() {
  // The shared cluster runs while any single-topology PostgreSQL instance is Ready or has just
  // become Ready. When none is left, the cluster is stopped.
  bool postgres_needed = false;
  for (InstanceRow& row : store_.all_instances()) {
    const bool shared_postgres = row.offering == "postgres" && !is_pair(row);
    // Failed rows are not handled here, so a failed provisioning is not retried by later rounds.
    if (row.phase == "Pending" || row.phase == "Provisioning") {
      provision(row);
      if (shared_postgres && row.phase == "Ready") postgres_needed = true;
    } else if (row.phase == "Ready") {
      if (shared_postgres) {
        postgres_needed = true;
      } else if (row.offering == "postgres") {
        if (auto ok = keep_pair_running(row); !ok)
          std::cerr << "quelt-devplane: " << row.name << ": " << ok.error() << std::endl;
      } else if (auto ok = keep_valkey_running(row); !ok) {
        std::cerr << "quelt-devplane: " << row.name << ": " << ok.error() << std::endl;
      }
    }
  }
  if (postgres_needed) {
    if (postgres_->backing_off()) {
      // It exited: started again once its back-off has passed.
    } else if (auto ok = keep_postgres_running(); !ok) {
      std::cerr << "quelt-devplane: PostgreSQL: " << ok.error() << std::endl;
    }
  } else if (postgres_->alive()) {
    postgres_->stop();  // the last database is gone
  }
}

void Services::provision(InstanceRow& row) {
  // The Provisioning phase is saved before any work, so readers of the store see it during a slow
  // provisioning.
  row.phase = "Provisioning";
  row.message.clear();
  store_.save_instance(row);
  auto ok = row.offering == "postgres" ? provision_postgres(row) : provision_valkey(row);
  if (!ok) {
    row.phase = "Failed";
    row.message = ok.error();
  } else {
    row.phase = "Ready";
  }
  store_.save_instance(row);
}

// The port is cached after the first call. Example: a file holding "5433\n" gives 5433 if that
// port binds on 127.0.0.1. Otherwise a new port is picked and written back with mode 0600.
int Services::postgres_port() {
  if (postgres_port_) return postgres_port_;
  const std::string path = config_.state_dir + "/services/postgres.port";
  if (auto text = read_text(path)) {
    try {
      postgres_port_ = std::stoi(*text);
    } catch (const std::exception&) {
      postgres_port_ = 0;
    }
  }
  if (!postgres_port_ || !port_free("127.0.0.1", postgres_port_)) {
    postgres_port_ = quelt::unused_loopback_port();
    (void)write_file_atomic(path, std::to_string(postgres_port_) + "\n", 0600);
  }
  return postgres_port_;
}

// A loopback address no instance of this devplane uses, that is none of
// `also_taken` nor one the shared cluster listens on, and on which `port` is free
// right now (another devplane on the machine may hold some).
std::string Services::allocate_address(int port, const std::vector<std::string>& also_taken) {
  std::set<std::string> used(also_taken.begin(), also_taken.end());
  used.insert(postgres_->addresses().begin(), postgres_->addresses().end());
  for (const auto& row : store_.all_instances()) {
    used.insert(row.vip);
    used.insert(row.replica_vip);
  }
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 400; ++i) {
    std::string address = "127.0." + std::to_string(rng() % 256) + "." + std::to_string(2 + rng() % 253);
    if (!used.count(address) && port_free(address, port)) return address;
  }
  return {};
}

// An address the running shared cluster already listens on that no instance uses
// (a spare, or a destroyed database's); empty when there is none.
std::string Services::spare_postgres_address() {
  if (!postgres_->alive() || postgres_->port() != postgres_port()) return {};
  std::set<std::string> used = {"127.0.0.1"};
  for (const auto& row : store_.all_instances()) {
    used.insert(row.vip);
    used.insert(row.replica_vip);
  }
  for (const auto& address : postgres_->addresses())
    if (!used.count(address)) return address;
  return {};
}

quelt::Expected<bool, std::string> Services::write_credentials(const InstanceRow& row, const SecretData& data) {
  const std::string name = "svc-" + row.name;
  // An existing secret gets a new version of the data. Otherwise it is created at version 1.
  if (auto existing = store_.secret_by_name(row.project, name)) {
    if (!store_.replace_secret(row.project, existing->id, data))
      return quelt::fail("could not store the credential secret " + name);
    return true;
  }
  auto made = store_.create_secret(row.project, name, data);
  if (!made) return quelt::fail(made.error());
  return true;
}

quelt::Expected<bool, std::string> Services::keep_postgres_running() {
  if (auto ready = postgres_ready(); !ready) return ready;
  std::vector<std::string> addresses;
  for (const auto& row : store_.all_instances()) {
    // Wanted addresses: single-topology PostgreSQL rows that have an address and have not failed.
    if (row.offering == "postgres" && !is_pair(row) && !row.vip.empty() && row.phase != "Failed")
      addresses.push_back(row.vip);
  }
  std::sort(addresses.begin(), addresses.end());
  const int port = postgres_port();
  // Changing the addresses takes a restart, which cuts every open connection, so
  // a running cluster that listens on every wanted address is left alone (with
  // the addresses of destroyed databases, now spares), and each start listens on
  // a few spare addresses that the next databases take.
  const auto& current = postgres_->addresses();
  const bool covered = postgres_->alive() && postgres_->port() == port &&
                       std::all_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
                         return std::find(current.begin(), current.end(), a) != current.end();
                       });
  if (!covered) {
    addresses.insert(addresses.begin(), "127.0.0.1");  // devplane administers the cluster here
    for (int i = 0; i < kSparePostgresAddresses; ++i) {
      // Each spare avoids the addresses already listed, the cluster's current ones and every
      // instance's, so the spares differ from each other and from the wanted ones. An empty result
      // is just skipped.
      std::string spare = allocate_address(port, addresses);
      if (!spare.empty()) addresses.push_back(spare);
    }
    if (auto ok = postgres_->ensure_running(addresses, port); !ok) return ok;
  }
  // The port moves only when another program took it while devplane was down;
  // the connection strings follow it.
  for (auto row : store_.all_instances()) {
    if (row.offering != "postgres" || is_pair(row) || row.phase != "Ready" || row.port == port) continue;
    auto secret = store_.secret_by_name(row.project, "svc-" + row.name);
    auto data = secret ? store_.secret_data(secret->id) : std::nullopt;
    // Rows whose secret is gone or has no password are left on their old port.
    if (!data || !data->count("password")) continue;
    (*data)["port"] = std::to_string(port);
    (*data)["uri"] = "postgresql://" + row.name + ":" + data->at("password") + "@" + row.vip + ":" +
                     std::to_string(port) + "/" + row.name;
    // The row's port changes only once the secret is stored, so a failed write is tried again next
    // round.
    if (write_credentials(row, *data)) {
      row.port = port;
      store_.save_instance(row);
    }
  }
  return true;
}

// The database's role, with a fresh generated password, and the database it owns,
// closed to every other role; the role reaches no other database of the cluster.
quelt::Expected<bool, std::string> Services::create_database(PostgresCluster& cluster, const InstanceRow& row,
                                                             std::string& password) {
  // A fresh password on each call, so provisioning again replaces the previous one.
  password = random_hex(16);
  // Values go in as bound variables. The \gexec lines create the role or the database only when it
  // is missing, so a rerun after an interrupted provisioning does not fail, while ALTER ROLE
  // always sets the new password.
  auto done = cluster.sql(
      "SELECT format('CREATE ROLE %I LOGIN', :'role') WHERE NOT EXISTS "
      "(SELECT FROM pg_roles WHERE rolname = :'role') \\gexec\n"
      "ALTER ROLE :\"role\" WITH LOGIN PASSWORD :'pw';\n"
      "SELECT format('CREATE DATABASE %I OWNER %I', :'db', :'role') WHERE NOT EXISTS "
      "(SELECT FROM pg_database WHERE datname = :'db') \\gexec\n"
      "REVOKE CONNECT, TEMPORARY ON DATABASE :\"db\" FROM PUBLIC;\n"
      // The cluster's own databases are the administrator's alone.
      "REVOKE CONNECT, TEMPORARY ON DATABASE postgres FROM PUBLIC;\n"
      "REVOKE CONNECT, TEMPORARY ON DATABASE template1 FROM PUBLIC;\n",
      {{"role", row.name}, {"db", row.name}, {"pw", password}});
  if (!done) return quelt::fail(done.error());
  return true;
}

quelt::Expected<bool, std::string> Services::provision_postgres(InstanceRow& row) {
  if (auto ready = postgres_ready(); !ready) return ready;
  if (is_pair(row)) return provision_postgres_pair(row);
  const int port = postgres_port();
  // The address is chosen once and saved, so retries reuse it. A spare the cluster already listens
  // on is preferred over a new address that would need a restart.
  if (row.vip.empty()) {
    row.vip = spare_postgres_address();
    if (row.vip.empty()) row.vip = allocate_address(port);
    if (row.vip.empty()) return quelt::fail(std::string("no free loopback address for the database"));
    row.port = port;
    store_.save_instance(row);
  }
  // The cluster must listen on the row's address before the database and its credentials are
  // created.
  if (auto ok = keep_postgres_running(); !ok) return ok;
  std::string password;
  if (auto ok = create_database(*postgres_, row, password); !ok) return ok;
  return write_credentials(row, postgres_credentials(row, port, password));
}

std::string Services::pair_dir(const InstanceRow& row) const {
  return postgres_home_.dir + "/postgres-replica/" + row.id;
}

Services::PostgresPair& Services::pair_of(const InstanceRow& row) {
  // Entries are made on first use. Node 0 lives under "/primary" and node 1 under "/replica", and
  // nodes already present are kept.
  PostgresPair& pair = pairs_[row.id];
  const char* names[2] = {"/primary", "/replica"};
  for (int i = 0; i < 2; ++i) {
    if (pair.nodes[i]) continue;
    pair.nodes[i] = std::make_unique<PostgresCluster>(PostgresConfig{
        pair_dir(row) + names[i], config_.pg_bin_dir, pair_dir(row) + "/superuser.password", postgres_home_.dir});
  }
  return pair;
}

ReplicationSource Services::replication_source(const InstanceRow& row) const {
  // The standby always replicates from the write address, whichever node currently holds it.
  return {row.vip, row.port, "replicator", pair_dir(row) + "/replication.pass"};
}

quelt::Expected<bool, std::string> Services::provision_postgres_pair(InstanceRow& row) {
  if (row.vip.empty()) {
    row.port = postgres_port();
    row.vip = allocate_address(row.port);
    row.replica_vip = row.vip.empty() ? "" : allocate_address(row.port);
    // The second allocation does not exclude the first, which is not yet saved, so the equality
    // check is needed.
    if (row.vip.empty() || row.replica_vip.empty() || row.vip == row.replica_vip)
      return quelt::fail(std::string("no free loopback addresses for the database and its standby"));
    row.role_of_primary = "primary";
    store_.save_instance(row);
  }
  // A new pair: an interrupted provisioning starts again from nothing.
  for (auto& node : pair_of(row).nodes) node->stop();
  pairs_.erase(row.id);
  std::error_code ec;
  std::filesystem::remove_all(pair_dir(row), ec);
  PostgresPair& pair = pair_of(row);
  PostgresCluster& primary = *pair.nodes[0];
  if (auto ok = primary.ensure_running({row.vip}, row.port); !ok) return ok;

  // The standby signs in as a role that may only replicate; its password sits in
  // a passfile that the server's user alone can read.
  const std::string replication_password = random_hex(16);
  auto made = primary.sql(
      "SELECT 'CREATE ROLE replicator REPLICATION LOGIN' WHERE NOT EXISTS "
      "(SELECT FROM pg_roles WHERE rolname = 'replicator') \\gexec\n"
      "ALTER ROLE replicator WITH REPLICATION LOGIN PASSWORD :'pw';\n",
      {{"pw", replication_password}});
  if (!made) return quelt::fail(made.error());
  const ReplicationSource source = replication_source(row);
  // A PostgreSQL passfile line: host, port and database are wildcards, then the user and the
  // password.
  if (auto w = write_file_atomic(source.passfile, "*:*:*:replicator:" + replication_password + "\n", 0600); !w)
    return w;
  auto user = postgres_user();
  if (!user) return quelt::fail(user.error());
  // The passfile is handed over only when postgres_user names a user. Otherwise it keeps its
  // current owner.
  if (*user && ::chown(source.passfile.c_str(), (*user)->uid, (*user)->gid) != 0)
    return quelt::fail(std::string("cannot hand the replication passfile to postgres: ") + std::strerror(errno));

  std::string password;
  if (auto ok = create_database(primary, row, password); !ok) return ok;
  PostgresCluster& standby = *pair.nodes[1];
  // The standby is copied after the database exists, so its copy already holds the database.
  if (auto ok = standby.make_standby(source); !ok) return ok;
  if (auto ok = standby.ensure_running({row.replica_vip}, row.port); !ok) return ok;
  return write_credentials(row, postgres_credentials(row, row.port, password));
}

// Keeps the pair serving: the primary on the write address, the standby on the
// other. A dead primary is promoted away from (auto failover on, once the grace
// period has passed with the standby still up) or started again.
quelt::Expected<bool, std::string> Services::keep_pair_running(InstanceRow& row) {
  if (auto ready = postgres_ready(); !ready) return ready;
  PostgresPair& pair = pair_of(row);
  // role_of_primary says which node holds the write address: "replica" means node 1, anything else
  // node 0.
  const int w = row.role_of_primary == "replica" ? 1 : 0;
  PostgresCluster& writer = *pair.nodes[w];
  PostgresCluster& standby = *pair.nodes[1 - w];
  if (!writer.alive()) {
    const json* on = quelt::find(row.params, "/autoFailover");
    const bool auto_failover = on && on->is_boolean() && on->get<bool>();
    // Failover needs auto failover on and a standby that is alive and still a standby. Otherwise
    // the writer is started again.
    if (auto_failover && standby.alive() && standby.is_standby()) {
      const auto now = std::chrono::steady_clock::now();
      const json* g = quelt::find(row.params, "/autoFailoverGraceSeconds");
      // The instance's own grace period wins over the configured default.
      const std::int64_t grace =
          g && g->is_number_integer() ? g->get<std::int64_t>() : std::int64_t{config_.failover_grace_s};
      // The first round that sees the writer down records the time and logs once. Later rounds
      // compare against that time.
      if (!pair.writer_down_since) {
        pair.writer_down_since = now;
        std::cerr << "quelt-devplane: " << row.name << ": the primary stopped; promoting its standby in " << grace
                  << " s unless it comes back" << std::endl;
      }
      // With a grace of 30, the first round at least 30 s after the writer was first seen down
      // promotes the standby. Rounds before that report success and change nothing.
      if (now - *pair.writer_down_since < std::chrono::seconds(grace)) return true;
      return fail_over(row, pair);
    }
    pair.writer_down_since.reset();
    if (writer.backing_off()) return true;
    if (auto ok = writer.ensure_running({row.vip}, row.port); !ok) return ok;
  }
  pair.writer_down_since.reset();
  // A standby that exited is brought back unless its back-off is still running.
  if (!standby.alive() && !standby.backing_off()) {
    // A node that is not the primary and holds no standby's copy (the primary it
    // was before a failover) is copied afresh from the primary: its unreplicated
    // tail is discarded.
    if (!standby.is_standby()) {
      if (auto ok = standby.make_standby(replication_source(row)); !ok) return ok;
    }
    if (auto ok = standby.ensure_running({row.replica_vip}, row.port); !ok) return ok;
  }
  return true;
}

quelt::Expected<bool, std::string> Services::fail_over(InstanceRow& row, PostgresPair& pair) {
  // Example: role "primary" gives w = 0, so node 1 is promoted and the role becomes "replica". The
  // role is saved before the node moves, so later rounds treat node 1 as the writer.
  const int w = row.role_of_primary == "replica" ? 1 : 0;
  PostgresCluster& standby = *pair.nodes[1 - w];
  if (auto ok = standby.promote(); !ok) return ok;
  row.role_of_primary = w == 0 ? "replica" : "primary";
  store_.save_instance(row);
  pair.writer_down_since.reset();
  std::cerr << "quelt-devplane: " << row.name << ": promoted the standby; it takes over " << row.vip << std::endl;
  // The promoted node moves to the write address; the old primary is rebuilt as
  // the standby by the next round.
  return standby.ensure_running({row.vip}, row.port);
}

quelt::Expected<bool, std::string> Services::provision_valkey(InstanceRow& row) {
  if (row.vip.empty()) {
    // Every Valkey instance uses port 6379 on its own address, so allocation only needs the
    // address to be free.
    row.port = 6379;
    row.vip = allocate_address(row.port);
    if (row.vip.empty()) return quelt::fail(std::string("no free loopback address for the server"));
    if (param_text(row.params, "/topology", "single") == "replica") {
      row.replica_vip = allocate_address(row.port);
      if (row.replica_vip.empty() || row.replica_vip == row.vip)
        return quelt::fail(std::string("no free loopback address for the replica"));
    }
    store_.save_instance(row);
  }
  // Each provisioning makes a new password and stores it before any server starts.
  const std::string password = random_hex(16);
  auto written = write_credentials(row, {{"uri", "redis://default:" + password + "@" + row.vip + ":" +
                                                     std::to_string(row.port)},
                                         {"host", row.vip},
                                         {"port", std::to_string(row.port)},
                                         {"password", password}});
  if (!written) return written;
  // Dropping the old server objects lets keep_valkey_running build new ones with the new password.
  redis_.erase(row.id + "/primary");
  redis_.erase(row.id + "/replica");
  return keep_valkey_running(row);
}

quelt::Expected<bool, std::string> Services::keep_valkey_running(const InstanceRow& row) {
  // The password comes from the credential secret, so a Ready instance whose secret was deleted
  // reports an error every round.
  auto secret = store_.secret_by_name(row.project, "svc-" + row.name);
  auto data = secret ? store_.secret_data(secret->id) : std::nullopt;
  if (!data || !data->count("password")) return quelt::fail("the credential secret svc-" + row.name + " is gone");
  RedisNode node;
  node.dir = config_.state_dir + "/services/valkey/" + row.id + "/primary";
  node.address = row.vip;
  node.port = row.port;
  node.password = data->at("password");
  node.persistence = param_text(row.params, "/persistence/mode", "snapshot");
  node.fsync = param_text(row.params, "/persistence/fsync", "everysec");
  node.binary = config_.redis_bin;
  auto& primary = redis_[row.id + "/primary"];
  if (!primary) primary = std::make_unique<RedisServer>();
  // A server is started only when it is neither alive nor waiting out a back-off.
  if (!primary->alive() && !primary->backing_off()) {
    if (auto ok = primary->start(node); !ok) return ok;
  }
  if (!row.replica_vip.empty()) {
    // The replica copies the primary's settings but has its own directory and address, and
    // replicates from the write address.
    RedisNode standby = node;
    standby.dir = config_.state_dir + "/services/valkey/" + row.id + "/replica";
    standby.address = row.replica_vip;
    standby.replica_of = std::make_pair(row.vip, row.port);
    auto& replica = redis_[row.id + "/replica"];
    if (!replica) replica = std::make_unique<RedisServer>();
    if (!replica->alive() && !replica->backing_off()) {
      if (auto ok = replica->start(standby); !ok) return ok;
    }
  }
  return true;
}

quelt::Expected<bool, std::string> Services::teardown(const InstanceRow& row) {
  // Runs on the worker thread. Servers and databases go first, then the credential secret, and the
  // store row last.
  if (is_pair(row)) {
    if (auto it = pairs_.find(row.id); it != pairs_.end()) {
      for (auto& node : it->second.nodes) node->stop();
      pairs_.erase(it);
    }
    std::error_code ec;
    std::filesystem::remove_all(pair_dir(row), ec);
  } else if (row.offering == "postgres" && !row.vip.empty() && postgres_->alive()) {
    auto dropped = postgres_->sql("DROP DATABASE IF EXISTS :\"db\" WITH (FORCE);\nDROP ROLE IF EXISTS :\"role\";\n",
                                  {{"db", row.name}, {"role", row.name}});
    if (!dropped) return quelt::fail(dropped.error());
  }
  for (const char* node : {"/primary", "/replica"}) {
    auto it = redis_.find(row.id + node);
    if (it != redis_.end()) {
      it->second->stop();
      redis_.erase(it);
    }
  }
  // Valkey data directories are removed here, since they live outside the PostgreSQL home.
  if (row.offering == "valkey") {
    std::error_code ec;
    std::filesystem::remove_all(config_.state_dir + "/services/valkey/" + row.id, ec);
  }
  if (auto secret = store_.secret_by_name(row.project, "svc-" + row.name))
    store_.delete_secret(row.project, secret->id);
  store_.remove_instance(row.id);
  return true;
}

}  // namespace devplane

/*
 * Runs one PostgreSQL cluster directory and its server. prepare comes first in every path that
 * writes the directory: it resolves the server's user, makes the directory, loads the superuser
 * password and opens the way to the directory for that user. init_cluster builds the data
 * directory with initdb in a side directory and renames it into place; make_standby fills it with
 * pg_basebackup instead. ensure_running starts the server through the Supervisor and wait_ready
 * polls it with pg_isready. sql and promote then reach it through psql at the first listen address
 * with the stored password, so they need the port_ and addresses_ that ensure_running sets.
 */
#include "resources/postgres_cluster.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "identity/crypto.h"
#include "db/state_files.h"

namespace devplane {
namespace {

// For example, "/a/b" gives "/a", while "/a" and a name without a slash both give "/".
std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

quelt::Expected<std::optional<RunAs>, std::string> postgres_user() {
  if (::geteuid() != 0) return std::optional<RunAs>();
  struct passwd* pw = ::getpwnam("postgres");
  if (!pw) return quelt::fail(std::string("devplane runs as root and there is no `postgres` user to run PostgreSQL"));
  return std::optional<RunAs>(RunAs{pw->pw_uid, pw->pw_gid});
}

// Such a value can sit between single quotes, in a psql \set or in primary_conninfo, without
// escaping. An empty value is refused.
bool psql_safe(const std::string& value) {
  if (value.empty()) return false;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

quelt::Expected<bool, std::string> PostgresCluster::prepare() {
  auto user = postgres_user();
  if (!user) return quelt::fail(user.error());
  // This is empty when devplane is not root, and then every ownership change below is skipped.
  run_as_ = *user;
  auto made = make_private_dir(config_.dir);
  if (!made) return made;
  auto pw = load_or_create_secret(config_.superuser_password_path, "", 24);
  if (!pw) return quelt::fail(pw.error());
  password_ = *pw;
  if (run_as_) {
    // The server's user passes through the directories between its home and this
    // one (group search only); the cluster's directory is its own.
    for (std::string d = parent_of(config_.dir); d != config_.reach_from && d != "/"; d = parent_of(d)) {
      // For example, with dir H/postgres-replica/ID/primary and reach_from H,
      // H/postgres-replica/ID and H/postgres-replica get group postgres with mode 0710, and the
      // walk stops at H. If reach_from is not an ancestor, the walk runs up to "/". A uid of -1
      // keeps each owner.
      if (::chown(d.c_str(), static_cast<uid_t>(-1), run_as_->gid) != 0 || ::chmod(d.c_str(), 0710) != 0)
        return quelt::fail("cannot let the postgres user pass through " + d + ": " + std::strerror(errno));
    }
    if (::chown(config_.dir.c_str(), run_as_->uid, run_as_->gid) != 0)
      return quelt::fail("cannot hand " + config_.dir + " to the postgres user: " + std::strerror(errno));
  }
  // The password file of an initdb that was interrupted holds the superuser's password.
  if (::unlink(initdb_password_file().c_str()) != 0 && errno != ENOENT)
    return quelt::fail("cannot remove " + initdb_password_file() + ": " + std::strerror(errno));
  return true;
}

std::string PostgresCluster::initdb_password_file() const { return config_.dir + "/initdb.pw"; }

quelt::Expected<bool, std::string> PostgresCluster::init_cluster() {
  // prepare runs on every call, even for an existing cluster, so ownership and modes are applied
  // again.
  if (auto ok = prepare(); !ok) return ok;
  const std::string data = config_.dir + "/data";
  // PG_VERSION exists only in a complete data directory, since only a finished initdb is renamed
  // to `data`.
  if (file_exists(data + "/PG_VERSION")) return true;

  // initdb writes a directory of its own that becomes the data directory only
  // once it is complete, so an initdb that failed or was cut off is simply run
  // again: by the next database ordered, or the next start.
  const std::string fresh = config_.dir + "/data.initdb";
  // A `data` without PG_VERSION is treated as incomplete and removed along with any leftover side
  // directory.
  for (const std::string& partial : {fresh, data}) {
    std::error_code ec;
    std::filesystem::remove_all(partial, ec);
    if (ec) return quelt::fail("cannot clear " + partial + ": " + ec.message());
  }
  // initdb reads the superuser's password from a file its user can read, removed
  // as soon as initdb is done.
  const std::string pwfile = initdb_password_file();
  // The file is 0600 and, below, given to the server's user, so only initdb's user and devplane
  // can read it.
  if (auto w = write_file_atomic(pwfile, password_ + "\n", 0600); !w) return w;
  if (run_as_ && ::chown(pwfile.c_str(), run_as_->uid, run_as_->gid) != 0) {
    ::unlink(pwfile.c_str());
    return quelt::fail(std::string("cannot hand the password file to postgres: ") + std::strerror(errno));
  }
  SpawnOptions o;
  o.argv = {config_.bin_dir + "/initdb", "-D", fresh, "-U", "postgres", "--pwfile=" + pwfile, "-A", "scram-sha-256",
            "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"};
  o.run_as = run_as_;
  o.cwd = config_.dir;
  // The password file is removed whatever the outcome, before any error returns.
  auto done = run_tool(o, "", 120);
  ::unlink(pwfile.c_str());
  if (!done) return quelt::fail(done.error());
  if (done->status != 0) {
    // This keeps the last 600 bytes, where initdb's error message ends up.
    std::string out = done->output.size() > 600 ? done->output.substr(done->output.size() - 600) : done->output;
    return quelt::fail("initdb failed (the postgres user must be able to reach " + config_.dir + "): " + out);
  }
  // The rename stays within one directory, so `data` appears in one step.
  if (::rename(fresh.c_str(), data.c_str()) != 0)
    return quelt::fail("cannot move the new cluster to " + data + ": " + std::strerror(errno));
  return true;
}

quelt::Expected<bool, std::string> PostgresCluster::ensure_running(const std::vector<std::string>& addresses,
                                                                   int port) {
  if (addresses.empty()) return quelt::fail(std::string("PostgreSQL needs an address to listen on"));
  // The address lists are compared in order, so the same addresses in another order restart the
  // server.
  if (alive() && port == port_ && addresses == addresses_) return true;
  if (auto ok = init_cluster(); !ok) return ok;
  stop();
  std::string listen;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (std::find(addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(i), addresses[i]) ==
        addresses.begin() + static_cast<std::ptrdiff_t>(i))
      listen += (listen.empty() ? "" : ",") + addresses[i];
  }
  SpawnOptions o;
  // An empty unix_socket_directories gives the server no Unix socket, so every client comes over
  // TCP with a password.
  o.argv = {config_.bin_dir + "/postgres", "-D", config_.dir + "/data", "-c", "listen_addresses=" + listen,
            "-c", "port=" + std::to_string(port), "-c", "unix_socket_directories=", "-c", "max_connections=40",
            "-c", "shared_buffers=16MB", "-c", "wal_keep_size=64MB"};
  o.run_as = run_as_;
  o.cwd = config_.dir;
  o.log_path = config_.dir + "/postgres.log";
  o.death_signal = SIGINT;  // fast shutdown: clients are cut off, nothing is lost
  if (auto started = server_.start(o); !started) return started;
  // These are set before readiness is known, because wait_ready probes them. They stay set if the
  // start fails.
  port_ = port;
  addresses_ = addresses;
  return wait_ready();
}

quelt::Expected<bool, std::string> PostgresCluster::wait_ready() {
  // Each probe may take up to 10 s of the 30 s window. alive() is checked first, so a server that
  // died reports its log tail at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!alive()) return quelt::fail("PostgreSQL exited at start: " + log_tail(config_.dir + "/postgres.log"));
    SpawnOptions o;
    o.argv = {config_.bin_dir + "/pg_isready", "-q", "-h", addresses_.front(), "-p", std::to_string(port_)};
    auto r = run_tool(o, "", 10);
    if (r && r->status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop();
  return quelt::fail("PostgreSQL did not take connections within 30 s: " + log_tail(config_.dir + "/postgres.log"));
}

bool PostgresCluster::is_standby() const { return file_exists(config_.dir + "/data/standby.signal"); }

quelt::Expected<bool, std::string> PostgresCluster::make_standby(const ReplicationSource& source) {
  // pg_basebackup replaces the data directory, so the server must be down.
  if (alive()) return quelt::fail(std::string("a running server cannot be made a standby"));
  // host and user end up inside single quotes in primary_conninfo. The passfile may hold other
  // characters but no quote or backslash, since those would end or escape the quoting.
  if (!psql_safe(source.host) || !psql_safe(source.user) || source.passfile.find('\'') != std::string::npos ||
      source.passfile.find('\\') != std::string::npos)
    return quelt::fail(std::string("refusing an unsafe replication source"));
  if (auto ok = prepare(); !ok) return ok;
  const std::string data = config_.dir + "/data";
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  if (ec) return quelt::fail("cannot clear " + data + ": " + ec.message());
  SpawnOptions o;
  o.argv = {config_.bin_dir + "/pg_basebackup", "-D", data, "-h", source.host, "-p", std::to_string(source.port),
            "-U", source.user, "-w", "-R", "-X", "stream", "-c", "fast", "-N"};
  o.env = {"PGPASSFILE=" + source.passfile, "PGCONNECT_TIMEOUT=10"};
  o.run_as = run_as_;
  o.cwd = config_.dir;
  auto done = run_tool(o, "", 120);
  if (!done) return quelt::fail(done.error());
  // Unlike initdb's failure, this keeps the first 600 bytes of output.
  if (done->status != 0) return quelt::fail("pg_basebackup failed: " + done->output.substr(0, 600));

  // The written connection settings may carry the password read from the
  // passfile; the standby reads the passfile itself instead.
  const std::string auto_conf = data + "/postgresql.auto.conf";
  auto text = read_text(auto_conf);
  if (!text) return quelt::fail(text.error());
  std::string kept;
  std::size_t at = 0;
  // Every line starting with primary_conninfo is dropped, and a last line without a newline gets
  // one.
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    std::string line = text->substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text->size() : end + 1;
    if (line.rfind("primary_conninfo", 0) != 0) kept += line + "\n";
  }
  // Doubled single quotes quote the passfile inside the quoted setting, giving for example
  // primary_conninfo = 'host=db1 port=5432 user=repl passfile=''/x/pw'' application_name=standby'.
  kept += "primary_conninfo = 'host=" + source.host + " port=" + std::to_string(source.port) + " user=" +
          source.user + " passfile=''" + source.passfile + "'' application_name=standby'\n";
  if (auto w = write_file_atomic(auto_conf, kept, 0600); !w) return w;
  // The rewritten file is given back to the server's user, who must read it at start.
  if (run_as_ && ::chown(auto_conf.c_str(), run_as_->uid, run_as_->gid) != 0)
    return quelt::fail("cannot hand " + auto_conf + " to the postgres user: " + std::strerror(errno));
  return true;
}

quelt::Expected<bool, std::string> PostgresCluster::promote() {
  // pg_promote(true, 60) waits up to 60 s. With psql's -A -t options the output is just t or f,
  // and "f" holds no 't'.
  auto done = sql("SELECT pg_promote(true, 60);\n");
  if (!done) return quelt::fail(done.error());
  if (done->find('t') == std::string::npos) return quelt::fail("the standby did not promote: " + *done);
  return true;
}

void PostgresCluster::stop() { server_.stop(SIGINT, std::chrono::seconds(20)); }

quelt::Expected<std::string, std::string> PostgresCluster::sql(
    const std::string& script, const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string input;
  // Each pair becomes a \set line ahead of the script. For example, ("db", "app_1") gives \set db
  // 'app_1', which the script uses as :'db'.
  for (const auto& [name, value] : vars) {
    if (!psql_safe(name) || !psql_safe(value)) return quelt::fail("refusing an unsafe SQL parameter " + name);
    input += "\\set " + name + " '" + value + "'\n";
  }
  input += script;
  SpawnOptions o;
  // addresses_ stays empty until the first ensure_running.
  if (addresses_.empty()) return quelt::fail(std::string("PostgreSQL is not running"));
  // -X skips psqlrc files, -A -t print bare values, and ON_ERROR_STOP makes the first failing
  // statement give a nonzero exit. -f - reads the script from stdin.
  o.argv = {config_.bin_dir + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", addresses_.front(),
            "-p", std::to_string(port_), "-U", "postgres", "-d", "postgres", "-f", "-"};
  o.env = {"PGPASSWORD=" + password_, "PGCONNECT_TIMEOUT=10"};
  auto r = run_tool(o, input, 60);
  if (!r) return quelt::fail(r.error());
  if (r->status != 0) return quelt::fail("psql: " + r->output);
  return r->output;
}

}  // namespace devplane

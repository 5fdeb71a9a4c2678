// One PostgreSQL 15 cluster run by devplane: made with initdb on first use (or
// copied from a running primary with pg_basebackup, as its streaming standby),
// run as the `postgres` user when devplane is root, listening only on the loopback
// addresses it is given, with password authentication for everyone. devplane's
// shared cluster lives in the PostgreSQL home's postgres/ (see postgres_home.h)
// and also listens on 127.0.0.1 for devplane's own administration; a replicated
// database has a pair of its own (see services.h).
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "expected.h"
#include "process/supervisor.h"

namespace devplane {

// The user PostgreSQL must run as: `postgres` when devplane runs as root (the server
// refuses root), else devplane's own user.
quelt::Expected<std::optional<RunAs>, std::string> postgres_user();

struct PostgresConfig {
  std::string dir;  // below the PostgreSQL home (postgres_home.h)
  std::string bin_dir = "/usr/lib/postgresql/15/bin";
  std::string superuser_password_path;  // outside `dir`, readable by devplane only
  // A directory the postgres user can reach (the home): the directories below it
  // down to `dir` are opened to that user's group for search.
  std::string reach_from;
};

// How a standby reaches its primary as the replication role; the password is in
// `passfile` (mode 0600, readable by the server's user), never on a command line.
struct ReplicationSource {
  std::string host;
  int port = 0;
  std::string user;
  std::string passfile;
};

class PostgresCluster {
 public:
  explicit PostgresCluster(PostgresConfig config) : config_(std::move(config)) {}
  ~PostgresCluster() { stop(); }
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // Makes the cluster when it has none (initdb; a failed one is tried again on the
  // next call), then (re)starts the server on `port`
  // listening on `addresses` (the first one is where devplane administers it), and
  // waits until it takes connections. A server already running with exactly these
  // addresses is left alone.
  quelt::Expected<bool, std::string> ensure_running(const std::vector<std::string>& addresses, int port);
  // Replaces the data directory with a copy of `source`'s cluster that streams from
  // it (pg_basebackup -R); the server must be stopped. The copy's connection
  // settings name the passfile and hold no password.
  quelt::Expected<bool, std::string> make_standby(const ReplicationSource& source);
  // Whether the data directory holds a standby's cluster (standby.signal).
  bool is_standby() const;
  // Turns a running standby into a primary and waits until it takes writes.
  quelt::Expected<bool, std::string> promote();
  bool alive() { return server_.alive(); }
  // Whether it exited and waits out its back-off before it may start again.
  bool backing_off() { return server_.backing_off(); }
  void stop();
  pid_t pid() const { return server_.pid(); }
  int port() const { return port_; }
  const std::vector<std::string>& addresses() const { return addresses_; }

  // Runs `script` as the superuser through psql; `vars` become psql variables
  // (set inside the script, never on a command line), so statements quote them
  // with :'name' and :"name". The error text carries psql's output.
  quelt::Expected<std::string, std::string> sql(const std::string& script,
                                                const std::vector<std::pair<std::string, std::string>>& vars = {});

 private:
  quelt::Expected<bool, std::string> prepare();
  std::string initdb_password_file() const;
  quelt::Expected<bool, std::string> init_cluster();
  quelt::Expected<bool, std::string> wait_ready();

  PostgresConfig config_;
  std::optional<RunAs> run_as_;
  std::string password_;
  Supervisor server_{BackoffSettings{.crash_loop = 0}};  // restarted for as long as it is wanted
  int port_ = 0;
  std::vector<std::string> addresses_;
};

// The quoting a psql \set value needs; only letters, digits, '-', '_' and '.' are accepted.
bool psql_safe(const std::string& value);

}  // namespace devplane

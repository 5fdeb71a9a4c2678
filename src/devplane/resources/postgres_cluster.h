// devplane's one PostgreSQL 15 cluster, in state_dir/services/postgres: made with
// initdb on first use, run as the `postgres` user when devplane is root, listening
// only on the loopback addresses of the databases it serves (and 127.0.0.1 for
// devplane's own administration), with password authentication for everyone.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "expected.h"
#include "resources/child_process.h"

namespace devplane {

struct PostgresConfig {
  std::string dir;  // state_dir/services/postgres
  std::string bin_dir = "/usr/lib/postgresql/15/bin";
  std::string superuser_password_path;  // outside `dir`, readable by devplane only
};

class PostgresCluster {
 public:
  explicit PostgresCluster(PostgresConfig config) : config_(std::move(config)) {}
  ~PostgresCluster() { stop(); }
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // Makes the cluster when new, then (re)starts the server on `port` listening on
  // `addresses` besides 127.0.0.1, and waits until it takes connections. A server
  // already running with exactly these addresses is left alone.
  quelt::Expected<bool, std::string> ensure_running(const std::vector<std::string>& addresses, int port);
  bool alive();
  void stop();
  int port() const { return port_; }
  const std::vector<std::string>& addresses() const { return addresses_; }

  // Runs `script` as the superuser through psql; `vars` become psql variables
  // (set inside the script, never on a command line), so statements quote them
  // with :'name' and :"name". The error text carries psql's output.
  quelt::Expected<std::string, std::string> sql(const std::string& script,
                                                const std::vector<std::pair<std::string, std::string>>& vars = {});

 private:
  quelt::Expected<bool, std::string> init_cluster();
  quelt::Expected<bool, std::string> wait_ready();

  PostgresConfig config_;
  std::optional<RunAs> run_as_;
  std::string password_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::vector<std::string> addresses_;
};

// The quoting a psql \set value needs; only letters, digits, '-', '_' and '.' are accepted.
bool psql_safe(const std::string& value);

}  // namespace devplane

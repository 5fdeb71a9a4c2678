// Managed services: the catalog ("postgres" and "valkey", plan "dev") and the
// servers behind the ordered instances. One services thread provisions Pending
// instances (Pending → Provisioning → Ready, or Failed with a message), starts
// the servers of Ready instances again after a restart of devplane, restarts a
// server that died once its back-off has passed, and tears instances down. It is
// the only thread that starts servers, so they all die with devplane (see
// process/child_process.h).
//
//   postgres  a role with a generated password and a database it owns, in
//             devplane's one shared PostgreSQL cluster, reachable on the
//             instance's own 127.0.0.N. With the `replica` topology the
//             database gets a cluster pair of its own instead: the primary on the
//             instance's address and a streaming standby (pg_basebackup -R) on
//             a second one. The write address belongs to whichever node is the
//             primary, so the connection string never changes: when the primary
//             dies and automatic failover is on, the standby is promoted after
//             the grace period, restarted on the write address, and the old
//             primary is rebuilt as the new standby; with failover off the dead
//             primary is simply started again.
//   valkey    a redis-server per node on the instance's own 127.0.0.N, with a
//             generated password and the ordered persistence; `replica` adds a
//             second node that replicates the first
//
// The connection string goes into the project secret "svc-{name}" (key "uri").
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "json_util.h"
#include "resources/postgres_cluster.h"
#include "resources/postgres_home.h"
#include "resources/redis_server.h"
#include "resources/resource_store.h"

namespace devplane {

struct ServicesConfig {
  std::string state_dir;
  std::string pg_bin_dir = "/usr/lib/postgresql/15/bin";
  std::string redis_bin = "redis-server";
  // Where a PostgreSQL home of its own is made when devplane is root.
  std::string postgres_base = kPostgresBase;
  // How long a replicated database's primary must be down before its standby is
  // promoted, when the instance names no autoFailoverGraceSeconds.
  int failover_grace_s = 20;
};

// The offerings, as the catalog lists them.
quelt::json service_catalog();
// A well-formed order's parameters, or the reason (for a 422) they are refused.
std::optional<std::string> check_order(const std::string& offering, const std::string& name, const quelt::json& params);

class Services {
 public:
  Services(ServicesConfig config, ResourceStore& store);
  ~Services() { stop(); }
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  void start();
  void stop();
  // Wakes the services thread (after an order).
  void poke();
  // Stops the instance's servers, drops its data and its credential secret, and
  // forgets it; waits (at most a minute) for the services thread to finish.
  quelt::Expected<bool, std::string> destroy(const InstanceRow& row);
  // Why managed PostgreSQL cannot work here, with the command that fixes it;
  // nothing when it can.
  std::optional<std::string> postgres_problem() const;

 private:
  void run();
  void tick();
  void provision(InstanceRow& row);
  quelt::Expected<bool, std::string> provision_postgres(InstanceRow& row);
  quelt::Expected<bool, std::string> provision_valkey(InstanceRow& row);
  quelt::Expected<bool, std::string> keep_postgres_running();
  quelt::Expected<bool, std::string> keep_valkey_running(const InstanceRow& row);

  // A replicated database's two clusters: nodes[0] in ".../primary", nodes[1] in
  // ".../replica" (named after the roles they started with).
  struct PostgresPair {
    std::unique_ptr<PostgresCluster> nodes[2];
    std::optional<std::chrono::steady_clock::time_point> writer_down_since;
  };
  // Fails when PostgreSQL cannot work here; makes its home when that is new.
  quelt::Expected<bool, std::string> postgres_ready();
  std::string pair_dir(const InstanceRow& row) const;
  PostgresPair& pair_of(const InstanceRow& row);
  ReplicationSource replication_source(const InstanceRow& row) const;
  quelt::Expected<bool, std::string> provision_postgres_pair(InstanceRow& row);
  quelt::Expected<bool, std::string> keep_pair_running(InstanceRow& row);
  quelt::Expected<bool, std::string> fail_over(InstanceRow& row, PostgresPair& pair);
  quelt::Expected<bool, std::string> create_database(PostgresCluster& cluster, const InstanceRow& row,
                                                     std::string& password);
  quelt::Expected<bool, std::string> teardown(const InstanceRow& row);
  quelt::Expected<bool, std::string> write_credentials(const InstanceRow& row, const SecretData& data);
  std::string allocate_address(int port, const std::vector<std::string>& also_taken = {});
  std::string spare_postgres_address();
  int postgres_port();

  ServicesConfig config_;
  ResourceStore& store_;
  quelt::Expected<std::optional<RunAs>, std::string> postgres_user_;
  PostgresHome postgres_home_;
  std::unique_ptr<PostgresCluster> postgres_;
  int postgres_port_ = 0;
  std::map<std::string, std::unique_ptr<RedisServer>> redis_;  // "{id}/primary", "{id}/replica"
  std::map<std::string, PostgresPair> pairs_;                 // by instance id

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool poked_ = false;
};

}  // namespace devplane

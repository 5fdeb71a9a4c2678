// `pg` (hidden alias `db`): the flags of the managed-database commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelt {

struct PgCreateOptions {
  std::string name;
  std::string offering = "postgres";
  std::string plan = "dev";
  std::optional<std::string> network;
  std::vector<std::string> security_groups;
  std::optional<std::string> topology;
  std::optional<std::string> persistence;
  std::optional<std::string> fsync;
  bool auto_failover = false;
  std::optional<std::uint64_t> failover_after;
  bool detach = false;
};

struct PgFailoverOptions {
  std::string name;
  std::string state;
  std::optional<std::uint64_t> after;
};

// connect: the database, and the words after `--` for its client.
struct PgConnectOptions {
  std::string name;
  std::vector<std::string> args;
};

// uri, attach and destroy: one database by name.
struct PgNameOptions {
  std::string name;
  bool yes = false;  // destroy only
};

}  // namespace quelt

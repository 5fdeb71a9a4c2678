// Where devplane's PostgreSQL clusters live.
//
// PostgreSQL refuses to run as root, so when devplane is root its clusters run as
// the `postgres` user, which must reach their directories. The state directory
// is private (usually under a home directory of mode 0700) and stays so: the
// clusters get a directory of their own instead, made for the `postgres` user
// (mode 0700, its owner) under /var/lib/quelt-devplane, and the state records
// which one (services/postgres.dir), so a restart finds its data again. The
// directory is made with the first database.
//
// When devplane is not root, PostgreSQL runs as devplane's own user and the
// clusters stay in the state directory (services/), as do the clusters an older
// devplane made there as root, which opened the state directory to the postgres
// group for that.
//
// Below the directory: postgres/ (the shared cluster) and
// postgres-replica/{instance id}/ (a replicated database's pair).
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "expected.h"
#include "process/child_process.h"

namespace devplane {

inline constexpr const char* kPostgresBase = "/var/lib/quelt-devplane";

struct PostgresHome {
  std::string dir;
  // A directory of the server's user's own, made for it outside the state
  // directory (devplane is root); else a folder of the state directory.
  bool own = false;
  bool exists = false;
  std::string record;  // the state file that names `dir` (own only)
};

// The home of the state directory's clusters for `user` (PostgreSQL's user when it
// is not devplane's own): the recorded one, an older devplane's in the state
// directory, or a new name under `base`, recorded once it is made. Makes nothing.
PostgresHome postgres_home(const std::string& state_dir, const std::optional<RunAs>& user,
                           const std::string& base = kPostgresBase);

// Makes an own home that does not exist yet (`base` searchable by everyone, the
// home the user's with mode 0700) and records it; hands an existing one to the
// user again. Nothing to do for a home in the state directory.
quelt::Expected<bool, std::string> make_postgres_home(PostgresHome& home, const std::optional<RunAs>& user);

// The directories on the way to `path` (the path included when it exists) that a
// process of `uid` and the single group `gid` may not search, judged by their
// mode bits; empty when it may pass. The walk ends at the first name that does
// not exist yet (devplane makes the rest) or is not a directory.
std::vector<std::string> unsearchable_dirs(const std::string& path, uid_t uid, gid_t gid);

// Why managed PostgreSQL cannot work here, ending with the one command that fixes
// it; nothing when it can. `bin_dir` holds PostgreSQL's programs; `user` is
// postgres_user()'s answer. Judged afresh on every call, so a fix made while
// devplane runs counts at once.
std::optional<std::string> postgres_problem(const PostgresHome& home,
                                            const quelt::Expected<std::optional<RunAs>, std::string>& user,
                                            const std::string& bin_dir);

}  // namespace devplane

/*
 * Chooses where the PostgreSQL clusters live and checks that the server's user can reach them.
 * postgres_home only decides: the state directory when no other user is involved, a recorded
 * directory, the state directory when a cluster is already there, or a new random name under the
 * base. make_postgres_home then creates that directory, hands it to the user and writes the
 * record, setting `exists` on the same object. postgres_problem checks the installed programs, the
 * user and the search bits on the path through unsearchable_dirs, and answers with one fixing
 * command.
 */
#include "resources/postgres_home.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "db/state_files.h"
#include "identity/crypto.h"

namespace devplane {
namespace {

namespace fs = std::filesystem;

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// A word for a command line: as it is when it needs no quoting.
std::string shell_word(const std::string& s) {
  // For example, "/var/lib/x" stays as it is and "a b" becomes 'a b'. Each ' becomes '\'', which
  // closes the quote, adds an escaped quote and reopens.
  if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
                        std::string::npos)
    return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Whether an older devplane, run as root, made a cluster in the state directory.
bool has_cluster_in(const std::string& services) {
  if (file_exists(services + "/postgres/data/PG_VERSION")) return true;
  std::error_code ec;
  // The error_code form yields an empty range instead of throwing when postgres-replica is
  // missing.
  for (const auto& pair : fs::directory_iterator(services + "/postgres-replica", ec)) {
    for (const char* node : {"/primary", "/replica"})
      if (file_exists(pair.path().string() + node + "/data/PG_VERSION")) return true;
  }
  return false;
}

}  // namespace

PostgresHome postgres_home(const std::string& state_dir, const std::optional<RunAs>& user, const std::string& base) {
  const std::string services = state_dir + "/services";
  // No other user means the state directory's services/, counted as existing and not own.
  if (!user) return {services, false, true, ""};
  const std::string record = services + "/postgres.dir";
  if (auto text = read_text(record)) {
    std::string dir = *text;
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
    // Only an absolute recorded path counts. Otherwise the choice falls through to the checks
    // below.
    if (!dir.empty() && dir.front() == '/') return {dir, true, file_exists(dir), record};
  }
  if (has_cluster_in(services)) return {services, false, true, ""};
  // This is recorded only when make_postgres_home makes it, so until then every call can pick a
  // new name.
  return {base + "/postgres-" + random_hex(6), true, false, record};
}

quelt::Expected<bool, std::string> make_postgres_home(PostgresHome& home, const std::optional<RunAs>& user) {
  if (!home.own || !user) return true;
  if (!home.exists) {
    const std::string base = parent_of(home.dir);
    std::error_code ec;
    // create_directories returns true only when it made something, so an existing base keeps its
    // mode.
    if (fs::create_directories(base, ec) && ::chmod(base.c_str(), 0755) != 0)
      return quelt::fail("cannot open " + base + " for search: " + std::strerror(errno));
    if (ec) return quelt::fail("cannot create " + base + ": " + ec.message());
    if (::mkdir(home.dir.c_str(), 0700) != 0 && errno != EEXIST)
      return quelt::fail("cannot create " + home.dir + ": " + std::strerror(errno));
  }
  // For an own home, this runs on every call, so the owner and mode 0700 are restored each time.
  if (::chown(home.dir.c_str(), user->uid, user->gid) != 0 || ::chmod(home.dir.c_str(), 0700) != 0)
    return quelt::fail("cannot hand " + home.dir + " to the postgres user: " + std::strerror(errno));
  if (!home.exists) {
    // The record is written only after the directory is handed over, and `exists` stops a second
    // call from writing it again.
    if (auto made = make_private_dir(parent_of(home.record)); !made) return made;
    if (auto w = write_file_atomic(home.record, home.dir + "\n", 0600); !w) return w;
    home.exists = true;
  }
  return true;
}

std::vector<std::string> unsearchable_dirs(const std::string& path, uid_t uid, gid_t gid) {
  std::vector<std::string> blocked;
  std::size_t end = 0;
  // For "/var/lib/x" the prefixes checked are "/var", "/var/lib" and "/var/lib/x". "/" itself is
  // not checked, and a prefix ending in '/' is skipped.
  do {
    end = path.find('/', end + 1);
    const std::string dir = path.substr(0, end);
    if (dir.empty() || (dir.size() > 1 && dir.back() == '/')) continue;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    // The bit is chosen like the kernel does: owner, else the one group, else other. Supplementary
    // groups are not considered, and uid 0 is never reported.
    const mode_t bit = st.st_uid == uid ? S_IXUSR : st.st_gid == gid ? S_IXGRP : S_IXOTH;
    if (uid != 0 && !(st.st_mode & bit)) blocked.push_back(dir);
  } while (end != std::string::npos);
  return blocked;
}

std::optional<std::string> postgres_problem(const PostgresHome& home,
                                            const quelt::Expected<std::optional<RunAs>, std::string>& user,
                                            const std::string& bin_dir) {
  for (const char* program : {"/initdb", "/postgres"}) {
    if (::access((bin_dir + program).c_str(), X_OK) != 0)
      return "PostgreSQL 15 is not installed (no " + bin_dir + program + ") — run `apt-get install postgresql`";
  }
  if (!user) return "there is no `postgres` user to run PostgreSQL as — run `adduser --system --group postgres`";
  // An empty optional means PostgreSQL runs as devplane's own user, so there is nothing to check.
  if (!*user) return std::nullopt;
  // An own home is handed to the user whenever it is used; the way to it is not.
  const std::string way = home.own ? parent_of(home.dir) : home.dir;
  const std::vector<std::string> blocked = unsearchable_dirs(way, (*user)->uid, (*user)->gid);
  if (blocked.empty()) return std::nullopt;
  // o+x opens search to the postgres user whether or not it owns or shares a group with each
  // directory.
  std::string command = "chmod o+x";
  for (const std::string& dir : blocked) command += " " + shell_word(dir);
  return "the `postgres` user cannot reach " + home.dir + " — run `" + command + "`";
}

}  // namespace devplane

#include "db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devplane::db {
namespace {

constexpr mode_t kPrivate = 0600;

// Mode 0600 for `file` unless it has it already; false (errno set) when it
// cannot be given.
bool tighten(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  return (st.st_mode & 07777) == kPrivate || ::chmod(file.c_str(), kPrivate) == 0;
}

// The database file exists, mode 0600, before SQLite opens it; files an older
// devplane left readable to others are tightened. A new file is made here,
// private from its first moment; an existing one is never opened here, since
// closing a descriptor of it would drop the locks SQLite holds on it.
quelt::Expected<bool, std::string> make_private(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivate);
  if (fd >= 0) ::close(fd);
  else if (errno != EEXIST) return quelt::fail("cannot create " + path + ": " + std::strerror(errno));
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    if (!tighten(file) && (*suffix == '\0' || errno != ENOENT))
      return quelt::fail("cannot make " + file + " private: " + std::strerror(errno));
  }
  return true;
}

}  // namespace

quelt::Expected<Database, std::string> Database::open(const std::string& path, const OpenOptions& options) {
  const bool in_memory = path == ":memory:";
  if (!in_memory && !options.read_only) {
    if (auto made = make_private(path); !made) return quelt::fail(made.error());
  }
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  flags |= options.shared ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
  Database db;
  if (sqlite3_open_v2(path.c_str(), &db.db_, flags, nullptr) != SQLITE_OK)
    return quelt::fail("cannot open " + path + ": " + db.error());
  sqlite3_busy_timeout(db.db_, 5000);
  auto pragma = [&db](const std::string& name, const std::string& value) {
    return db.exec(("PRAGMA " + name + "=" + value).c_str());
  };
  const bool set = (!options.journal_mode || pragma("journal_mode", options.journal_mode)) &&
                   (!options.synchronous || pragma("synchronous", options.synchronous)) &&
                   (!options.foreign_keys || pragma("foreign_keys", "ON")) &&
                   (options.mmap_bytes == 0 || pragma("mmap_size", std::to_string(options.mmap_bytes)));
  if (!set) return quelt::fail("cannot set up " + path + ": " + db.error());
  return db;
}

bool Database::has_table(const std::string& name) {
  Statement s(*this, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  return s.bind(1, name).step_row();
}

bool Database::has_column(const std::string& table, const std::string& column) {
  Statement s(*this, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  return s.bind(1, table).bind(2, column).step_row();
}

quelt::Expected<bool, std::string> migrate(Database& db, const char* schema, const std::vector<Migration>& steps) {
  Transaction tx(db);
  auto run = [&db, &steps](Migration::When when) {
    for (const Migration& step : steps)
      if (step.when == when && (!step.due || step.due(db)) && !db.exec(step.script)) return false;
    return true;
  };
  if (!run(Migration::When::BeforeSchema) || !db.exec(schema) || !run(Migration::When::AfterSchema) || !tx.commit())
    return quelt::fail(db.error());
  return true;
}

}  // namespace devplane::db

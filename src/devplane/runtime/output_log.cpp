/*
 * Stores the lines apps print in an SQLite table, one row per line with app, instance, stream, a
 * level from guess_level and a time in nanoseconds. open must succeed first; until then db_ is
 * null and append and lines return early. append writes each batch in one transaction and, at most
 * once per hour of line time, deletes rows older than the retention. open, append and lines each
 * hold mu_ while they run.
 */
#include "runtime/output_log.h"

#include <sqlite3.h>

namespace devplane::runtime {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS app_output(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  app_id TEXT NOT NULL,
  instance TEXT NOT NULL,
  stream TEXT NOT NULL,
  level TEXT NOT NULL,
  message TEXT NOT NULL,
  at_ns INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS app_output_by_app ON app_output(app_id, at_ns);
)sql";

// One hour in nanoseconds, measured on the lines' own timestamps.
constexpr std::int64_t kPruneEveryNs = 3600ll * 1000 * 1000 * 1000;

void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries may be bound; the explicit length
  // keeps embedded NUL bytes.
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string column(sqlite3_stmt* s, int i) {
  auto p = sqlite3_column_text(s, i);
  // A NULL column reads as ""; the byte count keeps text with NUL bytes whole.
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : "";
}

}  // namespace

OutputLog::~OutputLog() {
  if (db_) sqlite3_close(db_);
}

quelt::Expected<bool, std::string> OutputLog::open(const std::string& path, std::int64_t retention_s) {
  std::lock_guard lock(mu_);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    return quelt::fail("cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
  // Waits up to five seconds for another connection's lock before a statement fails.
  sqlite3_busy_timeout(db_, 5000);
  // Output lines are many and may be lost in a power cut; the apps' state is not.
  if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return quelt::fail(std::string("output table: ") + sqlite3_errmsg(db_));
  // Seconds kept as nanoseconds to compare with at_ns.
  retention_ns_ = retention_s * 1000 * 1000 * 1000;
  return true;
}

void OutputLog::append(std::vector<OutputLine>&& lines) {
  std::lock_guard lock(mu_);
  if (!db_ || lines.empty()) return;
  // One transaction per batch, so many lines cost one commit.
  sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db_,
                     "INSERT INTO app_output(app_id, instance, stream, level, message, at_ns) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                     -1, &s, nullptr);
  std::int64_t newest = 0;
  for (const OutputLine& l : lines) {
    if (!s) break;
    bind_text(s, 1, l.app_id);
    bind_text(s, 2, l.instance);
    bind_text(s, 3, l.stream == Stream::Stdout ? "stdout" : "stderr");
    bind_text(s, 4, guess_level(l.text));
    bind_text(s, 5, l.text);
    sqlite3_bind_int64(s, 6, l.at_ns);
    sqlite3_step(s);
    sqlite3_reset(s);
    newest = std::max(newest, l.at_ns);
  }
  sqlite3_finalize(s);
  // Driven by the newest line's time, not the clock: with 86400 s retention, a batch whose newest
  // line is at T deletes rows before T minus 86400 s, and the next prune waits for lines over an
  // hour later.
  if (newest - last_prune_ns_ > kPruneEveryNs) {
    last_prune_ns_ = newest;
    sqlite3_stmt* prune = nullptr;
    sqlite3_prepare_v2(db_, "DELETE FROM app_output WHERE at_ns < ?1", -1, &prune, nullptr);
    if (prune) {
      sqlite3_bind_int64(prune, 1, newest - retention_ns_);
      sqlite3_step(prune);
      sqlite3_finalize(prune);
    }
  }
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
}

std::vector<quelt::json> OutputLog::lines(const std::string& app_id, std::size_t limit) {
  std::lock_guard lock(mu_);
  std::vector<quelt::json> out;
  if (!db_) return out;
  sqlite3_stmt* s = nullptr;
  // Rows come oldest first by insertion id, at most `limit` of them.
  sqlite3_prepare_v2(db_,
                     "SELECT instance, stream, level, message, at_ns FROM app_output WHERE app_id = ?1 "
                     "ORDER BY id LIMIT ?2",
                     -1, &s, nullptr);
  if (!s) return out;
  bind_text(s, 1, app_id);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(limit));
  while (sqlite3_step(s) == SQLITE_ROW)
    out.push_back({{"instance", column(s, 0)},
                   {"stream", column(s, 1)},
                   {"level", column(s, 2)},
                   {"message", column(s, 3)},
                   {"atNs", sqlite3_column_int64(s, 4)}});
  sqlite3_finalize(s);
  return out;
}

}  // namespace devplane::runtime

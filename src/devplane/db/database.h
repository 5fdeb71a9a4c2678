// The one SQLite wrapper devplane's stores share: a connection opened with its
// settings, prepared statements with bound parameters, transactions, and the
// schema with the steps that bring an older database up to date.
//
// Database files are private to devplane: open() creates a new file 0600 before
// SQLite sees it and tightens an existing one (and its -wal, -shm and -journal
// files) to 0600. SQLite gives the WAL and shared-memory files it creates later
// the mode of the database file, so they stay private too, whatever the umask.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "expected.h"

namespace devplane::db {

struct OpenOptions {
  bool read_only = false;              // an existing file, read through this connection only
  bool shared = true;                  // used by several threads: SQLite serialises the calls
  const char* journal_mode = "WAL";    // nullptr: SQLite's default
  const char* synchronous = nullptr;   // "FULL", "NORMAL"; nullptr: SQLite's default
  bool foreign_keys = false;
  std::int64_t mmap_bytes = 0;         // 0: files are read, not mapped
};

// One connection; closed when it goes.
class Database {
 public:
  Database() = default;
  ~Database() { sqlite3_close_v2(db_); }
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept {
    std::swap(db_, other.db_);
    return *this;
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // `path` (":memory:" for a private database in memory) with `options`; the
  // error names the path and SQLite's reason.
  static quelt::Expected<Database, std::string> open(const std::string& path, const OpenOptions& options);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  // Runs one or more statements without parameters.
  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  // SQLite's message about the last call that failed.
  std::string error() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }
  // Rows the last INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const { return sqlite3_changes(db_); }

  bool has_table(const std::string& name);
  bool has_column(const std::string& table, const std::string& column);

 private:
  sqlite3* db_ = nullptr;
};

// A value bound to a parameter, for statements whose parameters are collected first.
using Value = std::variant<std::int64_t, std::string>;

// One prepared statement; finalised when it goes. Text is copied when bound, so
// the caller's strings may go before the statement runs.
class Statement {
 public:
  Statement() = default;
  // Prepares `sql`; ok() is false when it does not compile. A persistent
  // statement is kept for many runs (SQLite then plans its memory for that).
  Statement(const Database& db, std::string_view sql, bool persistent = false) {
    sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()),
                       persistent ? SQLITE_PREPARE_PERSISTENT : 0, &s_, nullptr);
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(Statement&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return s_ != nullptr; }
  sqlite3_stmt* handle() const { return s_; }

  Statement& bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // An absent value binds NULL.
  Statement& bind(int i, const std::optional<std::string>& v) { return v ? bind(i, *v) : *this; }
  Statement& bind(int i, const std::optional<std::int64_t>& v) { return v ? bind(i, *v) : *this; }
  // `values` to the parameters from `first` on.
  Statement& bind_all(const std::vector<Value>& values, int first = 1) {
    for (const Value& v : values) std::visit([this, &first](const auto& x) { bind(first++, x); }, v);
    return *this;
  }
  // Ready to run again, every parameter NULL.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  // SQLite's result code of one step (SQLITE_ROW, SQLITE_DONE or an error).
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_MISUSE; }
  // True when a row is ready.
  bool step_row() { return step() == SQLITE_ROW; }
  // Runs a statement that changes something; true when it ran.
  bool run() {
    const int rc = step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }

  std::string text(int col) const {
    auto p = sqlite3_column_text(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }
  std::optional<std::string> optional_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::size_t bytes(int col) const { return static_cast<std::size_t>(sqlite3_column_bytes(s_, col)); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// BEGIN IMMEDIATE … COMMIT: rolled back unless commit() is reached.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) db_.exec("ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool commit() { return done_ = db_.exec("COMMIT"); }

 private:
  Database& db_;
  bool done_ = false;
};

// A step that brings a database written by an older devplane up to date.
struct Migration {
  enum class When { BeforeSchema, AfterSchema };
  When when = When::AfterSchema;
  std::function<bool(Database&)> due;  // asked right before the step would run
  const char* script = "";
};

// In one transaction: the due steps meant for before the schema, the schema
// (CREATE … IF NOT EXISTS statements), the due steps meant for after it. When
// anything fails nothing changes, and the error is SQLite's message.
quelt::Expected<bool, std::string> migrate(Database& db, const char* schema, const std::vector<Migration>& steps);

}  // namespace devplane::db

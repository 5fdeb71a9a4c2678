#include "logs/log_store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string_view>
#include <set>
#include <thread>
#include <variant>

#include <sqlite3.h>

#include "logs/attr.h"
#include "logs/window_copy.h"
#include "text.h"

namespace devplane {
namespace {

constexpr std::int64_t kHourNs = 3600LL * 1'000'000'000;
constexpr std::int64_t kPruneEveryNs = 300LL * 1'000'000'000;

// Rows are kept in the order readers want them: clustered by who may read them
// (platform plane, project, app) and then by time, so that an app's window is one
// contiguous range of the table, read forwards or backwards without a look-up
// per row. seq numbers rows in the order they were stored: unique, never reused
// (log_seq keeps the highest ever given, which outlives pruned rows).
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS logs(
  platform INTEGER NOT NULL,
  project TEXT NOT NULL DEFAULT '',
  app TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  ts_origin INTEGER,
  ts_observed INTEGER NOT NULL,
  level TEXT NOT NULL,
  severity INTEGER NOT NULL,
  source TEXT,
  stream TEXT,
  process TEXT,
  instance INTEGER,
  resource_id TEXT,
  component TEXT,
  node_id TEXT NOT NULL,
  message TEXT NOT NULL,
  attributes TEXT,
  trace_id TEXT,
  span_id TEXT,
  PRIMARY KEY(platform, project, app, created_at, seq)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS logs_by_time ON logs(created_at, seq);
CREATE TABLE IF NOT EXISTS log_seq(last INTEGER NOT NULL);
INSERT INTO log_seq(last) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM log_seq);
CREATE TRIGGER IF NOT EXISTS log_seq_advances AFTER INSERT ON logs WHEN NEW.seq > (SELECT last FROM log_seq)
BEGIN UPDATE log_seq SET last = NEW.seq; END;
)sql";

// Stores written before rows were clustered kept them in a rowid table
// (seq INTEGER PRIMARY KEY AUTOINCREMENT) with an index per reader. They are
// rewritten once, in one transaction, when the store opens; seq values stay.
constexpr const char* kMigrateRowidLogs = R"sql(
ALTER TABLE logs RENAME TO logs_rowid;
DROP INDEX IF EXISTS logs_by_app;
DROP INDEX IF EXISTS logs_by_time;
)sql";
constexpr const char* kMigrateRowidLogsCopy = R"sql(
UPDATE log_seq SET last = max(last,
  ifnull((SELECT max(seq) FROM sqlite_sequence WHERE name IN ('logs', 'logs_rowid')), 0),
  ifnull((SELECT max(seq) FROM logs_rowid), 0));
INSERT INTO logs(platform, project, app, created_at, seq, ts_origin, ts_observed, level, severity, source, stream,
                 process, instance, resource_id, component, node_id, message, attributes, trace_id, span_id)
SELECT platform, project, app, created_at, seq, ts_origin, ts_observed, level, severity, source, stream,
       process, instance, resource_id, component, node_id, message, attributes, trace_id, span_id
FROM logs_rowid ORDER BY platform, project, app, created_at, seq;
DROP TABLE logs_rowid;
)sql";

constexpr const char* kRowColumns =
    "seq, created_at, ts_origin, ts_observed, level, severity, source, stream, process, instance, resource_id, "
    "component, node_id, message, attributes, trace_id, span_id";

using db::Statement;
using db::Value;

// A WHERE clause made of fixed fragments; every value is a bound parameter.
struct Where {
  std::string sql = " WHERE 1";
  std::vector<Value> args;

  void add(const char* fragment, Value v) {
    sql += " AND ";
    sql += fragment;
    args.push_back(std::move(v));
  }
  void add2(const char* fragment, Value a, Value b) {
    sql += " AND ";
    sql += fragment;
    args.push_back(std::move(a));
    args.push_back(std::move(b));
  }
};

bool all_digits(const std::string& s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos;
}

Where where_for(const LogScope& scope, const LogFilter& f) {
  Where w;
  switch (scope.kind) {
    case LogScope::Kind::Platform: w.sql += " AND platform = 1"; break;
    case LogScope::Kind::App:
      w.sql += " AND platform = 0";
      w.add2("project = ? AND app = ?", scope.project, scope.app);
      break;
    case LogScope::Kind::Project:
      w.sql += " AND platform = 0";
      w.add("project = ?", scope.project);
      break;
    case LogScope::Kind::Resource:
      w.sql += " AND platform = 0";
      w.add2("project = ? AND resource_id = ?", scope.project, scope.resource);
      break;
  }
  if (f.since) w.add("created_at >= ?", *f.since);
  if (f.until) w.add("created_at <= ?", *f.until);
  if (f.level) w.add("level = ?", *f.level);
  if (f.severity_min) w.add("severity >= ?", *f.severity_min);
  if (f.source) w.add("source = ?", *f.source);
  if (f.stream) w.add("stream = ?", *f.stream);
  // A process is named in full ("shop/web") or by what follows its app's name
  // ("web"); its replicas are told apart by instance.
  if (f.process) {
    w.sql += " AND (process = ? OR substr(process, instr(process, '/') + 1) = ?)";
    for (int i = 0; i < 2; ++i) w.args.push_back(*f.process);
  }
  // An instance is a replica ordinal or a full resource id.
  if (f.instance) {
    if (all_digits(*f.instance)) w.add("instance = ?", static_cast<std::int64_t>(std::stoll(*f.instance)));
    else w.add("resource_id = ?", *f.instance);
  }
  if (f.component) w.add("component = ?", *f.component);
  if (f.node) w.add("node_id = ?", *f.node);
  if (f.q) w.add2("(instr(lower(message), lower(?)) > 0 OR instr(lower(ifnull(attributes, '')), lower(?)) > 0)", *f.q, *f.q);
  return w;
}

json text_or_null(const Statement& s, int col) {
  auto t = s.optional_text(col);
  return t ? json(std::move(*t)) : json(nullptr);
}

json int_or_null(const Statement& s, int col) { return s.is_null(col) ? json(nullptr) : json(s.integer(col)); }

// One API row from the columns of kRowColumns.
json api_row(const Statement& s) {
  json attributes = nullptr;
  if (auto a = s.optional_text(14)) {
    attributes = json::parse(*a, nullptr, false);
    if (attributes.is_discarded()) attributes = nullptr;
  }
  return {{"id", "log-" + std::to_string(s.integer(0))},
          {"createdAt", s.integer(1)},
          {"tsOrigin", int_or_null(s, 2)},
          {"tsObserved", s.integer(3)},
          {"level", text_or_null(s, 4)},
          {"severityNumber", s.integer(5)},
          {"source", text_or_null(s, 6)},
          {"stream", text_or_null(s, 7)},
          {"process", text_or_null(s, 8)},
          {"instance", int_or_null(s, 9)},
          {"resourceId", text_or_null(s, 10)},
          {"component", text_or_null(s, 11)},
          {"nodeId", text_or_null(s, 12)},
          {"message", text_or_null(s, 13)},
          {"attributes", std::move(attributes)},
          {"traceId", text_or_null(s, 15)},
          {"spanId", text_or_null(s, 16)}};
}

std::int64_t hour_of(std::int64_t t) { return t >= 0 ? t / kHourNs : (t - kHourNs + 1) / kHourNs; }

std::uint64_t hours_spanned(std::int64_t since, std::int64_t until) {
  if (until < since) return 0;
  return static_cast<std::uint64_t>(hour_of(until) - hour_of(since)) + 1;
}


// ---- read-only SQL over a window ----
//
// A statement never sees the store itself: the window's rows are copied out of
// the store into memory and shown to a fresh in-memory database as the table
// `logs` (see window_copy.h); the store is never attached to it. The statement
// is prepared under an authorizer that allows reading that table and calling
// plain functions, nothing else. One statement, read-only, stopped by a
// watchdog that interrupts it when it runs past its time budget.

// Whether `word` stands in `text` as a word of its own, in any case. A false
// hit (inside a string, say) only costs a wider copy.
bool mentions_word(std::string_view text, std::string_view word) {
  auto is_word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (at > 0 && is_word_char(text[at - 1])) continue;
    std::size_t i = 0;
    while (i < word.size() && (text[at + i] | 0x20) == word[i]) ++i;
    if (i == word.size() && (at + i == text.size() || !is_word_char(text[at + i]))) return true;
  }
  return false;
}

// The columns of `logs` a statement reads, as the authorizer reports them.
struct Access {
  std::set<std::string, std::less<>> columns;
};

// Scalar, aggregate and window functions without side effects or large allocations.
bool allowed_function(std::string_view name) {
  static const std::set<std::string, std::less<>> kAllowed = {
      "abs", "avg", "char", "coalesce", "count", "cume_dist", "date", "datetime", "dense_rank", "first_value",
      "format", "glob", "group_concat", "hex", "ifnull", "iif", "instr", "json", "json_array", "json_array_length",
      "json_extract", "json_object", "json_quote", "json_type", "json_valid", "julianday", "lag", "last_value",
      "lead", "length", "like", "likelihood", "likely", "lower", "ltrim", "max", "min", "nth_value", "ntile",
      "nullif", "percent_rank", "printf", "quote", "rank", "replace", "round", "row_number", "rtrim", "sign",
      "strftime", "substr", "substring", "sum", "time", "total", "trim", "typeof", "unicode", "unixepoch",
      "unlikely", "upper", "attr", "->", "->>"};
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return kAllowed.count(lower) > 0;
}

int authorize(void* access, int action, const char* a1, const char* a2, const char* db, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    case SQLITE_READ:
      // A common table expression has no database; the one real table is main.logs.
      if (!db) return SQLITE_OK;
      if (!a1 || std::string_view(a1) != "logs" || std::string_view(db) != "main") return SQLITE_DENY;
      if (a2) static_cast<Access*>(access)->columns.insert(a2);
      return SQLITE_OK;
    case SQLITE_FUNCTION: return a2 && allowed_function(a2) ? SQLITE_OK : SQLITE_DENY;
    default: return SQLITE_DENY;
  }
}

struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::atomic<bool> passed = false;
};

// Interrupts a connection when its deadline passes (a running statement stops at
// its next step, a long call when it returns); stops waiting when destroyed.
class Watchdog {
 public:
  Watchdog(sqlite3* db, Deadline& deadline) : thread_([this, db, &deadline] {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, deadline.at, [this] { return done_; })) return;
    deadline.passed = true;
    sqlite3_interrupt(db);
  }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

json column_value(sqlite3_stmt* s, int c) {
  switch (sqlite3_column_type(s, c)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(s, c);
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(s, c);
      return std::isfinite(d) ? json(d) : json(nullptr);
    }
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
      return quelt::to_valid_utf8(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s, c))));
    }
    case SQLITE_BLOB: {
      static constexpr char kHex[] = "0123456789abcdef";
      auto p = static_cast<const unsigned char*>(sqlite3_column_blob(s, c));
      std::string hex;
      for (int i = 0; i < sqlite3_column_bytes(s, c); ++i) {
        hex += kHex[p[i] >> 4];
        hex += kHex[p[i] & 0xF];
      }
      return hex;
    }
    default: return nullptr;
  }
}

}  // namespace

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t severity_for_level(const std::string& level) {
  if (level == "trace") return 1;
  if (level == "debug") return 5;
  if (level == "warn" || level == "warning") return 13;
  if (level == "error" || level == "err") return 17;
  if (level == "fatal" || level == "critical") return 21;
  return 9;
}

json ScanMeta::to_json() const {
  return {{"partial", partial},
          {"segmentsListed", segments_listed},
          {"segmentsFetched", segments_fetched},
          {"bytesScanned", bytes_scanned}};
}

LogStore::~LogStore() = default;

quelt::Expected<bool, std::string> LogStore::open(const std::string& path, LogStoreConfig config) {
  std::lock_guard lock(mu_);
  path_ = path;
  config_ = config;
  // Logs may lose their last rows in a power cut; they must never slow a request.
  db::OpenOptions options;
  options.synchronous = "NORMAL";
  auto opened = db::Database::open(path, options);
  if (!opened) return quelt::fail(opened.error());
  db_ = std::move(*opened);
  const std::vector<db::Migration> steps = {
      {db::Migration::When::BeforeSchema,
       [](db::Database& d) {
         Statement old(d, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'logs' AND "
                          "sql NOT LIKE '%WITHOUT ROWID%'");
         return old.step_row();
       },
       kMigrateRowidLogs},
      {db::Migration::When::AfterSchema, [](db::Database& d) { return d.has_table("logs_rowid"); },
       kMigrateRowidLogsCopy},
  };
  if (auto migrated = db::migrate(db_, kSchema, steps); !migrated)
    return quelt::fail("log store " + path + ": " + migrated.error());
  // Statements' copies read through a connection of their own, so that neither
  // waits for the other; its mapping of the file lasts from one to the next.
  std::lock_guard read_lock(read_mu_);
  db::OpenOptions reading;
  reading.read_only = true;
  reading.shared = false;
  reading.journal_mode = nullptr;
  reading.mmap_bytes = 1LL << 30;
  auto reader = db::Database::open(path, reading);
  if (!reader) return quelt::fail(reader.error());
  reader_ = std::move(*reader);
  return true;
}

void LogStore::append(LogRecord r) {
  const std::int64_t now = now_ns();
  if (r.ts_observed == 0) r.ts_observed = now;
  if (r.created_at == 0) r.created_at = r.ts_origin.value_or(r.ts_observed);
  if (r.severity == 0) r.severity = severity_for_level(r.level);
  // Text columns hold valid UTF-8 whatever a producer wrote.
  auto clean = [](std::optional<std::string>& t) {
    if (t) t = quelt::to_valid_utf8(*t);
  };
  r.message = quelt::to_valid_utf8(r.message);
  clean(r.source), clean(r.stream), clean(r.process), clean(r.resource_id), clean(r.component);
  clean(r.trace_id), clean(r.span_id);

  std::lock_guard lock(mu_);
  if (!db_.is_open()) return;
  // Prepared once: rows arrive one at a time, often many a second.
  if (!insert_.ok())
    insert_ = Statement(
        db_,
        "INSERT INTO logs(seq, created_at, ts_origin, ts_observed, level, severity, source, stream, process, "
        "instance, resource_id, component, node_id, message, attributes, trace_id, span_id, platform, project, app) "
        "VALUES((SELECT last + 1 FROM log_seq), ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
        "?16, ?17, ?18, ?19)",
        true);
  if (!insert_.ok()) return;
  // Unset optional values bind NULL, never the previous row's.
  Statement& st = insert_;
  st.reset();
  st.bind(1, r.created_at).bind(2, r.ts_origin).bind(3, r.ts_observed).bind(4, r.level).bind(5, r.severity);
  st.bind(6, r.source).bind(7, r.stream).bind(8, r.process).bind(9, r.instance).bind(10, r.resource_id);
  st.bind(11, r.component).bind(12, r.node_id).bind(13, r.message);
  if (r.attributes.is_object()) st.bind(14, quelt::dump_compact(r.attributes));
  st.bind(15, r.trace_id).bind(16, r.span_id).bind(17, std::int64_t{r.platform}).bind(18, r.project).bind(19, r.app);
  if (st.step() != SQLITE_DONE && !write_failed_noted_) {
    write_failed_noted_ = true;
    std::cerr << "quelt-devplane: a log row was dropped: " << db_.error() << std::endl;
  }
  sqlite3_reset(st.handle());  // lets go of the table until the next row
  if (now - last_prune_ns_ > kPruneEveryNs) prune_locked(now);
}

std::int64_t LogStore::prune_locked(std::int64_t now) {
  last_prune_ns_ = now;
  Statement del(db_, "DELETE FROM logs WHERE created_at < ?1");
  if (!del.bind(1, now - config_.retention_secs * 1'000'000'000).run()) return 0;
  return db_.changes();
}

std::int64_t LogStore::prune(std::int64_t now) {
  std::lock_guard lock(mu_);
  return prune_locked(now);
}

std::int64_t LogStore::count() {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT count(*) FROM logs");
  return s.step_row() ? s.integer(0) : 0;
}

LogPage LogStore::query(const LogScope& scope, const LogFilter& filter, std::optional<LogPosition> after,
                        std::int64_t limit) {
  Where w = where_for(scope, filter);
  if (after) {
    w.sql += " AND (created_at < ? OR (created_at = ? AND seq < ?))";
    w.args.emplace_back(std::in_place_type<std::int64_t>, after->created_at);
    w.args.emplace_back(std::in_place_type<std::int64_t>, after->created_at);
    w.args.emplace_back(std::in_place_type<std::int64_t>, after->seq);
  }
  std::vector<Value> args = w.args;
  const std::string sql =
      std::string("SELECT ") + kRowColumns + " FROM logs" + w.sql + " ORDER BY created_at DESC, seq DESC LIMIT ?";
  args.emplace_back(std::in_place_type<std::int64_t>, limit + 1);

  LogPage page;
  std::set<std::int64_t> hours;
  std::optional<LogPosition> last;
  {
    std::lock_guard lock(mu_);
    Statement s(db_, sql);
    if (!s.ok()) return page;
    s.bind_all(args);
    while (s.step_row()) {
      if (static_cast<std::int64_t>(page.rows.size()) == limit) {
        page.next = last;
        break;
      }
      const std::int64_t created = s.integer(1);
      last = LogPosition{created, s.integer(0)};
      hours.insert(hour_of(created));
      page.meta.bytes_scanned += s.bytes(13) + s.bytes(14);
      page.rows.push_back(api_row(s));
    }
  }
  page.meta.segments_fetched = hours.size();
  page.meta.segments_listed = hours_spanned(filter.since.value_or(now_ns() - config_.retention_secs * 1'000'000'000),
                                            filter.until.value_or(now_ns()));
  return page;
}

json LogStore::stats(const LogScope& scope, const LogFilter& filter, std::int64_t since, std::int64_t until,
                     std::int64_t buckets) {
  LogFilter f = filter;
  f.since = since;
  f.until = until;
  Where w = where_for(scope, f);
  std::vector<Value> args = w.args;
  const std::string sql =
      "SELECT created_at, level, source, stream, process, component, length(message) + ifnull(length(attributes), 0) "
      "FROM logs" + w.sql;

  // Equal buckets covering [since, until]; the last may be shorter.
  const unsigned __int128 span = static_cast<unsigned __int128>(static_cast<__int128>(until) - since) + 1;
  const unsigned __int128 width = (span + static_cast<unsigned __int128>(buckets) - 1) / static_cast<unsigned __int128>(buckets);
  std::vector<std::uint64_t> totals(static_cast<std::size_t>(buckets), 0);
  std::map<std::string, std::map<std::string, std::uint64_t>> facets;
  for (const char* name : {"level", "source", "stream", "process", "component"}) facets[name];
  static const char* kFacetNames[] = {"level", "source", "stream", "process", "component"};
  std::uint64_t total = 0;
  ScanMeta meta;
  std::set<std::int64_t> hours;
  {
    std::lock_guard lock(mu_);
    Statement s(db_, sql);
    if (s.ok()) {
      s.bind_all(args);
      while (s.step_row()) {
        const std::int64_t t = s.integer(0);
        const auto offset = static_cast<unsigned __int128>(static_cast<__int128>(t) - since);
        const auto index = static_cast<std::size_t>(std::min<unsigned __int128>(offset / width, buckets - 1));
        ++totals[index];
        ++total;
        for (int c = 0; c < 5; ++c)
          if (auto v = s.optional_text(c + 1)) ++facets[kFacetNames[c]][*v];
        hours.insert(hour_of(t));
        meta.bytes_scanned += static_cast<std::uint64_t>(s.integer(6));
      }
    }
  }
  meta.segments_fetched = hours.size();
  meta.segments_listed = hours_spanned(since, until);

  json out_buckets = json::array();
  for (std::size_t i = 0; i < totals.size(); ++i) {
    const __int128 start = static_cast<__int128>(since) + static_cast<__int128>(width * i);
    const __int128 end = std::min<__int128>(start + static_cast<__int128>(width) - 1, until);
    out_buckets.push_back({{"start", static_cast<std::int64_t>(start)},
                           {"end", static_cast<std::int64_t>(end)},
                           {"total", totals[i]}});
  }
  json out_facets = json::object();
  for (const auto& [name, values] : facets) {
    json counts = json::object();
    for (const auto& [value, n] : values) counts[value] = n;
    out_facets[name] = std::move(counts);
  }
  return {{"buckets", std::move(out_buckets)},
          {"since", since},
          {"until", until},
          {"total", total},
          {"facets", std::move(out_facets)},
          {"meta", meta.to_json()}};
}

quelt::Expected<SqlAnswer, StoreError> LogStore::sql(const LogScope& scope, const LogFilter& window,
                                                     const std::string& statement) {
  auto failed = [](ErrorKind kind, std::string detail, std::string code = "") {
    return quelt::fail(StoreError{kind, std::move(detail), std::move(code)});
  };
  // Outlives the database, whose table `logs` reads it.
  WindowCopy copy;
  // One thread uses the private database: it needs no locks of its own. It needs
  // no rollback journal either: it is thrown away whatever happens.
  db::OpenOptions private_db;
  private_db.shared = false;
  private_db.journal_mode = "OFF";
  auto opened = db::Database::open(":memory:", private_db);
  if (!opened) return failed(ErrorKind::Failed, "cannot open a query database");
  db::Database& db = *opened;
  // Its sorts (GROUP BY, ORDER BY, DISTINCT) stay in memory up to 64 MiB.
  db.exec("PRAGMA cache_size=-65536");
  if (!create_window_table(db.handle(), copy) || !register_attr_function(db.handle()))
    return failed(ErrorKind::Failed, db.error());
  // No text or blob a statement makes may outgrow this: the cost of one call
  // (instr, replace, printf) grows with its arguments' lengths, and the watchdog
  // below cannot stop a call in the middle. Stored lines are far shorter.
  sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, kSqlMaxLength);
  sqlite3_limit(db.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1000);
  sqlite3_limit(db.handle(), SQLITE_LIMIT_SQL_LENGTH, 100000);
  sqlite3_limit(db.handle(), SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

  // 1. Exactly one read-only statement, checked against the empty table; the
  //    authorizer also notes which columns it reads.
  Access access;
  auto prepare = [&](sqlite3_stmt** out) -> std::optional<StoreError> {
    sqlite3_set_authorizer(db.handle(), authorize, &access);
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(db.handle(), statement.data(), static_cast<int>(statement.size()), out, &tail);
    sqlite3_set_authorizer(db.handle(), nullptr, nullptr);
    auto invalid = [](std::string detail) { return StoreError{ErrorKind::Invalid, std::move(detail), ""}; };
    if (rc != SQLITE_OK) return invalid(db.error());
    if (!*out) return invalid("no statement: write one SELECT or WITH statement");
    const std::string_view rest(tail, static_cast<std::size_t>(statement.data() + statement.size() - tail));
    if (rest.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos)
      return invalid("only one statement is allowed");
    if (!sqlite3_stmt_readonly(*out)) return invalid("only read-only statements are allowed");
    return std::nullopt;
  };
  {
    sqlite3_stmt* probe = nullptr;
    auto refused = prepare(&probe);
    sqlite3_finalize(probe);
    if (refused) return quelt::fail(std::move(*refused));
  }

  // 2. The copy holds the time and the columns the statement reads. The
  //    columns a NATURAL or USING join compares are never shown to the
  //    authorizer, so such a statement gets them all.
  const bool every_column = mentions_word(statement, "natural") || mentions_word(statement, "using");
  std::array<bool, kWindowColumnCount> kept{};
  std::string select;
  int time_column = 0;  // where the time stands among the columns read
  for (std::size_t c = 0; c < kWindowColumnCount; ++c) {
    const std::string_view name = kWindowColumns[c].name;
    kept[c] = name == "ts" || every_column || access.columns.count(name) > 0;
    if (!kept[c]) continue;
    if (name == "ts") time_column = static_cast<int>(std::count(kept.begin(), kept.begin() + c, true));
    select += select.empty() ? "SELECT " : ", ";
    select += kWindowColumns[c].source;
  }
  copy.keep(kept);

  // 3. The window's rows, newest first, read from the store by one statement
  //    and kept in memory, with the scan's figures: rows, distinct hours, bytes
  //    (8 for the time, then each text's length and 8 for each number).
  Where w = where_for(scope, window);
  std::vector<Value> args = w.args;
  args.emplace_back(std::in_place_type<std::int64_t>, config_.sql_row_budget + 1);
  select += " FROM logs" + w.sql + " ORDER BY created_at DESC, seq DESC LIMIT ?";
  SqlAnswer answer;
  {
    std::set<std::int64_t> hours;
    std::lock_guard lock(read_mu_);
    if (!reader_.is_open()) return failed(ErrorKind::Failed, "cannot read the log store: it is not open");
    Statement rows(reader_, select);
    if (!rows.ok()) return failed(ErrorKind::Failed, "cannot read the log store: " + reader_.error());
    rows.bind_all(args);
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
      if (static_cast<std::int64_t>(copy.rows()) == config_.sql_row_budget) {
        answer.meta.partial = true;  // the oldest rows are past the budget
        rc = SQLITE_DONE;
        break;
      }
      // Newest first: a new hour is the smallest so far.
      const std::int64_t hour = hour_of(rows.integer(time_column));
      if (hours.empty() || hour != *hours.begin()) hours.insert(hour);
      answer.meta.bytes_scanned += copy.add_row(rows.handle());
    }
    if (rc != SQLITE_DONE) return failed(ErrorKind::Failed, "cannot read the log store: " + reader_.error());
    answer.meta.segments_fetched = hours.size();
  }
  answer.meta.segments_listed =
      hours_spanned(window.since.value_or(now_ns() - config_.retention_secs * 1'000'000'000),
                    window.until.value_or(now_ns()));

  // 4. The statement again, now over the rows, within the time budget.
  sqlite3_stmt* raw_stmt = nullptr;
  auto refused = prepare(&raw_stmt);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw_stmt, sqlite3_finalize);
  if (refused) return quelt::fail(std::move(*refused));
  Deadline deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.sql_time_budget_ms)};
  const Watchdog watchdog(db.handle(), deadline);
  const int columns = sqlite3_column_count(stmt.get());
  std::vector<std::string> names;
  for (int c = 0; c < columns; ++c) {
    const char* name = sqlite3_column_name(stmt.get(), c);
    names.push_back(quelt::to_valid_utf8(name ? name : ""));
    answer.columns.push_back(names.back());
  }
  int rc;
  std::int64_t answer_bytes = 0;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (static_cast<std::int64_t>(answer.rows.size()) >= config_.sql_result_rows) {
      answer.truncated = true;
      rc = SQLITE_DONE;
      break;
    }
    json row = json::object();
    for (int c = 0; c < columns; ++c) {
      const std::string& name = names[static_cast<std::size_t>(c)];
      json value = column_value(stmt.get(), c);
      answer_bytes += static_cast<std::int64_t>(name.size() + (value.is_string() ? value.get_ref<const std::string&>().size() : 8));
      row[name] = std::move(value);
    }
    if (answer_bytes > config_.sql_result_bytes) {
      answer.truncated = true;  // the rows so far are the answer, and it says it is only part
      answer.meta.partial = true;
      rc = SQLITE_DONE;
      break;
    }
    answer.rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    if (deadline.passed)
      return failed(ErrorKind::BudgetExhausted,
                    "the statement ran past its time budget of " + std::to_string(config_.sql_time_budget_ms) +
                        " ms — narrow the window or simplify the statement",
                    "query_budget_exhausted");
    return failed(ErrorKind::Invalid, db.error());
  }
  return answer;
}

}  // namespace devplane

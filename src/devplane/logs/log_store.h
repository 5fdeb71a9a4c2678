// devplane's log store: every log row the platform keeps, in its own SQLite
// database (logs.db in the state directory), apart from the control-plane state
// so that a busy site's request log never waits on a deploy.
//
// Writers: anything in devplane that produces a log line calls LogStore::append
// with one LogRecord (the reconciler's narration, the static sites' request
// logs, container process output). Readers: the /v1/logs endpoints, through
// query, stats and sql. Every statement binds its values; no SQL is ever built
// from a request.
//
// Rows older than the retention age are deleted at start and then every few
// minutes while rows are appended.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/error.h"
#include "expected.h"
#include "json_util.h"

namespace devplane {

using quelt::json;

// One log row as a producer hands it over. Instants are nanoseconds since the
// Unix epoch; 0 means "now" for created_at and ts_observed.
struct LogRecord {
  std::int64_t created_at = 0;               // the row's effective time
  std::optional<std::int64_t> ts_origin;     // when the producer said it happened
  std::int64_t ts_observed = 0;              // when devplane received it
  std::string level = "info";                // error | warn | info | debug | event
  std::int64_t severity = 0;                 // OTel SeverityNumber; 0: from the level
  std::optional<std::string> source;         // container | kernel | console | app; none for platform rows
  std::optional<std::string> stream;         // stdout | stderr
  std::optional<std::string> process;        // the app's process ("web")
  std::optional<std::int64_t> instance;      // the replica ordinal
  std::optional<std::string> resource_id;    // "pod-…", or the app id for platform rows
  std::optional<std::string> component;      // platform rows: "reconciler", …
  std::string node_id = "devplane";          // the node that shipped it
  std::string message;                       // the raw line
  json attributes;                           // an object of extracted fields, or null
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;

  // Who reads it: the platform plane (operator scope), or an app of a project.
  bool platform = false;
  std::string project;  // app rows
  std::string app;      // app rows: the app's name
};

// What a query may read.
struct LogScope {
  enum class Kind { App, Project, Resource, Platform };
  Kind kind = Kind::Platform;
  std::string project;
  std::string app;       // Kind::App
  std::string resource;  // Kind::Resource
  bool operator==(const LogScope&) const = default;
};

// A query's window and filters; absent members do not filter.
struct LogFilter {
  std::optional<std::int64_t> since, until, severity_min;
  std::optional<std::string> level, source, stream, process, instance, component, node, q;
  bool operator==(const LogFilter&) const = default;
};

// A place in the newest-first order: rows strictly older come next.
struct LogPosition {
  std::int64_t created_at = 0;
  std::int64_t seq = 0;
};

// What one scan read, as the hour partitions a larger store would keep.
struct ScanMeta {
  std::uint64_t segments_listed = 0;   // hours the window spans
  std::uint64_t segments_fetched = 0;  // hours that held rows read
  std::uint64_t bytes_scanned = 0;     // bytes of the rows read
  bool partial = false;                // a budget cut the scan short
  json to_json() const;
};

struct LogPage {
  std::vector<json> rows;             // API rows, newest first
  std::optional<LogPosition> next;    // where the next page starts, when there is one
  ScanMeta meta;
};

// The answer of a read-only statement over a window.
struct SqlAnswer {
  json columns = json::array();
  json rows = json::array();
  ScanMeta meta;
  bool truncated = false;  // more result rows, or bytes, than the answer may carry
};

struct LogStoreConfig {
  std::int64_t retention_secs = 7 * 86400;
  std::int64_t sql_row_budget = 1'000'000;  // rows copied into a statement's view at most
  std::int64_t sql_time_budget_ms = 5000;   // a statement's running time at most
  std::int64_t sql_result_rows = 10'000;    // result rows returned at most
  std::int64_t sql_result_bytes = 8 << 20;  // bytes of result values returned at most
};

// The longest text or blob a SQL statement may make.
inline constexpr int kSqlMaxLength = 256 * 1024;

class LogStore {
 public:
  LogStore() = default;
  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  quelt::Expected<bool, std::string> open(const std::string& path, LogStoreConfig config = {});
  const std::string& path() const { return path_; }
  const LogStoreConfig& config() const { return config_; }

  // Stores one row. Never fails the caller: a row that cannot be written is
  // dropped with a note on stderr (logging must not break what it logs).
  void append(LogRecord record);

  // Up to `limit` rows of the scope and filters, newest first by (createdAt, id),
  // starting after `after`.
  LogPage query(const LogScope& scope, const LogFilter& filter, std::optional<LogPosition> after, std::int64_t limit);

  // Histogram of [since, until] in `buckets` equal parts, the total and facet
  // counts (level, source, stream, process, component).
  json stats(const LogScope& scope, const LogFilter& filter, std::int64_t since, std::int64_t until,
             std::int64_t buckets);

  // Runs one read-only statement over a private copy of the window's rows
  // (newest first, at most sql_row_budget of them). Invalid: a statement that
  // does not compile or is not allowed; BudgetExhausted ("query_budget_exhausted"):
  // over the time budget; Failed: the store could not be read.
  quelt::Expected<SqlAnswer, StoreError> sql(const LogScope& scope, const LogFilter& window,
                                             const std::string& statement);

  // Deletes rows older than the retention age; returns how many went.
  std::int64_t prune(std::int64_t now_ns);

  std::int64_t count();

 private:
  std::int64_t prune_locked(std::int64_t now_ns);

  db::Database db_;
  db::Statement insert_;  // append's statement, prepared on first use
  std::mutex mu_;
  db::Database reader_;  // reads statements' windows, read-only
  std::mutex read_mu_;
  std::string path_;
  LogStoreConfig config_;
  std::int64_t last_prune_ns_ = 0;
  bool write_failed_noted_ = false;
};

std::int64_t now_ns();

// Severity numbers at which the level names' ranges start.
std::int64_t severity_for_level(const std::string& level);

}  // namespace devplane

// How the log store keeps its rows: stores written by an older devplane are
// rewritten once on open with every row and id kept, ids are never handed out
// twice, and rows appended one after another keep only their own values.
#include "logs/log_store.h"

#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "harness.h"

namespace devplane {
namespace {

// Timestamps are int64 nanoseconds; kBase is 1.8e9 s in ns (1.8e18), and the old rows below use
// kBase plus whole seconds, e.g. 1800000002000000000 is kBase + 2 s.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kBase = 1'800'000'000LL * kSecond;

// A retention of 100 years (3,153,600,000 s) keeps every row the tests append near kBase, so only
// an explicit prune with a far later time removes any.
LogStoreConfig forever() {
  LogStoreConfig config;
  config.retention_secs = 100LL * 365 * 86400;
  return config;
}

// Opens the file read-only, so checking the layout cannot change the store, and joins the first
// column of every result row with "|", writing NULL cells as "NULL"; an open or prepare that fails
// leaves s null and returns an empty string.
std::string sql_text(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      if (!out.empty()) out += "|";
      const unsigned char* t = sqlite3_column_text(s, 0);
      out += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

// "id message" of every row the scope reads, newest first.
std::string listed(LogStore& logs, LogScope scope) {
  std::string out;
  for (const json& row : logs.query(scope, {}, std::nullopt, 100).rows) {
    if (!out.empty()) out += ", ";
    out += row["id"].get<std::string>() + " " + row["message"].get<std::string>();
  }
  return out;
}

LogScope app(std::string project, std::string name) {
  LogScope s;
  s.kind = LogScope::Kind::App;
  s.project = std::move(project);
  s.app = std::move(name);
  return s;
}

LogScope platform() { return LogScope{}; }

// Sets only the fields every row needs; ts_origin, trace_id, instance and attributes stay unset,
// which the last test expects to read back as null.
LogRecord app_row(std::string name, std::int64_t at, std::string message) {
  LogRecord r;
  r.created_at = r.ts_observed = at;
  r.project = "demo";
  r.app = std::move(name);
  r.message = std::move(message);
  return r;
}

TEST(LogStoreLayout, AStoreOfTheRowidLayoutIsRewrittenOnceKeepingRowsAndIds) {
  const std::string path = quelt::test::temp_dir() + "/logs.db";
  sqlite3* db = nullptr;
  // The old layout is written with plain SQLite, so the first LogStore open sees a store it did
  // not create.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The layout devplane wrote before, with its rows out of time order, and the
  // newest id (5) already deleted: it must not be handed out again.
  const std::string old_layout = R"sql(
CREATE TABLE logs(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER NOT NULL, ts_origin INTEGER, ts_observed INTEGER NOT NULL,
  level TEXT NOT NULL, severity INTEGER NOT NULL, source TEXT, stream TEXT, process TEXT, instance INTEGER,
  resource_id TEXT, component TEXT, node_id TEXT NOT NULL, message TEXT NOT NULL, attributes TEXT, trace_id TEXT,
  span_id TEXT, platform INTEGER NOT NULL, project TEXT NOT NULL DEFAULT '', app TEXT NOT NULL DEFAULT '');
CREATE INDEX logs_by_app ON logs(platform, project, app, created_at, seq);
CREATE INDEX logs_by_time ON logs(created_at, seq);
INSERT INTO logs(created_at, ts_observed, level, severity, node_id, message, attributes, platform, project, app) VALUES
  (1800000002000000000, 1800000002000000000, 'info', 9, 'devplane', 'web b', '{"path":"/b"}', 0, 'demo', 'web'),
  (1800000001000000000, 1800000001000000000, 'warn', 13, 'devplane', 'web a', NULL, 0, 'demo', 'web'),
  (1800000001500000000, 1800000001500000000, 'info', 9, 'devplane', 'api a', NULL, 0, 'demo', 'api'),
  (1800000003000000000, 1800000003000000000, 'info', 9, 'devplane', 'platform a', NULL, 1, '', ''),
  (1800000004000000000, 1800000004000000000, 'info', 9, 'devplane', 'web gone', NULL, 0, 'demo', 'web');
DELETE FROM logs WHERE seq = 5;
)sql";
  ASSERT_EQ(sqlite3_exec(db, old_layout.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Closed before LogStore opens the same file.
  sqlite3_close(db);

  {
    LogStore logs;
    auto opened = logs.open(path, forever());
    ASSERT_TRUE(opened) << opened.error();
    // Four rows, not five: seq 5 was deleted, yet its id stays used.
    EXPECT_EQ(logs.count(), 4);
    // Listed by time, not id: seq 1 is at kBase + 2 s and seq 2 at kBase + 1 s, so log-1 comes
    // first.
    EXPECT_EQ(listed(logs, app("demo", "web")), "log-1 web b, log-2 web a");
    EXPECT_EQ(listed(logs, app("demo", "api")), "log-3 api a");
    EXPECT_EQ(listed(logs, platform()), "log-4 platform a");
    auto page = logs.query(app("demo", "web"), {}, std::nullopt, 1);
    ASSERT_EQ(page.rows.size(), 1u);
    // The attributes column held JSON text in the old layout and comes back as a JSON object.
    EXPECT_EQ(page.rows[0]["attributes"], json({{"path", "/b"}}));
    // With a limit of 1 and a second web row left, the page has a cursor; following it gives the
    // older row, log-2.
    ASSERT_TRUE(page.next);
    EXPECT_EQ(logs.query(app("demo", "web"), {}, page.next, 1).rows.at(0)["id"], "log-2");
    // Appended after the rewrite; the closing brace destroys the store before it is opened again.
    logs.append(app_row("web", kBase + 5 * kSecond, "web c"));
  }
  LogStore again;  // opens the rewritten store as it is
  ASSERT_TRUE(again.open(path, forever()));
  // The new row gets log-6, not log-5, because AUTOINCREMENT had already given out seq 5 before it
  // was deleted.
  EXPECT_EQ(listed(again, app("demo", "web")), "log-6 web c, log-1 web b, log-2 web a");
  EXPECT_EQ(again.count(), 5);
  // Only logs and logs_by_time match the pattern, so logs_by_app is not among them after the
  // rewrite.
  EXPECT_EQ(sql_text(path, "SELECT name FROM sqlite_master WHERE name LIKE 'logs%' ORDER BY name"),
            "logs|logs_by_time");
  EXPECT_NE(sql_text(path, "SELECT sql FROM sqlite_master WHERE name = 'logs'").find("WITHOUT ROWID"),
            std::string::npos);
}

TEST(LogStoreLayout, IdsAreNeverHandedOutTwiceEvenAfterEveryRowIsPruned) {
  const std::string path = quelt::test::temp_dir() + "/logs.db";
  {
    LogStore logs;
    ASSERT_TRUE(logs.open(path, forever()));
    for (int i = 1; i <= 3; ++i) logs.append(app_row("web", kBase + i * kSecond, "old " + std::to_string(i)));
    // Pruning at kBase + 100 years + 10 s puts every row older than the retention window (rows at
    // kBase + 1..3 s vs. a cut at kBase + 10 s), so all 3 go. The sum, about 4.95e18, still fits
    // int64.
    EXPECT_EQ(logs.prune(kBase + 100LL * 365 * 86400 * kSecond + 10 * kSecond), 3);
    EXPECT_EQ(logs.count(), 0);
  }
  LogStore logs;
  ASSERT_TRUE(logs.open(path, forever()));
  // The store is empty but the next id is 4, one past the pruned log-3.
  logs.append(app_row("web", kBase + 4 * kSecond, "new"));
  // Ids follow the order of appends, not created_at: this row is older than "new" yet gets log-5.
  logs.append(app_row("api", kBase + 1 * kSecond, "older, stored later"));
  EXPECT_EQ(listed(logs, app("demo", "web")), "log-4 new");
  EXPECT_EQ(listed(logs, app("demo", "api")), "log-5 older, stored later");
}

TEST(LogStoreLayout, EachAppendedRowKeepsOnlyItsOwnValues) {
  LogStore logs;
  ASSERT_TRUE(logs.open(quelt::test::temp_dir() + "/logs.db", forever()));
  LogRecord full = app_row("web", kBase + 1 * kSecond, "full");
  full.ts_origin = kBase;
  full.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  full.instance = 2;
  full.attributes = {{"path", "/"}};
  logs.append(full);
  // Appended straight after a row with every optional field set; it must not carry any of those
  // values over.
  logs.append(app_row("web", kBase + 2 * kSecond, "bare"));
  auto page = logs.query(app("demo", "web"), {}, std::nullopt, 10);
  ASSERT_EQ(page.rows.size(), 2u);
  const json& bare = page.rows[0];
  // Newest first, so the bare row at kBase + 2 s is rows[0].
  const json& first = page.rows[1];
  EXPECT_EQ(bare["message"], "bare");
  for (const char* key : {"tsOrigin", "traceId", "instance", "attributes"}) EXPECT_TRUE(bare[key].is_null()) << key;
  EXPECT_EQ(first["tsOrigin"], kBase);
  EXPECT_EQ(first["traceId"], "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(first["instance"], 2);
}

}  // namespace
}  // namespace devplane

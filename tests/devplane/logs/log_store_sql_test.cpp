// Read-only SQL over the log store, driven directly: what the private copy a
// statement runs on holds (scope, window, row budget, order), the scan's
// figures, and joins whose compared columns the authorizer never reports.
#include "logs/log_store.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "harness.h"

namespace devplane {
namespace {

constexpr std::int64_t kHour = 3600LL * 1'000'000'000;
// Two hours of the clock: rows at 10:00 + k s, and one at 11:30.
constexpr std::int64_t kBase = 1'800'000'000LL / 3600 * 3600 * 1'000'000'000 + 10 * kHour;

LogRecord row(std::string project, std::string app, std::string resource, std::int64_t at, std::string message,
              std::string level = "info") {
  LogRecord r;
  r.created_at = at;
  r.ts_observed = at;
  r.project = std::move(project);
  r.app = std::move(app);
  r.resource_id = std::move(resource);
  r.message = std::move(message);
  r.level = std::move(level);
  return r;
}

struct Store {
  LogStore logs;
  explicit Store(std::int64_t row_budget = 1000, std::int64_t result_bytes = 8 << 20) {
    LogStoreConfig config;
    config.retention_secs = 100LL * 365 * 86400;
    config.sql_row_budget = row_budget;
    config.sql_result_bytes = result_bytes;
    auto opened = logs.open(quelt::test::temp_dir() + "/logs.db", config);
    EXPECT_TRUE(opened) << opened.error();
    const std::int64_t s = 1'000'000'000;
    // demo/web: before the window, four inside it (one on the next hour), after it.
    logs.append(row("demo", "web", "pod-web-0", kBase - 60 * s, "web early"));
    logs.append(row("demo", "web", "pod-web-0", kBase + 1 * s, "web 1"));
    logs.append(row("demo", "web", "pod-web-1", kBase + 2 * s, "web 2", "warn"));
    logs.append(row("demo", "web", "pod-web-0", kBase + 3 * s, "web 3"));
    logs.append(row("demo", "web", "pod-web-1", kBase + kHour + 1800 * s, "web 4", "warn"));
    logs.append(row("demo", "web", "pod-web-0", kBase + 3 * kHour, "web late"));
    // Neighbours in the same window: another app of the project, another project, the platform.
    logs.append(row("demo", "api", "pod-api-0", kBase + 5 * s, "api 1"));
    logs.append(row("other", "web", "pod-web-0", kBase + 6 * s, "other 1"));
    LogRecord platform = row("", "", "app-1", kBase + 7 * s, "platform 1");
    platform.platform = true;
    logs.append(platform);
  }
};

LogFilter window() {
  LogFilter f;
  f.since = kBase;
  f.until = kBase + 2 * kHour;
  return f;
}

LogScope scope(LogScope::Kind kind, std::string project = "demo", std::string app = "", std::string resource = "") {
  LogScope s;
  s.kind = kind;
  s.project = std::move(project);
  s.app = std::move(app);
  s.resource = std::move(resource);
  return s;
}

// The statement's single text cell.
std::string text_of(const quelt::Expected<SqlAnswer, StoreError>& a) {
  if (!a) return "error: " + a.error().detail;
  if (a->rows.size() != 1 || a->columns.empty()) return "rows: " + a->rows.dump();
  const json& v = a->rows[0][a->columns[0].get<std::string>()];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

TEST(LogStoreSql, TheStatementSeesExactlyTheScopeAndWindow) {
  Store store;
  struct Case {
    LogScope scope;
    std::string messages;  // newest first: the order of the private table
  };
  const std::vector<Case> cases = {
      {scope(LogScope::Kind::App, "demo", "web"), "web 4|web 3|web 2|web 1"},
      {scope(LogScope::Kind::Project, "demo"), "web 4|api 1|web 3|web 2|web 1"},
      {scope(LogScope::Kind::Resource, "demo", "", "pod-web-1"), "web 4|web 2"},
      {scope(LogScope::Kind::App, "other", "web"), "other 1"},
      {scope(LogScope::Kind::Platform, ""), "platform 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages);
    // No ORDER BY: the rows come in the table's own order.
    EXPECT_EQ(text_of(store.logs.sql(c.scope, window(), "SELECT group_concat(message, '|') FROM logs")), c.messages);
    // A statement that names no column still counts every row of the window.
    EXPECT_EQ(text_of(store.logs.sql(c.scope, window(), "SELECT count(*) FROM logs")),
              std::to_string(std::count(c.messages.begin(), c.messages.end(), '|') + 1));
  }
}

TEST(LogStoreSql, TheRowBudgetKeepsTheNewestRowsAndTheFiguresCountThem) {
  Store store(3);
  for (const LogScope& s : {scope(LogScope::Kind::App, "demo", "web"), scope(LogScope::Kind::Project, "demo")}) {
    SCOPED_TRACE(s.kind == LogScope::Kind::App ? "app" : "project");
    auto answer = store.logs.sql(s, window(), "SELECT group_concat(message, '|') FROM logs");
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(text_of(answer), s.kind == LogScope::Kind::App ? "web 4|web 3|web 2" : "web 4|api 1|web 3");
    EXPECT_TRUE(answer->meta.partial);
    // Two hours hold the kept rows; each counts its time (8 bytes) and its message.
    EXPECT_EQ(answer->meta.segments_fetched, 2u);
    EXPECT_EQ(answer->meta.bytes_scanned, 3u * 8 + 5 + 5 + 5);
  }
  Store roomy;
  auto whole = roomy.logs.sql(scope(LogScope::Kind::App, "demo", "web"), window(), "SELECT count(*) FROM logs");
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->meta.partial);
  EXPECT_EQ(whole->meta.bytes_scanned, 4u * 8);
}

TEST(LogStoreSql, EveryColumnHoldsItsValueWhateverTheStatementNames) {
  Store store;
  const LogScope web = scope(LogScope::Kind::App, "demo", "web");
  struct Case {
    std::string statement;
    std::string expect;
  };
  const std::vector<Case> cases = {
      // Join columns of USING and NATURAL joins are compared, not reported as read.
      {"SELECT count(*) FROM logs JOIN (SELECT 'warn' AS level) USING (level)", "2"},
      {"SELECT count(*) FROM logs NATURAL JOIN (SELECT 'pod-web-1' AS resource)", "2"},
      {"SELECT count(*) FROM logs a JOIN logs b USING (resource) WHERE a.level = 'warn'", "4"},
      {"SELECT group_concat(id || ':' || level, ',') FROM (SELECT * FROM logs WHERE resource = 'pod-web-1')",
       "log-5:warn,log-3:warn"},
      {"SELECT max(ts) - min(ts) FROM logs", std::to_string(kHour + 1799LL * 1'000'000'000)},
      // Joins look rows up by value; a value of another type, or another
      // collation, compares by SQLite's own rules.
      {"SELECT count(*) FROM logs a JOIN logs b ON a.resource = b.resource", "8"},
      {"SELECT count(*) FROM (SELECT 13 AS v UNION ALL SELECT '13') x CROSS JOIN logs a ON a.severity = x.v", "4"},
      {"SELECT count(*) FROM (SELECT 'warn' AS v UNION ALL SELECT 'WARN') x CROSS JOIN logs a ON a.level = x.v", "2"},
      {"SELECT count(*) FROM (SELECT 'warn' AS v UNION ALL SELECT 'WARN') x CROSS JOIN logs a "
       "ON a.level = x.v COLLATE NOCASE",
       "4"},
      {"SELECT group_concat(rowid || ':' || id, ',') FROM logs WHERE level = 'warn'", "1:log-5,3:log-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(text_of(store.logs.sql(web, window(), c.statement)), c.expect);
  }
  auto all = store.logs.sql(web, window(), "SELECT * FROM logs LIMIT 1");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->columns, json::parse(R"(["id","ts","ts_origin","ts_observed","level","severity","source","stream",
      "process","instance","resource","component","node","message","attributes","trace_id","span_id"])"));
  EXPECT_EQ(all->rows[0]["message"], "web 4");
}

// GROUP BY over plain columns reads rows already grouped; the answer, row
// order included, is the one a sort gives (the reference groups by
// expressions, which are sorted).
TEST(LogStoreSql, GroupByPlainColumnsAnswersAsASortDoes) {
  Store store;
  LogRecord shouting = row("demo", "web", "pod-web-0", kBase + 4 * 1'000'000'000LL, "web shout", "WARN");
  shouting.instance = 1;
  store.logs.append(shouting);
  // Rows of a resource whose levels alternate in time.
  store.logs.append(row("demo", "web", "pod-web-0", kBase + 2'500'000'000LL, "web 2b", "warn"));
  const LogScope demo = scope(LogScope::Kind::Project, "demo");
  struct Case {
    std::string grouped, sorted;
  };
  const std::vector<Case> cases = {
      {"SELECT level, count(*) n, min(id), max(ts) FROM logs GROUP BY level",
       "SELECT level, count(*) n, min(id), max(ts) FROM logs GROUP BY +level"},
      {"SELECT level, resource, count(*) FROM logs GROUP BY level, resource",
       "SELECT level, resource, count(*) FROM logs GROUP BY +level, +resource"},
      {"SELECT resource, level, count(*) FROM logs GROUP BY resource, level ORDER BY count(*) DESC",
       "SELECT resource, level, count(*) FROM logs GROUP BY +resource, +level ORDER BY count(*) DESC"},
      {"SELECT level, resource, count(*) FROM logs GROUP BY level, resource ORDER BY level DESC, resource",
       "SELECT level, resource, count(*) FROM logs GROUP BY +level, +resource ORDER BY level DESC, resource"},
      {"SELECT level, resource, count(*) FROM logs GROUP BY resource, level ORDER BY level, resource DESC",
       "SELECT level, resource, count(*) FROM logs GROUP BY +resource, +level ORDER BY level, resource DESC"},
      {"SELECT level, max(id) FROM logs GROUP BY level ORDER BY level DESC",
       "SELECT level, max(id) FROM logs GROUP BY +level ORDER BY level DESC"},
      // NULLs are one group, first; integers before texts.
      {"SELECT instance, component, count(*) FROM logs GROUP BY instance, component",
       "SELECT instance, component, count(*) FROM logs GROUP BY +instance, +component"},
      {"SELECT lower(level), count(*) FROM logs GROUP BY level COLLATE NOCASE",
       "SELECT lower(level), count(*) FROM logs GROUP BY lower(level)"},
      {"SELECT level, count(*) FROM logs WHERE resource <> 'pod-api-0' GROUP BY level HAVING count(*) > 1",
       "SELECT level, count(*) FROM logs WHERE resource <> 'pod-api-0' GROUP BY +level HAVING count(*) > 1"},
      {"SELECT a.level, count(*) FROM logs a JOIN logs b ON a.resource = b.resource GROUP BY a.level",
       "SELECT a.level, count(*) FROM logs a JOIN logs b ON a.resource = b.resource GROUP BY +a.level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grouped);
    auto grouped = store.logs.sql(demo, window(), c.grouped);
    auto sorted = store.logs.sql(demo, window(), c.sorted);
    ASSERT_TRUE(grouped) << grouped.error().detail;
    ASSERT_TRUE(sorted) << sorted.error().detail;
    ASSERT_GT(sorted->rows.size(), 1u);
    EXPECT_EQ(grouped->rows.size(), sorted->rows.size());
    // Cell by cell in column order: the column names differ.
    for (std::size_t i = 0; i < std::min(grouped->rows.size(), sorted->rows.size()); ++i) {
      json a = json::array(), b = json::array();
      for (const json& name : grouped->columns) a.push_back(grouped->rows[i][name.get<std::string>()]);
      for (const json& name : sorted->columns) b.push_back(sorted->rows[i][name.get<std::string>()]);
      EXPECT_EQ(a, b) << "row " << i;
    }
  }
}

// What one statement may cost is bounded: no text it makes outgrows the length
// cap (one call over huge strings, whose time the deadline cannot cut, gets no
// such strings), and an answer stops at its byte cap, saying it is partial.
TEST(LogStoreSql, OneStatementsCostIsBounded) {
  Store store;
  const LogScope web = scope(LogScope::Kind::App, "demo", "web");
  const std::string over = std::to_string(kSqlMaxLength + 1), under = std::to_string(kSqlMaxLength - 1);
  // printf gives nothing rather than a text over the cap; so the costly search has nothing to search.
  EXPECT_EQ(text_of(store.logs.sql(web, window(), "SELECT length(printf('%.*c', " + over + ", 'x'))")), "null");
  EXPECT_EQ(text_of(store.logs.sql(web, window(), "SELECT instr(printf('%.*c', 1000000, 'x'), "
                                                  "printf('%.*c', 500000, 'x') || 'y')")),
            "null");
  EXPECT_EQ(text_of(store.logs.sql(web, window(), "SELECT length(printf('%.*c', " + under + ", 'x'))")), under);
  // Other ways past the cap are refused.
  const std::vector<std::string> past_the_cap = {
      "SELECT length(printf('%.*c', " + under + ", 'x') || 'yy')",
      "SELECT length(replace(printf('%.*c', 1000, 'x'), 'x', printf('%.*c', 1000, 'y')))"};
  for (const std::string& statement : past_the_cap) {
    auto refused = store.logs.sql(web, window(), statement);
    ASSERT_FALSE(refused) << statement;
    EXPECT_EQ(refused.error().kind, ErrorKind::Invalid) << statement;
    EXPECT_NE(refused.error().detail.find("too big"), std::string::npos) << refused.error().detail;
  }

  // Each row carries its message (5 bytes) under a one-letter name: with room for
  // about two rows, the answer holds two and says it is partial.
  Store tight(1000, 2 * (1 + 5) + 3);
  auto cut = tight.logs.sql(web, window(), "SELECT message m FROM logs");
  ASSERT_TRUE(cut) << cut.error().detail;
  EXPECT_EQ(cut->rows, (json{{{"m", "web 4"}}, {{"m", "web 3"}}}));
  EXPECT_TRUE(cut->truncated);
  EXPECT_TRUE(cut->meta.partial);
  auto whole = store.logs.sql(web, window(), "SELECT message m FROM logs");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->rows.size(), 4u);
  EXPECT_FALSE(whole->truncated);
  EXPECT_FALSE(whole->meta.partial);
}

}  // namespace
}  // namespace devplane

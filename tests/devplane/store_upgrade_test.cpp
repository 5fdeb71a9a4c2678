// A database written by an older devplane opens, and what it no longer uses goes.
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "harness.h"
#include "db/store.h"

namespace {

// Counts sqlite_master rows with this name, which covers both tables and indexes. Returns -1 when
// the query yields no row.
int tables_named(sqlite3* db, const std::string& name) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = ?1", -1, &s, nullptr);
  sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  int n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
  sqlite3_finalize(s);
  return n;
}

TEST(StoreUpgrade, TheOldOutputTableIsDroppedOnOpen) {
  const std::string path = quelt::test::temp_dir() + "/devplane.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Builds the old app_output table, its index and one row by hand, before Store ever opens the
  // file.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE app_output(id INTEGER PRIMARY KEY AUTOINCREMENT, app_id TEXT NOT NULL, "
                         "instance TEXT NOT NULL, stream TEXT NOT NULL, level TEXT NOT NULL, message TEXT NOT NULL, "
                         "at_ns INTEGER NOT NULL);"
                         "CREATE INDEX app_output_by_app ON app_output(app_id, at_ns);"
                         "INSERT INTO app_output(app_id, instance, stream, level, message, at_ns) "
                         "VALUES('app-0123abcd', 'web-v1-1', 'stdout', 'info', 'hello', 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  // The second open shows that the upgrade also succeeds on a database that already lacks
  // app_output.
  for (int open = 0; open < 2; ++open) {  // and again, once it is gone
    devplane::Store store;
    auto opened = store.open(path);
    ASSERT_TRUE(opened) << opened.error();
    // The old output row is not read as an app: all_apps stays empty.
    EXPECT_EQ(store.all_apps().size(), 0u);
  }
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Both the table and its index are gone, while the apps table that Store::open creates is there.
  EXPECT_EQ(tables_named(db, "app_output"), 0);
  EXPECT_EQ(tables_named(db, "app_output_by_app"), 0);
  EXPECT_EQ(tables_named(db, "apps"), 1);
  sqlite3_close(db);
}

}  // namespace

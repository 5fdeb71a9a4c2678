// The app store driven directly: a database written by an older devplane opens
// and what it no longer uses goes; deployments supersede one another and observed
// state of an older one is ignored; a rollback is a new deployment from an old
// snapshot at today's scale, and its refusals say what is wrong in the store's
// own terms.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "harness.h"
#include "db/store.h"

namespace {

using devplane::AppRow;
using devplane::ErrorKind;
using devplane::Store;
using quelt::json;

// Counts sqlite_master entries with this exact name, so it finds indexes as well as tables. It
// gives -1 when the query returns no row, which no expected count below can match.
int tables_named(sqlite3* db, const std::string& name) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = ?1", -1, &s, nullptr);
  sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  int n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
  sqlite3_finalize(s);
  return n;
}

// Builds the output table, its index and one row with raw SQL, without going through Store. Store
// then meets this schema the first time it opens the file.
TEST(StoreUpgrade, TheOldOutputTableIsDroppedOnOpen) {
  const std::string path = quelt::test::temp_dir() + "/devplane.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The inserted row means the table is not empty when Store meets it. The drop must happen with
  // data present.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE app_output(id INTEGER PRIMARY KEY AUTOINCREMENT, app_id TEXT NOT NULL, "
                         "instance TEXT NOT NULL, stream TEXT NOT NULL, level TEXT NOT NULL, message TEXT NOT NULL, "
                         "at_ns INTEGER NOT NULL);"
                         "CREATE INDEX app_output_by_app ON app_output(app_id, at_ns);"
                         "INSERT INTO app_output(app_id, instance, stream, level, message, at_ns) "
                         "VALUES('app-0123abcd', 'web-v1-1', 'stdout', 'info', 'hello', 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed so that only Store's own connection has the file open while it upgrades the schema.
  sqlite3_close(db);

  for (int open = 0; open < 2; ++open) {  // and again, once it is gone
    devplane::Store store;
    auto opened = store.open(path);
    ASSERT_TRUE(opened) << opened.error();
    // The leftover output row must never show up as an app, on the first open or on the second.
    EXPECT_EQ(store.all_apps().size(), 0u);
  }
  // Each Store went out of scope inside the loop, so this raw connection sees the schema as the
  // last open left it.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(tables_named(db, "app_output"), 0);
  EXPECT_EQ(tables_named(db, "app_output_by_app"), 0);
  // Exactly one "apps" entry shows that Store created its own schema while dropping the old table
  // and index.
  EXPECT_EQ(tables_named(db, "apps"), 1);
  sqlite3_close(db);
}

// "v2 Running", newest first.
std::vector<std::string> outcomes(Store& store, const std::string& id) {
  // Builds "v<version> <outcome>" from each deployment JSON. A missing version becomes 0 and a
  // missing outcome becomes empty, so a malformed row shows up as "v0 ".
  std::vector<std::string> out;
  for (const json& d : store.deployments(id))
    out.push_back("v" + std::to_string(d.value("version", 0)) + " " + d.value("outcome", ""));
  return out;
}

// Deploys `image` as demo/web and records it running, as the reconciler would.
AppRow deploy_running(Store& store, const std::string& image) {
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros return void and cannot be used in
  // a function that returns an AppRow.
  auto row = store.deploy("demo", {{"name", "web"}, {"image", image}, {"replicas", 1}}, "tester");
  EXPECT_TRUE(row) << row.error();
  // The second argument is the version being reported on. Passing the row's own version makes this
  // the current deployment's report.
  EXPECT_TRUE(store.set_status(row->id, row->version, {"Running", "", 1, "", 0, "Running", "ready", "Running"}));
  return *row;
}

TEST(Store, AnOlderDeploymentsStateIsIgnoredOnceANewerOneExists) {
  Store store;
  ASSERT_TRUE(store.open(quelt::test::temp_dir() + "/devplane.db"));
  auto v1 = store.deploy("demo", {{"name", "web"}, {"image", "one"}}, "tester");
  ASSERT_TRUE(v1) << v1.error();
  auto v2 = store.deploy("demo", {{"name", "web"}, {"image", "two"}}, "tester");
  ASSERT_TRUE(v2) << v2.error();
  // Deploying the same name again in the same project gives the same app id and version 2, and
  // marks version 1 Superseded.
  EXPECT_EQ(v2->id, v1->id);
  EXPECT_EQ(outcomes(store, v1->id), (std::vector<std::string>{"v2 Pending", "v1 Superseded"}));

  // A report for version 1 is refused once version 2 exists, and the app's phase stays at version
  // 2's Pending.
  EXPECT_FALSE(store.set_status(v1->id, 1, {"Running", "", 1, "", 0, "", "", "Running"}));
  EXPECT_EQ(store.app_by_id(v1->id)->phase, "Pending");
  // The same report for the current version 2 is accepted and becomes that deployment's outcome.
  EXPECT_TRUE(store.set_status(v1->id, 2, {"Running", "", 1, "", 0, "", "", "Running"}));
  EXPECT_EQ(outcomes(store, v1->id), (std::vector<std::string>{"v2 Running", "v1 Superseded"}));

  // Once its teardown is asked for, nothing a deployment reports changes the app.
  ASSERT_TRUE(store.mark_deleting("demo", v1->id));
  // Even the current version's report is refused after mark_deleting, so a crash cannot move the
  // app out of Deleting.
  EXPECT_FALSE(store.set_status(v1->id, 2, {"Failed", "crashed", 0, "", 0, "", "", "Failed"}));
  EXPECT_EQ(store.app_by_id(v1->id)->phase, "Deleting");
}

TEST(Store, RollbackRestoresWhatRanAtTodaysScale) {
  Store store;
  ASSERT_TRUE(store.open(quelt::test::temp_dir() + "/devplane.db"));
  const AppRow one = deploy_running(store, "one");
  deploy_running(store, "two");
  // Scaling changes the spec without adding a deployment: the history below still has only v1 and
  // v2 before the rollback.
  ASSERT_TRUE(store.patch_spec("demo", one.id, {{"replicas", 3}}, "scaled to 3 replicas"));

  // With no version given, the target is chosen by the store. Here that is v1, the version that
  // ran before the current v2, as rollbackOf confirms below.
  auto back = store.rollback("demo", one.id, std::nullopt, "tester");
  ASSERT_TRUE(back) << back.error().detail;
  // The rollback is numbered after the latest version, 2 + 1 = 3. It does not reuse 1.
  EXPECT_EQ(back->version, 3);
  EXPECT_EQ(back->spec.value("image", ""), "one");
  // The image comes from v1's snapshot, but the replica count is today's 3, not v1's 1.
  EXPECT_EQ(back->spec.value("replicas", 0), 3);
  // The deployment being replaced is marked RolledBack rather than Superseded, while v1 keeps its
  // earlier outcome.
  EXPECT_EQ(outcomes(store, one.id), (std::vector<std::string>{"v3 Pending", "v2 RolledBack", "v1 Superseded"}));
  EXPECT_EQ(store.deployments(one.id).front().value("rollbackOf", 0), 1);
}

TEST(Store, RollbackRefusalsSayWhatIsWrong) {
  Store store;
  ASSERT_TRUE(store.open(quelt::test::temp_dir() + "/devplane.db"));
  // web has a Running v1; solo is deployed but never reported running; gone is marked for
  // deletion. Each one sets up one refusal below.
  const AppRow web = deploy_running(store, "one");
  auto solo = store.deploy("demo", {{"name", "solo"}, {"image", "one"}}, "tester");
  ASSERT_TRUE(solo) << solo.error();
  auto gone = store.deploy("demo", {{"name", "gone"}, {"image", "one"}}, "tester");
  ASSERT_TRUE(gone && store.mark_deleting("demo", gone->id));

  struct Case {
    std::string app;
    std::optional<std::int64_t> to;
    ErrorKind kind;
    std::string detail;
  };
  // An unknown app id gives NotFound. A version the app never had gives NotFound. solo's only
  // version never ran, so there is no target. gone is refused even with an explicit version.
  const std::vector<Case> cases = {
      {"app-0000", std::nullopt, ErrorKind::NotFound, "app 'app-0000' not found in project demo"},
      {web.id, 9, ErrorKind::NotFound, "app web has no version 9"},
      {solo->id, std::nullopt, ErrorKind::Conflict,
       "app solo has no earlier version that ran — there is nothing to roll back to"},
      {gone->id, 1, ErrorKind::Conflict, "app gone is being destroyed"},
  };
  for (const Case& c : cases) {
    auto refused = store.rollback("demo", c.app, c.to, "tester");
    // The expected detail is streamed as the failure message, so a failing case names itself.
    ASSERT_FALSE(refused) << c.detail;
    EXPECT_EQ(refused.error().kind, c.kind) << c.detail;
    EXPECT_EQ(refused.error().detail, c.detail);
  }
  // None of the refusals wrote anything: web still has its single running deployment.
  EXPECT_EQ(outcomes(store, web.id), std::vector<std::string>{"v1 Running"}) << "nothing changed";
}

}  // namespace

// The one SQLite wrapper: database files private whatever the umask (new ones,
// ones an older devplane left readable, and the WAL and shared-memory files
// beside them, for each of devplane's stores), migrations that run only when due
// and change nothing when one fails, and statements that bind NULL for absent values.
#include "db/database.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/store.h"
#include "harness.h"
#include "logs/log_store.h"
#include "resources/resource_store.h"
#include "resources/secret_box.h"

namespace devplane {
namespace {

using quelt::test::temp_dir;

// The permission bits of `path`, or -1 when it does not exist.
int mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Runs the body under umask 000, as a careless shell would start devplane.
class OpenUmask : public testing::Test {
 protected:
  void SetUp() override { saved_ = ::umask(0); }
  void TearDown() override { ::umask(saved_); }

 private:
  mode_t saved_ = 0;
};

// Each store, opened on a file of its own and written to, so that its WAL and
// shared-memory files exist while it is open.
struct StoreCase {
  const char* name;
  std::function<void(const std::string& path, const std::function<void()>& while_open)> open_and_write;
};

std::vector<StoreCase> store_cases() {
  return {
      {"devplane.db",
       [](const std::string& path, const std::function<void()>& while_open) {
         Store store;
         ASSERT_TRUE(store.open(path));
         store.add_refresh_token("hash");
         while_open();
       }},
      {"logs.db",
       [](const std::string& path, const std::function<void()>& while_open) {
         LogStore logs;
         ASSERT_TRUE(logs.open(path));
         LogRecord row;
         row.platform = true;
         row.message = "written";
         logs.append(row);
         while_open();
       }},
      {"resources.db",
       [](const std::string& path, const std::function<void()>& while_open) {
         auto box = SecretBox::open(path + ".key");
         ASSERT_TRUE(box) << box.error();
         ResourceStore resources;
         ASSERT_TRUE(resources.open(path, *box));
         static int written = 0;  // a new secret each time the store is opened
         ASSERT_TRUE(resources.create_secret("demo", "written-" + std::to_string(++written), {{"k", "v"}}));
         while_open();
       }},
  };
}

TEST_F(OpenUmask, EveryStoreKeepsItsFilesPrivate) {
  for (const StoreCase& c : store_cases()) {
    const std::string path = temp_dir() + "/" + c.name;
    c.open_and_write(path, [&] {
      for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(mode_of(path + suffix), 0600) << c.name << suffix;
    });
  }
}

TEST_F(OpenUmask, FilesAnOlderDevplaneLeftReadableAreTightened) {
  for (const StoreCase& c : store_cases()) {
    const std::string path = temp_dir() + "/" + c.name;
    c.open_and_write(path, [] {});
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::string file = path + suffix;
      if (mode_of(file) < 0) quelt::test::write_file(file, "");  // empty: nothing to replay
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
    }
    c.open_and_write(path, [&] {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        EXPECT_EQ(mode_of(path + suffix), 0600) << c.name << suffix;
    });
  }
}

TEST(Database, MigrationsRunWhenDueAndAFailedOneChangesNothing) {
  const std::string path = temp_dir() + "/migrate.db";
  auto opened = db::Database::open(path, {});
  ASSERT_TRUE(opened) << opened.error();
  db::Database& d = *opened;
  ASSERT_TRUE(d.exec("CREATE TABLE old(id INTEGER)"));
  const char* schema = "CREATE TABLE IF NOT EXISTS items(id INTEGER, note TEXT NOT NULL DEFAULT '');";
  auto lacks_note = [](db::Database& x) { return !x.has_column("items", "note"); };
  const std::vector<db::Migration> steps = {
      {db::Migration::When::BeforeSchema, [](db::Database& x) { return x.has_table("old"); },
       "ALTER TABLE old RENAME TO items"},
      {db::Migration::When::AfterSchema, lacks_note, "ALTER TABLE items ADD COLUMN note TEXT NOT NULL DEFAULT ''"},
  };
  for (int round = 0; round < 2; ++round) {  // the second time, nothing is due
    auto migrated = db::migrate(d, schema, steps);
    ASSERT_TRUE(migrated) << "round " << round << ": " << migrated.error();
    EXPECT_FALSE(d.has_table("old"));
    EXPECT_TRUE(d.has_column("items", "note"));
  }

  const std::vector<db::Migration> broken = {
      {db::Migration::When::BeforeSchema, nullptr, "CREATE TABLE made_before(id INTEGER)"},
      {db::Migration::When::AfterSchema, nullptr, "ALTER TABLE nowhere ADD COLUMN x INTEGER"},
  };
  auto failed = db::migrate(d, "CREATE TABLE made_by_schema(id INTEGER);", broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no such table: nowhere");
  EXPECT_FALSE(d.has_table("made_before"));
  EXPECT_FALSE(d.has_table("made_by_schema"));
}

TEST(Database, AStatementRunAgainBindsNullWhereAValueIsAbsent) {
  auto opened = db::Database::open(":memory:", {});
  ASSERT_TRUE(opened) << opened.error();
  db::Database& d = *opened;
  ASSERT_TRUE(d.exec("CREATE TABLE t(n INTEGER, s TEXT)"));
  db::Statement insert(d, "INSERT INTO t(n, s) VALUES(?1, ?2)", true);
  ASSERT_TRUE(insert.ok());
  struct Row {
    std::optional<std::int64_t> n;
    std::optional<std::string> s;
  };
  const std::vector<Row> rows = {{7, "seven"}, {std::nullopt, std::nullopt}, {0, std::string()}};
  for (const Row& r : rows) {
    insert.reset();
    ASSERT_TRUE(insert.bind(1, r.n).bind(2, r.s).run()) << d.error();
  }
  db::Statement read(d, "SELECT n, s FROM t ORDER BY rowid");
  for (const Row& r : rows) {
    ASSERT_TRUE(read.step_row());
    EXPECT_EQ(read.is_null(0) ? std::nullopt : std::optional(read.integer(0)), r.n);
    EXPECT_EQ(read.optional_text(1), r.s);
  }
  EXPECT_FALSE(read.step_row());

  {
    db::Transaction tx(d);
    ASSERT_TRUE(d.exec("DELETE FROM t"));
    EXPECT_EQ(d.changes(), 3);
  }  // not committed
  db::Statement count(d, "SELECT count(*) FROM t");
  ASSERT_TRUE(count.step_row());
  EXPECT_EQ(count.integer(0), 3);
}

}  // namespace
}  // namespace devplane

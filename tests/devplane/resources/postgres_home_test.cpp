// Where PostgreSQL's clusters live, and how devplane tells that its user cannot
// reach them: the directories in the way by their mode bits, and a remedy that,
// run, removes the problem.
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/state_files.h"
#include "harness.h"
#include "resources/postgres_home.h"

namespace devplane {
namespace {

using ::testing::HasSubstr;
using quelt::test::temp_dir;

constexpr uid_t kStranger = 4242;
constexpr gid_t kStrangersGroup = 4243;

std::string make_dir(const std::string& path, mode_t mode) {
  EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PostgresHome, TheDirectoriesInTheWayByOwnerGroupAndOthers) {
  const std::string top = make_dir(temp_dir() + "/way", 0755);
  const std::string owner_only = make_dir(top + "/owner-only", 0700);
  const std::string group = make_dir(owner_only + "/group", 0710);
  const std::string others = make_dir(group + "/others", 0701);
  quelt::test::write_file(top + "/file", "x");
  struct Case {
    const char* who;
    uid_t uid;
    gid_t gid;
    std::vector<std::string> blocked;  // after those above `top`
  };
  const Case cases[] = {
      {"the owner", ::geteuid(), ::getegid(), {}},
      {"a member of the group", kStranger, ::getegid(), {owner_only, others}},
      {"anyone else", kStranger, kStrangersGroup, {owner_only, group}},
      {"root", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const std::vector<std::string> above = unsearchable_dirs(top, c.uid, c.gid);
    // Directories that do not exist yet end the walk: devplane makes them.
    EXPECT_EQ(unsearchable_dirs(others + "/not/yet", c.uid, c.gid), plus(above, c.blocked));
    EXPECT_EQ(unsearchable_dirs(top + "/file/below", c.uid, c.gid), above);
  }
}

TEST(PostgresHome, EveryProblemNamesTheCommandThatFixesIt) {
  const std::string bin = make_dir(temp_dir() + "/bin", 0755);
  for (const char* program : {"/initdb", "/postgres"}) {
    quelt::test::write_file(bin + program, "#!/bin/sh\n");
    ::chmod((bin + program).c_str(), 0755);
  }
  const PostgresHome in_state{temp_dir() + "/state/services", false, true, ""};
  const std::optional<RunAs> self;  // devplane is not root: PostgreSQL runs as devplane's user

  const std::string no_bin = temp_dir() + "/no-bin";
  EXPECT_EQ(postgres_problem(in_state, self, no_bin),
            "PostgreSQL 15 is not installed (no " + no_bin + "/initdb) — run `apt-get install postgresql`");
  EXPECT_EQ(postgres_problem(in_state, quelt::fail(std::string("no postgres user")), bin),
            "there is no `postgres` user to run PostgreSQL as — run `adduser --system --group postgres`");
  EXPECT_EQ(postgres_problem(in_state, self, bin), std::nullopt);

  // Root, with the home's way closed to the server's user: the command printed
  // opens exactly that way, and then nothing is in the way.
  const std::string closed = make_dir(temp_dir() + "/closed", 0700);
  const std::string deeper = make_dir(closed + "/deeper's", 0750);
  const PostgresHome own{deeper + "/base/postgres-1", true, false, temp_dir() + "/state/services/postgres.dir"};
  const std::optional<RunAs> server_user = RunAs{kStranger, kStrangersGroup};
  auto problem = postgres_problem(own, server_user, bin);
  ASSERT_TRUE(problem);
  const std::string prefix = "the `postgres` user cannot reach " + own.dir + " — run `";
  ASSERT_EQ(problem->rfind(prefix, 0), 0u) << *problem;
  ASSERT_EQ(problem->back(), '`');
  const std::string command = problem->substr(prefix.size(), problem->size() - prefix.size() - 1);
  EXPECT_THAT(command, HasSubstr(" " + closed + " '" + closed + "/deeper'\\''s'"));
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(unsearchable_dirs(deeper, kStranger, kStrangersGroup), std::vector<std::string>());
  EXPECT_EQ(postgres_problem(own, server_user, bin), std::nullopt);
}

TEST(PostgresHome, ChosenRecordedAndMadeForItsUser) {
  const std::string state = temp_dir() + "/state";
  const std::string base = temp_dir() + "/base";
  // Not root: the clusters stay in the state directory.
  PostgresHome mine = postgres_home(state, std::nullopt, base);
  EXPECT_EQ(mine.dir, state + "/services");
  EXPECT_FALSE(mine.own);
  EXPECT_TRUE(make_postgres_home(mine, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(base));

  // Another user runs the server: a home of its own under the base, made and
  // recorded on first use, found again afterwards. (The user is this process's
  // own, so that the test needs no root to hand the home over.)
  const std::optional<RunAs> user = RunAs{::geteuid(), ::getegid()};
  ASSERT_TRUE(make_private_dir(state + "/services"));
  PostgresHome home = postgres_home(state, user, base);
  EXPECT_TRUE(home.own);
  EXPECT_FALSE(home.exists);
  EXPECT_EQ(home.dir.rfind(base + "/postgres-", 0), 0u) << home.dir;
  EXPECT_FALSE(std::filesystem::exists(home.dir));
  EXPECT_FALSE(std::filesystem::exists(state + "/services/postgres.dir"));
  ::umask(0077);
  auto made = make_postgres_home(home, user);
  ::umask(0022);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(mode_of(base), 0755u);
  EXPECT_EQ(mode_of(home.dir), 0700u);
  EXPECT_EQ(mode_of(state + "/services/postgres.dir"), 0600u);
  EXPECT_EQ(quelt::test::read_file(state + "/services/postgres.dir"), home.dir + "\n");
  PostgresHome again = postgres_home(state, user, base + "-other");
  EXPECT_EQ(again.dir, home.dir);
  EXPECT_TRUE(again.exists);

  // A cluster an older devplane made in the state directory stays where it is.
  const std::string older = temp_dir() + "/older";
  quelt::test::write_file(older + "/services/postgres-replica/i-1/primary/data/PG_VERSION", "15\n");
  EXPECT_EQ(postgres_home(older, user, base).dir, older + "/services");
  quelt::test::write_file(older + "/services/postgres-replica/i-1/primary/data/other", "");
  std::filesystem::remove(older + "/services/postgres-replica/i-1/primary/data/PG_VERSION");
  EXPECT_TRUE(postgres_home(older, user, base).own);
}

}  // namespace
}  // namespace devplane

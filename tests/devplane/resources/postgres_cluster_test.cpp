// A PostgreSQL cluster of devplane's whose initdb fails, or whose start was cut
// off, comes back by itself: the next attempt runs initdb again from nothing, and
// no file holding the superuser's password stays behind. A real PostgreSQL 15,
// with an initdb that fails the way an interrupted one does until told not to.
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/state_files.h"
#include "harness.h"
#include "loopback_port.h"
#include "resources/postgres_cluster.h"
#include "resources/postgres_home.h"

namespace devplane {
namespace {

using ::testing::HasSubstr;

const std::string kPostgresBin = "/usr/lib/postgresql/15/bin";

// A directory that the postgres user may pass through (the test root may not be).
struct OpenScratch {
  std::string path;
  OpenScratch() {
    char tmpl[] = "/tmp/quelt-pg-test-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
    ::chmod(path.c_str(), 0755);
  }
  ~OpenScratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TEST(PostgresCluster, AFailedInitdbRunsAgainAndLeavesNoPasswordFile) {
  if (::access((kPostgresBin + "/initdb").c_str(), X_OK) != 0) GTEST_SKIP() << "needs PostgreSQL 15";
  auto user = postgres_user();
  ASSERT_TRUE(user) << user.error();
  OpenScratch scratch;
  ASSERT_FALSE(scratch.path.empty());

  // PostgreSQL's programs, but an initdb that, while the flag file exists, stops
  // after its first file as a cut-off initdb would.
  const std::string bin = scratch.path + "/bin";
  const std::string flag = scratch.path + "/initdb-fails";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  for (const char* program : {"postgres", "pg_isready", "psql"})
    ASSERT_EQ(::symlink((kPostgresBin + "/" + program).c_str(), (bin + "/" + program).c_str()), 0);
  ASSERT_TRUE(write_file_atomic(bin + "/initdb",
                                "#!/bin/sh\n"
                                "if [ -e " + flag + " ]; then\n"
                                "  mkdir -p \"$2\" && echo 15 > \"$2/PG_VERSION\"\n"
                                "  echo 'initdb: cut off' >&2; exit 1\n"
                                "fi\n"
                                "exec " + kPostgresBin + "/initdb \"$@\"\n",
                                0755));
  quelt::test::write_file(flag, "");

  const std::string state = scratch.path + "/state";
  ASSERT_TRUE(make_private_dir(state + "/services"));
  PostgresHome home = postgres_home(state, *user, scratch.path + "/base");
  ASSERT_TRUE(make_postgres_home(home, *user));
  const PostgresConfig config{home.dir + "/postgres", bin, state + "/services/postgres.password", home.dir};
  const std::string pwfile = config.dir + "/initdb.pw";
  const int port = quelt::unused_loopback_port();
  {
    PostgresCluster cluster(config);
    auto first = cluster.ensure_running({"127.0.0.1"}, port);
    ASSERT_FALSE(first);
    EXPECT_THAT(first.error(), HasSubstr("initdb: cut off"));
    EXPECT_FALSE(file_exists(pwfile));
    EXPECT_FALSE(file_exists(config.dir + "/data"));

    // The same cluster, asked again (the next database ordered): initdb again.
    std::filesystem::remove(flag);
    auto second = cluster.ensure_running({"127.0.0.1"}, port);
    ASSERT_TRUE(second) << second.error();
    auto answer = cluster.sql("SELECT 40 + 2;\n");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "42\n");
    EXPECT_FALSE(file_exists(pwfile));
    cluster.stop();
  }

  // A start cut off while initdb ran leaves its password file: the next start
  // removes it, and the cluster made before serves as it was.
  ASSERT_TRUE(write_file_atomic(pwfile, "left-behind\n", 0600));
  PostgresCluster again(config);
  auto restarted = again.ensure_running({"127.0.0.1"}, port);
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_FALSE(file_exists(pwfile));
  auto answer = again.sql("SELECT 1;\n");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "1\n");
  again.stop();
}

}  // namespace
}  // namespace devplane

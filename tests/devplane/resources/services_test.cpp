// The services behind managed databases, run for real by a real quelt-devplane and
// driven through quelt: a PostgreSQL cluster shared by single databases, a pair of
// clusters per replicated one, in-memory data servers, each started again when it
// dies, and the orders the services accept.
#include "resources/services.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "harness.h"
#include "runtime_support.h"
#include "secret_scan.h"

namespace quelt::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// `prints_secret`: the run's job is to show a connection URI (`pg uri`, or the
// `uri` member that `pg create --json` hands to scripts).
RunResult quelt_on(const Devplane& d, std::vector<std::string> args, const std::string& cwd = "",
                   bool prints_secret = false) {
  RunOptions o;
  o.prints_secret = prints_secret;
  o.args = std::move(args);
  o.cwd = cwd;
  o.env = {{"QUELT_API", d.api}, {"QUELT_API_TOKEN", d.key}, {"QUELT_EXTRA_CA_CERTS", d.ca_path}};
  return run(o);
}

// The password devplane generated for a database: from now on no other run may show it.
void watch_password_of(const std::string& uri) {
  std::size_t at = uri.rfind('@'), colon = uri.find(':', uri.find("://") + 3);
  if (at != std::string::npos && colon < at) watch_secret(uri.substr(colon + 1, at - colon - 1));
}

json data_of(const RunResult& r) {
  auto j = json::parse(r.out, nullptr, false);
  return j.is_discarded() ? json() : j["data"];
}

RunResult tool(const std::string& program, std::vector<std::string> args) {
  RunOptions o;
  o.program = program;
  o.args = std::move(args);
  return run(o);
}

RunResult psql(const std::string& uri, const std::string& sql) {
  RunOptions o;
  o.program = "/usr/lib/postgresql/15/bin/psql";
  o.args = {"-X", "-q", "-A", "-t", uri, "-c", sql};
  o.env = {{"PGCONNECT_TIMEOUT", "5"}};
  return run(o);
}

// psql until it succeeds (the cluster takes a moment to start after devplane does).
RunResult psql_eventually(const std::string& uri, const std::string& sql) {
  RunResult r;
  for (int i = 0; i < 100; ++i) {
    r = psql(uri, sql);
    if (r.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return r;
}

// Polls `sql` through psql until it prints `want` or `seconds` pass; the last result.
RunResult psql_until(const std::string& uri, const std::string& sql, const std::string& want, int seconds = 30) {
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    r = psql(uri, sql);
    if (r.status == 0 && r.out == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  return r;
}

// SIGKILLs the postmaster of a cluster directory; its pid.
pid_t kill_postmaster(const std::string& node_dir) {
  const std::string pid_file = read_file(node_dir + "/data/postmaster.pid");
  const pid_t pid = static_cast<pid_t>(std::atol(pid_file.c_str()));
  EXPECT_GT(pid, 1) << node_dir;
  if (pid > 1) {
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
  }
  return pid;
}

// The pid of the redis-server serving `host` ("127.0.0.N:6379"), or -1.
pid_t redis_serving(const std::string& host) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path().string() + "/cmdline");
    if (cmdline.rfind("/usr/bin/redis-server", 0) == 0 && cmdline.find(host) != std::string::npos)
      return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

}  // namespace

TEST(Services, PostgresDatabaseWorksSurvivesARestartAndIsDropped) {
  auto d = Devplane::start();
  RunResult created = quelt_on(*d, {"--json", "--project", "demo", "pg", "create", "db"}, "", true);
  ASSERT_EQ(created.status, 0) << created.err << read_file(d->log_path);
  const std::string uri = data_of(created)["uri"];
  watch_password_of(uri);
  EXPECT_EQ(quelt_on(*d, {"--project", "demo", "pg", "uri", "db"}, "", true).out, uri + "\n");
  RunResult one = psql(uri, "create table t(x int); insert into t values (42); select x from t");
  EXPECT_EQ(one.out, "42\n") << one.err;

  // Another role cannot reach this database; ordering it did not restart the
  // cluster under the first one's connections.
  const std::string postmaster_pid = d->postgres_dir() + "/postgres/data/postmaster.pid";
  const long first_pid = std::atol(read_file(postmaster_pid).c_str());
  RunResult other = quelt_on(*d, {"--json", "--project", "demo", "pg", "create", "other"}, "", true);
  ASSERT_EQ(other.status, 0) << other.err;
  watch_password_of(data_of(other)["uri"]);
  EXPECT_EQ(std::atol(read_file(postmaster_pid).c_str()), first_pid);
  std::string cross = data_of(other)["uri"].get<std::string>();
  cross = cross.substr(0, cross.rfind('/')) + "/db";
  EXPECT_NE(psql(cross, "select 1").status, 0);
  // Nor does a database's role reach the cluster's own databases.
  for (const char* own : {"postgres", "template1"}) {
    RunResult r = psql(uri.substr(0, uri.rfind('/')) + "/" + own, "select 1");
    EXPECT_NE(r.status, 0) << own;
    EXPECT_THAT(r.err, HasSubstr("permission denied")) << own;
  }

  // A new devplane on the same state starts the cluster again, data and all.
  const std::string state = d->state_dir;
  ASSERT_EQ(d->stop(), 0);
  EXPECT_NE(psql(uri, "select 1").status, 0);
  d = Devplane::start(state);
  RunResult listed = psql_eventually(uri, "select x from t");
  EXPECT_EQ(listed.out, "42\n") << listed.err;

  const long restarted_pid = std::atol(read_file(postmaster_pid).c_str());
  RunResult destroyed = quelt_on(*d, {"--project", "demo", "pg", "destroy", "db", "--yes"});
  ASSERT_EQ(destroyed.status, 0) << destroyed.err;
  EXPECT_NE(psql(uri, "select 1").status, 0);
  EXPECT_EQ(std::atol(read_file(postmaster_pid).c_str()), restarted_pid);
  RunResult gone = quelt_on(*d, {"--project", "demo", "pg", "uri", "db"}, "", true);
  EXPECT_EQ(gone.status, 4);
  EXPECT_EQ(gone.err, "error: no database 'db'\n");
  EXPECT_EQ(psql_eventually(data_of(other)["uri"], "select 1").out, "1\n");
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The README's first hour as root: devplane's default state, under a home of mode
// 0700 that nothing may open.
TEST(Services, PostgresWorksFromTheDefaultStateUnderAPrivateHome) {
  const std::string home = temp_dir() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  auto d = Devplane::start_in_home(home);
  ASSERT_EQ(d->state_dir, home + "/.local/state/quelt-devplane");
  RunResult created = quelt_on(*d, {"--json", "--project", "demo", "pg", "create", "db"}, "", true);
  ASSERT_EQ(created.status, 0) << created.err << read_file(d->log_path);
  const std::string uri = data_of(created)["uri"];
  watch_password_of(uri);
  RunResult one = psql(uri, "create table t(x int); insert into t values (7); select x from t");
  EXPECT_EQ(one.out, "7\n") << one.err;

  // Nothing was opened on the way: the home and the state stay private.
  for (const std::string& dir : {home, d->state_dir, d->state_dir + "/services"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  // PostgreSQL has a directory of its own, named in the state and private to its user.
  const std::string pg = d->postgres_dir();
  if (::geteuid() == 0) {
    EXPECT_NE(pg.rfind(home, 0), 0u) << pg;
    const passwd* postgres = ::getpwnam("postgres");
    ASSERT_NE(postgres, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(pg.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, postgres->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  } else {
    EXPECT_EQ(pg, d->state_dir + "/services");  // PostgreSQL runs as devplane's own user
  }

  // A start cut off in initdb would have left the superuser's password in a file:
  // the next start removes it, and finds its cluster and data again.
  ASSERT_EQ(d->stop(), 0);
  const std::string pwfile = pg + "/postgres/initdb.pw";
  write_file(pwfile, "left-behind\n");
  d = Devplane::start_in_home(home);
  EXPECT_EQ(d->postgres_dir(), pg);
  RunResult again = psql_eventually(uri, "select x from t");
  EXPECT_EQ(again.out, "7\n") << again.err;
  EXPECT_FALSE(std::filesystem::exists(pwfile));
}

// When PostgreSQL's user cannot reach where its directory goes, serve says so at
// start with the command that fixes it; run while devplane serves, the next
// database ordered works.
TEST(Services, ServeNamesTheCommandThatLetsPostgresReachItsDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "PostgreSQL runs as devplane's own user when devplane is not root";
  const std::string closed = temp_dir() + "/closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  auto d = Devplane::start("", 0, {"--postgres-base", closed + "/pg"});
  const std::string log = read_file(d->log_path);
  const std::string said = "quelt-devplane: managed PostgreSQL cannot work here: the `postgres` user cannot reach " +
                           closed + "/pg/postgres-";
  const auto at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string remedy = " — run `";
  const auto run_at = log.find(remedy, at), end = log.find("`\n", at);
  ASSERT_LT(run_at, end);
  const std::string command = log.substr(run_at + remedy.size(), end - run_at - remedy.size());
  EXPECT_THAT(command, ::testing::StartsWith("chmod o+x "));
  EXPECT_THAT(command, HasSubstr(" " + closed));

  RunResult refused = quelt_on(*d, {"--project", "demo", "pg", "create", "db"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("provisioning failed: managed PostgreSQL cannot work here: the `postgres` user "
                                     "cannot reach"));
  EXPECT_THAT(refused.err, HasSubstr("run `" + command + "`"));

  EXPECT_EQ(tool("/bin/sh", {"-c", command}).status, 0);
  ASSERT_EQ(quelt_on(*d, {"--project", "demo", "pg", "destroy", "db", "--yes"}).status, 0);
  RunResult created = quelt_on(*d, {"--json", "--project", "demo", "pg", "create", "db"}, "", true);
  ASSERT_EQ(created.status, 0) << created.err << read_file(d->log_path);
  watch_password_of(data_of(created)["uri"]);
  EXPECT_EQ(psql(data_of(created)["uri"], "select 1").out, "1\n");
  EXPECT_EQ(d->postgres_dir().rfind(closed + "/pg/postgres-", 0), 0u);
}

// An order the client refuses (a network the project does not have) orders nothing.
TEST(Services, AnOrderRefusedForItsNetworkLeavesNoInstance) {
  auto d = Devplane::start();
  RunResult refused = quelt_on(*d, {"--project", "demo", "pg", "create", "db", "--network", "nowhere"});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.err, "error: network 'nowhere' not found in demo\n");
  RunResult listed = quelt_on(*d, {"--json", "--project", "demo", "pg", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(data_of(listed), json::array());
  EXPECT_EQ(d->get("/v1/projects/demo/service-instances").json(), json::array());
}

TEST(Services, ValkeyAnswersWithItsPasswordAndReplicates) {
  auto d = Devplane::start();
  RunResult created = quelt_on(*d, {"--json", "--project", "demo", "pg", "create", "cache", "--offering", "valkey",
                                    "--topology", "replica", "--persistence", "aof", "--fsync", "always"},
                               "", true);
  ASSERT_EQ(created.status, 0) << created.err << read_file(d->log_path);
  const std::string uri = data_of(created)["uri"];
  watch_password_of(uri);
  EXPECT_EQ(tool("/usr/bin/redis-cli", {"-u", uri, "ping"}).out, "PONG\n");
  EXPECT_EQ(tool("/usr/bin/redis-cli", {"-u", uri, "set", "k", "v"}).out, "OK\n");
  const std::string host = uri.substr(uri.rfind('@') + 1);
  EXPECT_NE(tool("/usr/bin/redis-cli", {"-u", "redis://" + host, "get", "k"}).out, "v\n");  // no password

  // The replica has its own address and serves the replicated key.
  auto instances = d->get("/v1/projects/demo/service-instances").json();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0]["spec"]["params"]["persistence"], (json{{"fsync", "always"}, {"mode", "aof"}}));
  const std::string replica = instances[0]["status"]["replicaAddress"];
  const std::string password = uri.substr(uri.find(':', 9) + 1, uri.rfind('@') - uri.find(':', 9) - 1);
  std::string seen;
  for (int i = 0; i < 100 && seen != "v\n"; ++i) {
    seen = tool("/usr/bin/redis-cli", {"-u", "redis://default:" + password + "@" + replica + ":6379", "get", "k"}).out;
    if (seen != "v\n") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(seen, "v\n");
  std::string conf = read_file(d->state_dir + "/services/valkey/" + instances[0]["metadata"]["id"].get<std::string>() +
                               "/primary/server.conf");
  EXPECT_THAT(conf, HasSubstr("appendonly yes\nappendfsync always\nsave \"\"\n"));

  ASSERT_EQ(quelt_on(*d, {"--project", "demo", "pg", "destroy", "cache", "--yes"}).status, 0);
  EXPECT_NE(tool("/usr/bin/redis-cli", {"-u", uri, "ping"}).out, "PONG\n");
}

TEST(Services, ReplicatedPostgresStreamsRestartsAndFailsOverWhenAsked) {
  auto d = Devplane::start("", 0, {"--pg-failover-grace", "1"});
  RunResult created =
      quelt_on(*d, {"--json", "--project", "demo", "pg", "create", "db", "--topology", "replica"}, "", true);
  ASSERT_EQ(created.status, 0) << created.err << read_file(d->log_path);
  const std::string uri = data_of(created)["uri"];
  watch_password_of(uri);
  EXPECT_EQ(psql(uri, "create table t(x int); insert into t values (1); select count(*) from t").out, "1\n");

  // The standby has an address of its own, streams the row and refuses writes.
  auto instance = [&] { return d->get("/v1/projects/demo/service-instances").json().at(0); };
  const json first = instance();
  const std::string id = first["metadata"]["id"];
  const std::string vip = first["status"]["address"];
  const std::string standby_address = first["status"]["replicaAddress"];
  ASSERT_FALSE(standby_address.empty());
  EXPECT_EQ(first["status"]["nodes"][0], (json{{"node", 1}, {"role", "primary"}, {"address", vip}}));
  std::string standby_uri = uri;
  standby_uri.replace(standby_uri.find("@" + vip + ":"), vip.size() + 1, "@" + standby_address);
  EXPECT_EQ(psql_until(standby_uri, "select count(*) from t", "1\n").out, "1\n");
  EXPECT_NE(psql(standby_uri, "insert into t values (9)").status, 0);

  // The replication password lives only in the passfile the standby reads.
  const std::string pair = d->postgres_dir() + "/postgres-replica/" + id;
  struct stat st {};
  ASSERT_EQ(::stat((pair + "/replication.pass").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string passfile = read_file(pair + "/replication.pass");
  const std::string replication_password = passfile.substr(passfile.rfind(':') + 1, 32);
  ASSERT_EQ(replication_password.size(), 32u);
  watch_secret(replication_password);
  const std::string standby_conf = read_file(pair + "/replica/data/postgresql.auto.conf");
  EXPECT_THAT(standby_conf, HasSubstr("passfile="));
  EXPECT_THAT(standby_conf, Not(HasSubstr(replication_password)));
  EXPECT_THAT(read_file(d->log_path), Not(HasSubstr(replication_password)));

  // Failover off: a killed primary is started again in place.
  const pid_t killed = kill_postmaster(pair + "/primary");
  EXPECT_EQ(psql_until(uri, "insert into t values (2); select count(*) from t", "2\n").out, "2\n");
  EXPECT_NE(std::atol(read_file(pair + "/primary/data/postmaster.pid").c_str()), killed);
  EXPECT_EQ(instance()["status"]["nodes"][0]["role"], "primary");

  // Failover on: the standby is promoted onto the write address, so the same
  // connection string reads the rows and writes; the old primary becomes the standby.
  RunResult on = quelt_on(*d, {"--project", "demo", "pg", "failover", "db", "on"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(psql_until(standby_uri, "select count(*) from t", "2\n").out, "2\n");
  kill_postmaster(pair + "/primary");
  RunResult after = psql_until(uri, "insert into t values (3); select count(*) from t", "3\n");
  EXPECT_EQ(after.out, "3\n") << after.err << read_file(d->log_path);
  const json promoted = instance();
  EXPECT_EQ(promoted["status"]["address"], vip);
  EXPECT_EQ(promoted["status"]["nodes"][1], (json{{"node", 2}, {"role", "primary"}, {"address", vip}}));
  EXPECT_EQ(promoted["status"]["nodes"][0], (json{{"node", 1}, {"role", "replica"}, {"address", standby_address}}));
  EXPECT_EQ(quelt_on(*d, {"--project", "demo", "pg", "uri", "db"}, "", true).out, uri + "\n");
  EXPECT_EQ(psql_until(standby_uri, "select count(*) from t", "3\n").out, "3\n");

  // A new devplane starts the pair again with the roles as they are now.
  const std::string state = d->state_dir;
  ASSERT_EQ(d->stop(), 0);
  EXPECT_NE(psql(uri, "select 1").status, 0);
  d = Devplane::start(state, 0, {"--pg-failover-grace", "1"});
  EXPECT_EQ(psql_until(uri, "insert into t values (4); select count(*) from t", "4\n").out, "4\n");
  EXPECT_EQ(psql_until(standby_uri, "select count(*) from t", "4\n").out, "4\n");

  ASSERT_EQ(quelt_on(*d, {"--project", "demo", "pg", "destroy", "db", "--yes"}).status, 0);
  EXPECT_NE(psql(uri, "select 1").status, 0);
  EXPECT_FALSE(std::filesystem::exists(pair));
}

TEST(Services, AServerThatDiesIsStartedAgainWithItsData) {
  auto d = Devplane::start();
  RunResult created = quelt_on(*d, {"--json", "--project", "demo", "pg", "create", "cache", "--offering", "valkey",
                                    "--persistence", "aof", "--fsync", "always"},
                               "", true);
  ASSERT_EQ(created.status, 0) << created.err << read_file(d->log_path);
  const std::string uri = data_of(created)["uri"];
  watch_password_of(uri);
  ASSERT_EQ(tool("/usr/bin/redis-cli", {"-u", uri, "set", "k", "kept"}).out, "OK\n");
  const std::string host = uri.substr(uri.rfind('@') + 1);
  const pid_t first = redis_serving(host);
  ASSERT_GT(first, 0) << "no redis-server serves " << host;

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  std::string got;
  for (int i = 0; i < 150 && got != "kept\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = tool("/usr/bin/redis-cli", {"-u", uri, "get", "k"}).out;
  }
  EXPECT_EQ(got, "kept\n") << read_file(d->log_path);
  const pid_t second = redis_serving(host);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first) << "a new server";
  EXPECT_EQ(d->stop(), 0);
  EXPECT_TRUE(devplane::runtime::test::eventually([&] { return redis_serving(host) < 0; }, 10))
      << "the server outlived devplane's stop";
}

}  // namespace quelt::test

namespace devplane {
namespace {

TEST(ServiceOrder, AcceptsWhatTheCatalogOffersAndNamesWhatItRefuses) {
  struct Case {
    const char* offering;
    const char* name;
    const char* params;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"postgres", "db", "{}", nullptr},
      {"postgres", "db-2", R"({"topology":"replica","autoFailover":true,"autoFailoverGraceSeconds":5})", nullptr},
      {"valkey", "cache", R"({"topology":"replica","persistence":{"mode":"aof","fsync":"always"}})", nullptr},
      {"postgres", "Db", "{}", "spec.name must be a DNS label: 1 to 63 lower-case letters, digits or hyphens"},
      {"postgres", "-db", "{}", "spec.name must be a DNS label: 1 to 63 lower-case letters, digits or hyphens"},
      {"postgres", "template1", "{}", "the name 'template1' is reserved by PostgreSQL — choose another"},
      {"valkey", "postgres", "{}", nullptr},
      {"postgres", "db", "[]", "spec.params must be an object"},
      {"postgres", "db", R"({"size":"big"})", "unknown parameter spec.params.size"},
      {"postgres", "db", R"({"topology":"triple"})", "spec.params.topology must be single or replica"},
      {"postgres", "db", R"({"persistence":{}})", "spec.params.persistence applies to valkey only"},
      {"valkey", "c", R"({"persistence":{"mode":"wal"}})",
       "spec.params.persistence.mode must be none, snapshot, aof or aof+snapshot"},
      {"valkey", "c", R"({"persistence":{"fsync":"sometimes"}})",
       "spec.params.persistence.fsync must be everysec, always or no"},
      {"valkey", "c", R"({"topology":"replica","persistence":{"mode":"none"}})",
       "a replica pair needs a persistence mode other than none"},
      {"postgres", "db", R"({"autoFailover":"yes"})", "spec.params.autoFailover must be a boolean"},
      {"postgres", "db", R"({"autoFailoverGraceSeconds":-1})",
       "spec.params.autoFailoverGraceSeconds must be a non-negative integer"},
      {"postgres", "db", R"({"autoFailoverGraceSeconds":1.5})",
       "spec.params.autoFailoverGraceSeconds must be a non-negative integer"},
  };
  for (const Case& c : cases) {
    const auto refusal = check_order(c.offering, c.name, quelt::json::parse(c.params));
    if (c.refusal) {
      EXPECT_EQ(refusal, std::optional<std::string>(c.refusal)) << c.offering << " " << c.name << " " << c.params;
    } else {
      EXPECT_EQ(refusal, std::nullopt) << c.offering << " " << c.name << " " << c.params;
    }
  }
}

}  // namespace
}  // namespace devplane

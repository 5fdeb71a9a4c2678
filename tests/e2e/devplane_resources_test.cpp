// Secrets, domains and managed databases against a real quelt-devplane, which
// runs a real PostgreSQL cluster and real in-memory data servers as its children.
#include <filesystem>
#include <fstream>
#include <csignal>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "fake_plane.h"
#include "harness.h"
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

std::string deploy_app(const Devplane& d, const std::string& name, const json& env = json::object()) {
  auto r = d.post("/v1/projects/demo/apps",
                  {{"spec", {{"name", name}, {"image", "example/" + name + ":1"}, {"env", env}}}});
  EXPECT_TRUE(r.status == 200 || r.status == 201) << r.body;
  return r.json()["metadata"]["id"].get<std::string>();
}

}  // namespace

TEST(DevplaneSecrets, ValuesAreNeverListedNorStoredInTheClear) {
  auto d = Devplane::start();
  const std::string value = "s3cr3t-" + std::to_string(::getpid()) + "-value";
  RunResult set = quelt_on(*d, {"--project", "demo", "-a", "shop", "secrets", "set", "API_KEY=" + value, "MODE=x=y",
                                "--stage"});
  ASSERT_EQ(set.status, 0) << set.err;
  RunResult again = quelt_on(*d, {"--project", "demo", "-a", "shop", "secrets", "set", "MODE=z", "--stage"});
  ASSERT_EQ(again.status, 0) << again.err;

  RunResult list = quelt_on(*d, {"--project", "demo", "-a", "shop", "secrets", "list"});
  EXPECT_EQ(list.out, "API_KEY\nMODE\n");
  auto secrets = d->get("/v1/projects/demo/secrets").json();
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0]["metadata"]["version"], 2);
  EXPECT_THAT(secrets.dump(), Not(HasSubstr(value)));

  // Every file of the state directory, the databases included, is free of the value.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(d->state_dir)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_THAT(read_file(entry.path()), Not(HasSubstr(value))) << entry.path();
  }
  auto key_mode = std::filesystem::status(d->state_dir + "/secrets.key").permissions();
  EXPECT_EQ(key_mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The reveal answers the values (after both writes) and is on the record.
  const std::string id = secrets[0]["metadata"]["id"];
  auto revealed = d->request("POST", "/v1/projects/demo/secrets/" + id + "/reveal", "{}").json();
  EXPECT_EQ(revealed["data"], (json{{"API_KEY", value}, {"MODE", "z"}}));
  auto events = d->get("/v1/projects/demo/secret-events").json();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["kind"], "revealed");

  RunResult unset = quelt_on(*d, {"--project", "demo", "-a", "shop", "secrets", "unset", "API_KEY", "--stage"});
  ASSERT_EQ(unset.status, 0) << unset.err;
  RunResult gone = quelt_on(*d, {"--project", "demo", "-a", "shop", "secrets", "unset", "MODE", "--stage"});
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(d->get("/v1/projects/demo/secrets").json(), json::array());
}

TEST(DevplaneSecrets, AnAppStartsOnlyWhenItsSecretReferencesResolve) {
  auto d = Devplane::start();
  const json env = {{"DATABASE_URL", {{"secretKeyRef", {{"name", "svc-db"}, {"key", "uri"}}}}}};
  std::string id = deploy_app(*d, "web", env);
  auto failed = d->wait_for_app(id, [](const json& a) { return a["status"]["phase"] == "Failed"; });
  EXPECT_EQ(failed["status"]["message"], "env.DATABASE_URL: secret 'svc-db' does not exist");

  ASSERT_EQ(d->post("/v1/projects/demo/secrets", {{"spec", {{"name", "svc-db"}, {"data", {{"host", "h"}}}}}}).status,
            201);
  deploy_app(*d, "web", env);
  failed = d->wait_for_app(id, [](const json& a) {
    return a["status"]["phase"] == "Failed" && a["status"]["currentVersion"] == 2;
  });
  EXPECT_EQ(failed["status"]["message"], "env.DATABASE_URL: secret 'svc-db' has no key 'uri'");

  // A change made after a deploy reaches the app only with the next deploy.
  std::string secret = d->get("/v1/projects/demo/secrets").json()[0]["metadata"]["id"];
  ASSERT_EQ(d->request("PATCH", "/v1/projects/demo/secrets/" + secret, R"({"spec":{"data":{"uri":"u"}}})").status,
            200);
  deploy_app(*d, "web", env);
  auto third = d->wait_for_app(id, [](const json& a) {
    return a["status"]["currentVersion"] == 3 && (a["status"]["phase"] == "Running" || a["status"]["phase"] == "Failed");
  });
  // The environment resolves now; whatever else happens to the image, it is not about env.
  EXPECT_THAT(third["status"].value("message", ""), Not(HasSubstr("env.")));
}

TEST(DevplaneDomains, DefaultRecordValidationConflictsAndVerification) {
  const std::string hosts = temp_dir() + "/hosts";
  write_file(hosts, "# stand-in for /etc/hosts\n");
  ScopedEnv env{{"QUELT_DEVPLANE_HOSTS_FILE", hosts}};
  auto d = Devplane::start();
  deploy_app(*d, "web");
  deploy_app(*d, "api");
  auto domains = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--project", "demo", "-a", "web", "domains"});
    return quelt_on(*d, args);
  };

  RunResult list = domains({"list"});
  EXPECT_EQ(list.out, "web.localhost (default)  dns=verified cert=requested\n");

  RunResult added = domains({"add", "shop.example.test"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(domains({"check", "shop.example.test"}).out, "shop.example.test: dns=pending cert=none\n");
  write_file(hosts, "127.0.0.1 other.test shop.example.test\n");
  EXPECT_EQ(domains({"check", "shop.example.test"}).out, "shop.example.test: dns=verified cert=requested\n");
  EXPECT_EQ(domains({"add", "shop.localhost"}).status, 0);
  EXPECT_EQ(domains({"check", "shop.localhost"}).out, "shop.localhost: dns=verified cert=requested\n");

  for (const char* bad : {"nodots", "-bad.example", "a..b", "under_score.example"}) {
    RunResult r = domains({"add", bad});
    EXPECT_EQ(r.status, 2) << bad << ": " << r.err;
  }
  RunResult elsewhere = quelt_on(*d, {"--project", "demo", "-a", "api", "domains", "add", "SHOP.example.test"});
  EXPECT_EQ(elsewhere.status, 5);
  EXPECT_THAT(elsewhere.err, HasSubstr("attached to another app"));
  RunResult remove_default = domains({"remove", "web.localhost"});
  EXPECT_EQ(remove_default.status, 5);
  EXPECT_THAT(remove_default.err, HasSubstr("cannot be removed"));

  EXPECT_EQ(domains({"remove", "shop.example.test"}).status, 0);
  EXPECT_EQ(quelt_on(*d, {"--project", "demo", "-a", "api", "domains", "add", "shop.example.test"}).status, 0);
}

// The domain records held for an app id, read from devplane's resource database.
int domain_records_of(const Devplane& d, const std::string& app_id) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2((d.state_dir + "/resources.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM domains WHERE app_id = ?1", -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, app_id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) count = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return count;
}

TEST(DevplaneDomains, ADestroyedAppReleasesItsRecords) {
  auto d = Devplane::start();
  const std::string id = deploy_app(*d, "shop");
  const std::string keep = deploy_app(*d, "blog");
  ASSERT_EQ(quelt_on(*d, {"--project", "demo", "-a", "shop", "domains", "add", "shop.example.test"}).status, 0);
  ASSERT_EQ(quelt_on(*d, {"--project", "demo", "-a", "blog", "domains", "list"}).status, 0);
  EXPECT_EQ(domain_records_of(*d, id), 2);  // the default record and the added one

  ASSERT_EQ(d->request("DELETE", "/v1/projects/demo/apps/" + id).status, 202);
  // The teardown removes the app, then its records.
  for (int i = 0; i < 100 && (d->get("/v1/projects/demo/apps/" + id).status != 404 || domain_records_of(*d, id) != 0);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(d->get("/v1/projects/demo/apps/" + id).status, 404);
  EXPECT_EQ(domain_records_of(*d, id), 0);
  EXPECT_EQ(domain_records_of(*d, keep), 1);
}

TEST(DevplaneDatabases, PostgresDatabaseWorksSurvivesARestartAndIsDropped) {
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
TEST(DevplaneDatabases, PostgresWorksFromTheDefaultStateUnderAPrivateHome) {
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
TEST(DevplaneDatabases, ServeNamesTheCommandThatLetsPostgresReachItsDirectory) {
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
TEST(DevplaneDatabases, AnOrderRefusedForItsNetworkLeavesNoInstance) {
  auto d = Devplane::start();
  RunResult refused = quelt_on(*d, {"--project", "demo", "pg", "create", "db", "--network", "nowhere"});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.err, "error: network 'nowhere' not found in demo\n");
  RunResult listed = quelt_on(*d, {"--json", "--project", "demo", "pg", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(data_of(listed), json::array());
  EXPECT_EQ(d->get("/v1/projects/demo/service-instances").json(), json::array());
}

TEST(DevplaneDatabases, ValkeyAnswersWithItsPasswordAndReplicates) {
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

TEST(DevplaneDatabases, ReplicatedPostgresStreamsRestartsAndFailsOverWhenAsked) {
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

}  // namespace quelt::test

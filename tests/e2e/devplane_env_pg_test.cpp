// `env pull` and `pg connect` against one real quelt-devplane for the suite: the
// pulled file read back by `secrets import` byte for byte, and the real psql and
// redis-cli reaching the databases devplane runs.
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "harness.h"
#include "json_util.h"
#include "secret_scan.h"
#include "test_names.h"

namespace {

// Shares one devplane across the whole suite: SetUpTestSuite starts it and keeps the raw pointer,
// TearDownTestSuite deletes it, and every test reaches it through d(). Because state persists
// between tests, each test uses its own app and database names inside project demo. Helpers run
// quelt against that devplane with optional stdin, create databases while passing their passwords
// to watch_secret, and read secrets and reveal events straight from the API. The tests check that
// `env pull` writes a .env that `secrets import` turns back into the same values, and that
// arguments after `--` in `pg connect` reach psql or redis-cli.
class DevplaneEnvPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { devplane_ = Devplane::start().release(); }
  static void TearDownTestSuite() {
    delete devplane_;
    devplane_ = nullptr;
  }

  static const Devplane& d() { return *devplane_; }

  // Passes input as stdin and carries the prints_secret flag through RunOptions.
  static RunResult run_at(const std::string& cwd, std::vector<std::string> args, const std::string& input = "",
                         bool prints_secret = false) {
    RunOptions o;
    o.stdin_data = input;
    o.prints_secret = prints_secret;
    return quelt_at(d(), cwd, std::move(args), o);
  }

  // Orders the database and watches its password from then on; its name.
  static std::string create_database(const std::string& name, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"--json", "--project", "demo", "pg", "create", name};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult created = run_at("", args, "", true);  // its answer carries the connection string
    EXPECT_EQ(created.status, 0) << created.err << read_file(d().log_path);
    const std::string uri = quelt::read_string(json::parse(created.out, nullptr, false), "/data/uri");
    const std::size_t at = uri.rfind('@'), colon = uri.find(':', uri.find("://") + 3);
    if (at != std::string::npos && colon < at) quelt::test::watch_secret(uri.substr(colon + 1, at - colon - 1));
    return name;
  }

  // The values of the project secret `name`, revealed through the API.
  static json revealed(const std::string& name) {
    // Finds the secret by spec.name in the project listing and reveals it by its metadata id. It
    // returns null json when no secret has that name.
    for (const json& s : d().get("/v1/projects/demo/secrets").json()) {
      if (s["spec"]["name"] == name) {
        return d().request("POST", "/v1/projects/demo/secrets/" + s["metadata"]["id"].get<std::string>() + "/reveal",
                           "{}")
            .json()["data"];
      }
    }
    return nullptr;
  }

  static int reveals_of(const std::string& name) {
    int n = 0;
    // A true comparison adds one, so n ends as the number of revealed events for this name.
    for (const json& e : d().get("/v1/projects/demo/secret-events").json()) n += e["kind"] == "revealed" && e["name"] == name;
    return n;
  }

  // Because the member is inline static, the pointer needs no out-of-class definition; it is null
  // outside the suite's lifetime.
  static inline Devplane* devplane_ = nullptr;
};

TEST_F(DevplaneEnvPg, EnvPullWritesWhatSecretsImportReadsBackByteForByte) {
  // Each value tests one quoting hazard of a .env line: quotes, a leading hash, spaces at both
  // edges, shell expansion syntax, backslashes and the empty string.
  const std::string pem = "-----BEGIN KEY-----\nline two\n-----END KEY-----\n";
  const std::map<std::string, std::string> secrets = {
      {"QUOTES", "say \"hello\" and 'bye'"},
      {"HASH", "# no comment here"},
      {"SPACES", "  padded on both sides  "},
      {"DOLLARS", "$HOME ${PATH} $(id) `id`"},
      {"BACKSLASHES", "C:\\new\\table\\"},
      {"EMPTY", ""},
  };
  // The values set for app shop are later counted and revealed as the secret app-shop.
  std::vector<std::string> set = {"--project", "demo", "-a", "shop", "secrets", "set", "--stage"};
  for (const auto& [key, value] : secrets) {
    set.push_back(key + "=" + value);
    quelt::test::watch_secret(value);
  }
  set.push_back("MULTI_LINE=" + pem);  // no .env line can hold it: left out, by name
  quelt::test::watch_secret(pem);
  ASSERT_EQ(run_at("", set).status, 0);
  const std::string db_password = "db pass \"word\" #1";
  quelt::test::watch_secret(db_password);
  // svc-ref is created through the API, not through quelt, so that app.toml can point DB_PASSWORD
  // at its password key.
  ASSERT_EQ(d().post("/v1/projects/demo/secrets", {{"spec", {{"name", "svc-ref"}, {"data", {{"password", db_password}}}}}})
                .status,
            201);

  const std::string dir = temp_dir();
  write_file(dir + "/app.toml",
             "app = \"shop\"\nproject = \"demo\"\n[deploy]\nimage = \"img:1\"\n[env]\n"
             "LOG_FORMAT = \"json lines\"\nDB_PASSWORD = { secret = \"svc-ref\", key = \"password\" }\n");
  // Takes a baseline of reveal events, so the check below counts only those the pull adds.
  const int reveals_before = reveals_of("app-shop") + reveals_of("svc-ref");
  RunResult pulled = run_at(dir, {"--json", "env", "pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  // The keys come back sorted and mix the app's secrets, the plain LOG_FORMAT and the DB_PASSWORD
  // reference; EMPTY is kept even though its value is empty.
  EXPECT_EQ(json::parse(pulled.out)["data"]["keys"],
            json({"BACKSLASHES", "DB_PASSWORD", "DOLLARS", "EMPTY", "HASH", "LOG_FORMAT", "QUOTES", "SPACES"}));
  EXPECT_EQ(json::parse(pulled.out)["data"]["skipped"], json({"MULTI_LINE"}));
  // The pull adds exactly two reveal events: one for app-shop and one for svc-ref.
  EXPECT_EQ(reveals_of("app-shop") + reveals_of("svc-ref"), reveals_before + 2) << "each reveal is on the record";
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/.env").c_str(), &st), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so any bit beyond
  // owner read and write fails the check.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Imported into another app, the file gives exactly the values the app runs with.
  const std::string text = read_file(dir + "/.env");
  // The .env text goes in on stdin for app copy. MULTI_LINE is absent from the expected values
  // because the pull left it out.
  RunResult imported = run_at("", {"--project", "demo", "-a", "copy", "secrets", "import", "--stage"}, text);
  ASSERT_EQ(imported.status, 0) << imported.err;
  json expected = json::object();
  for (const auto& [key, value] : secrets) expected[key] = value;
  expected["LOG_FORMAT"] = "json lines";
  expected["DB_PASSWORD"] = db_password;
  EXPECT_EQ(revealed("app-copy"), expected);

  RunResult again = run_at(dir, {"env", "pull"});
  // Without --force, a second pull exits 5 and leaves the first file untouched.
  EXPECT_EQ(again.status, 5);
  EXPECT_EQ(again.err, "error: .env already exists — pass --force to replace it\n");
  EXPECT_EQ(read_file(dir + "/.env"), text);
}

TEST_F(DevplaneEnvPg, PgConnectRunsPsqlOnThePostgresDatabase) {
  const std::string db = create_database("db");
  RunResult plain = run_at("", {"--project", "demo", "pg", "connect", db, "--", "-c", "select 1"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  // psql's default aligned output right-aligns the 1 under its column header, hence the eight
  // leading spaces.
  EXPECT_THAT(plain.out, HasSubstr("        1\n(1 row)\n"));

  RunResult bare = run_at("", {"--project", "demo", "pg", "connect", db, "--", "-At", "-c", "select current_user"});
  EXPECT_EQ(bare.status, 0) << bare.err;
  // -A and -t give unaligned output with no header or footer, so the output is only the user name,
  // which equals the database name.
  EXPECT_EQ(bare.out, db + "\n");

  // The client's failure is the command's.
  RunResult failed = run_at("", {"--project", "demo", "pg", "connect", db, "--", "-c", "select nonsense"});
  // Only a nonzero status is required, plus psql's error naming the bad column on stderr.
  EXPECT_NE(failed.status, 0);
  EXPECT_THAT(failed.err, HasSubstr("nonsense"));
}

TEST_F(DevplaneEnvPg, PgConnectRunsRedisCliOnTheKeyValueStore) {
  const std::string cache = create_database("cache", {"--offering", "valkey"});
  RunResult ping = run_at("", {"--project", "demo", "pg", "connect", cache, "--", "PING"});
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_EQ(ping.out, "PONG\n");
  // "v v" is a single argument, so the value keeps its space and GET returns it whole.
  EXPECT_EQ(run_at("", {"--project", "demo", "pg", "connect", cache, "--", "SET", "k", "v v"}).out, "OK\n");
  EXPECT_EQ(run_at("", {"--project", "demo", "pg", "connect", cache, "--", "GET", "k"}).out, "v v\n");
}

}  // namespace

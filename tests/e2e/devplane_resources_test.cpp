// Secrets and domains against a real quelt-devplane. Its managed databases are
// tested with the services that run them (tests/devplane/resources).
#include <filesystem>
#include <fstream>
#include <csignal>
#include <cstdlib>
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
  // Points the quelt CLI at this devplane through its API address, token and CA file. An empty cwd
  // is passed through to run as it is.
  RunOptions o;
  o.prints_secret = prints_secret;
  o.args = std::move(args);
  o.cwd = cwd;
  o.env = {{"QUELT_API", d.api}, {"QUELT_API_TOKEN", d.key}, {"QUELT_EXTRA_CA_CERTS", d.ca_path}};
  return run(o);
}

// Posting an existing name to the apps endpoint makes a new version of the same app, so calling
// this again reuses its id. The status is only EXPECTed, so a failed post still reaches the id
// lookup.
std::string deploy_app(const Devplane& d, const std::string& name, const json& env = json::object()) {
  auto r = d.post("/v1/projects/demo/apps",
                  {{"spec", {{"name", name}, {"image", "example/" + name + ":1"}, {"env", env}}}});
  EXPECT_TRUE(r.status == 200 || r.status == 201) << r.body;
  return r.json()["metadata"]["id"].get<std::string>();
}

}  // namespace

TEST(DevplaneSecrets, ValuesAreNeverListedNorStoredInTheClear) {
  auto d = Devplane::start();
  // Including the pid makes the value unique to this run, so the substring scans below cannot be
  // fooled by text left from another run.
  const std::string value = "s3cr3t-" + std::to_string(::getpid()) + "-value";
  RunResult set = quelt_on(*d, {"--project", "demo", "-a", "shop", "secrets", "set", "API_KEY=" + value, "MODE=x=y",
                                "--stage"});
  ASSERT_EQ(set.status, 0) << set.err;
  // This second set replaces MODE; the reveal further down shows "z".
  RunResult again = quelt_on(*d, {"--project", "demo", "-a", "shop", "secrets", "set", "MODE=z", "--stage"});
  ASSERT_EQ(again.status, 0) << again.err;

  RunResult list = quelt_on(*d, {"--project", "demo", "-a", "shop", "secrets", "list"});
  // list prints key names only, one per line, never values.
  EXPECT_EQ(list.out, "API_KEY\nMODE\n");
  auto secrets = d->get("/v1/projects/demo/secrets").json();
  // Both keys live in one secret, and its version 2 counts the two set commands.
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0]["metadata"]["version"], 2);
  EXPECT_THAT(secrets.dump(), Not(HasSubstr(value)));

  // Every file of the state directory, the databases included, is free of the value.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(d->state_dir)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_THAT(read_file(entry.path()), Not(HasSubstr(value))) << entry.path();
  }
  // The key file must be readable and writable by its owner only (0600).
  auto key_mode = std::filesystem::status(d->state_dir + "/secrets.key").permissions();
  EXPECT_EQ(key_mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The reveal answers the values (after both writes) and is on the record.
  const std::string id = secrets[0]["metadata"]["id"];
  auto revealed = d->request("POST", "/v1/projects/demo/secrets/" + id + "/reveal", "{}").json();
  EXPECT_EQ(revealed["data"], (json{{"API_KEY", value}, {"MODE", "z"}}));
  auto events = d->get("/v1/projects/demo/secret-events").json();
  ASSERT_FALSE(events.empty());
  // The first event returned must be the reveal just made.
  EXPECT_EQ(events[0]["kind"], "revealed");

  RunResult unset = quelt_on(*d, {"--project", "demo", "-a", "shop", "secrets", "unset", "API_KEY", "--stage"});
  ASSERT_EQ(unset.status, 0) << unset.err;
  RunResult gone = quelt_on(*d, {"--project", "demo", "-a", "shop", "secrets", "unset", "MODE", "--stage"});
  ASSERT_EQ(gone.status, 0) << gone.err;
  // Unsetting the last key removes the secret itself, leaving an empty list rather than an empty
  // secret.
  EXPECT_EQ(d->get("/v1/projects/demo/secrets").json(), json::array());
}

TEST(DevplaneSecrets, AnAppStartsOnlyWhenItsSecretReferencesResolve) {
  auto d = Devplane::start();
  // DATABASE_URL takes its value from key "uri" of secret "svc-db", which does not exist yet.
  const json env = {{"DATABASE_URL", {{"secretKeyRef", {{"name", "svc-db"}, {"key", "uri"}}}}}};
  std::string id = deploy_app(*d, "web", env);
  auto failed = d->wait_for_app(id, [](const json& a) { return a["status"]["phase"] == "Failed"; });
  EXPECT_EQ(failed["status"]["message"], "env.DATABASE_URL: secret 'svc-db' does not exist");

  // The secret is created with only a "host" key, so the reference now fails on the missing key
  // instead of the missing secret.
  ASSERT_EQ(d->post("/v1/projects/demo/secrets", {{"spec", {{"name", "svc-db"}, {"data", {{"host", "h"}}}}}}).status,
            201);
  deploy_app(*d, "web", env);
  // Requiring currentVersion 2 keeps this wait from returning on version 1's earlier failure.
  failed = d->wait_for_app(id, [](const json& a) {
    return a["status"]["phase"] == "Failed" && a["status"]["currentVersion"] == 2;
  });
  EXPECT_EQ(failed["status"]["message"], "env.DATABASE_URL: secret 'svc-db' has no key 'uri'");

  // A change made after a deploy reaches the app only with the next deploy.
  std::string secret = d->get("/v1/projects/demo/secrets").json()[0]["metadata"]["id"];
  // Adds "uri" after version 2 has been deployed; only the deploy that follows picks it up.
  ASSERT_EQ(d->request("PATCH", "/v1/projects/demo/secrets/" + secret, R"({"spec":{"data":{"uri":"u"}}})").status,
            200);
  deploy_app(*d, "web", env);
  auto third = d->wait_for_app(id, [](const json& a) {
    // Either end phase counts as settled, because the third deploy only has to get past env
    // resolution.
    return a["status"]["currentVersion"] == 3 && (a["status"]["phase"] == "Running" || a["status"]["phase"] == "Failed");
  });
  // The environment resolves now; whatever else happens to the image, it is not about env.
  EXPECT_THAT(third["status"].value("message", ""), Not(HasSubstr("env.")));
}

TEST(DevplaneDomains, DefaultRecordValidationConflictsAndVerification) {
  const std::string hosts = temp_dir() + "/hosts";
  write_file(hosts, "# stand-in for /etc/hosts\n");
  // Set before start, so the devplane process sees this hosts file path in its environment.
  ScopedEnv env{{"QUELT_DEVPLANE_HOSTS_FILE", hosts}};
  auto d = Devplane::start();
  deploy_app(*d, "web");
  deploy_app(*d, "api");
  auto domains = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--project", "demo", "-a", "web", "domains"});
    return quelt_on(*d, args);
  };

  RunResult list = domains({"list"});
  // Each app has a default name.localhost domain that is listed as verified from the start.
  EXPECT_EQ(list.out, "web.localhost (default)  dns=verified cert=requested\n");

  RunResult added = domains({"add", "shop.example.test"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(domains({"check", "shop.example.test"}).out, "shop.example.test: dns=pending cert=none\n");
  // The hosts file changes after devplane started, and the next check reflects it, so the file is
  // read again on each check.
  write_file(hosts, "127.0.0.1 other.test shop.example.test\n");
  EXPECT_EQ(domains({"check", "shop.example.test"}).out, "shop.example.test: dns=verified cert=requested\n");
  EXPECT_EQ(domains({"add", "shop.localhost"}).status, 0);
  // A .localhost name verifies without any hosts entry.
  EXPECT_EQ(domains({"check", "shop.localhost"}).out, "shop.localhost: dns=verified cert=requested\n");

  for (const char* bad : {"nodots", "-bad.example", "a..b", "under_score.example"}) {
    RunResult r = domains({"add", bad});
    // Each malformed name is rejected with exit status 2.
    EXPECT_EQ(r.status, 2) << bad << ": " << r.err;
  }
  // The upper-case spelling still clashes with web's domain, so names are compared without regard
  // to case.
  RunResult elsewhere = quelt_on(*d, {"--project", "demo", "-a", "api", "domains", "add", "SHOP.example.test"});
  EXPECT_EQ(elsewhere.status, 5);
  EXPECT_THAT(elsewhere.err, HasSubstr("attached to another app"));
  RunResult remove_default = domains({"remove", "web.localhost"});
  EXPECT_EQ(remove_default.status, 5);
  EXPECT_THAT(remove_default.err, HasSubstr("cannot be removed"));

  EXPECT_EQ(domains({"remove", "shop.example.test"}).status, 0);
  // Once web removes the domain, another app may claim it.
  EXPECT_EQ(quelt_on(*d, {"--project", "demo", "-a", "api", "domains", "add", "shop.example.test"}).status, 0);
}

// The domain records held for an app id, read from devplane's resource database.
int domain_records_of(const Devplane& d, const std::string& app_id) {
  // Returns -1 when the database cannot be opened or the query fails, so callers can tell a
  // failure apart from a count of 0.
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2((d.state_dir + "/resources.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM domains WHERE app_id = ?1", -1, &s, nullptr) == SQLITE_OK) {
      // SQLITE_TRANSIENT makes SQLite keep its own copy of the id text.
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
  // shop holds its default record and the one just added.
  EXPECT_EQ(domain_records_of(*d, id), 2);  // the default record and the added one

  ASSERT_EQ(d->request("DELETE", "/v1/projects/demo/apps/" + id).status, 202);
  // The teardown removes the app, then its records.
  for (int i = 0; i < 100 && (d->get("/v1/projects/demo/apps/" + id).status != 404 || domain_records_of(*d, id) != 0);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(d->get("/v1/projects/demo/apps/" + id).status, 404);
  EXPECT_EQ(domain_records_of(*d, id), 0);
  // blog keeps its one default record.
  EXPECT_EQ(domain_records_of(*d, keep), 1);
}

}  // namespace quelt::test

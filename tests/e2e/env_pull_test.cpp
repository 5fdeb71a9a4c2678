// `quelt env pull` against a scripted control plane: which secrets are revealed
// and how often, the order in which sources win, the file it writes (mode, never
// over an existing one without --force) and output that names keys only.
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dotenv.h"
#include "fake_plane.h"
#include "harness.h"
#include "json_util.h"
#include "test_names.h"

namespace {

const char* kSecrets = "/v1/projects/demo/secrets";

// The project's secrets: the app's own (id s-app), the database's (s-db), another (s-other).
const json kSecretList = json::array({
    {{"metadata", {{"id", "s-other"}}}, {"spec", {{"name", "other"}, {"keys", {"TOKEN"}}}}},
    {{"metadata", {{"id", "s-app"}}}, {"spec", {{"name", "app-shop"}, {"keys", {"API_KEY", "MODE", "NOTE", "PEM"}}}}},
    {{"metadata", {{"id", "s-db"}}}, {"spec", {{"name", "svc-db"}, {"keys", {"uri", "password"}}}}},
});

const std::string kApiKey = "sk-live \"quoted\" #hash $HOME";
const std::string kPem = "-----BEGIN KEY-----\nsecond line\n-----END KEY-----\n";
const std::string kDbUri = "postgresql://db:pa55-w0rd-db@127.0.0.5:5432/db";
const std::string kDbPassword = "pa55-w0rd-db";
const std::string kToken = "  token with spaces  ";

const std::string kManifest =
    "app = \"shop\"\nproject = \"demo\"\n[deploy]\nimage = \"img:1\"\n"
    "[env]\n"
    "MODE = \"production\"\n"
    "DATABASE_URL = { secret = \"svc-db\", key = \"uri\" }\n"
    "PGPASSWORD = { secret = \"svc-db\", key = \"password\" }\n"
    "TOKEN = { secret = \"other\", key = \"TOKEN\" }\n";

void serve_secrets(FakePlane& plane) {
  plane.on("GET", kSecrets, Reply::json(kSecretList)).once();
  plane.on("POST", "/v1/projects/demo/secrets/s-app/reveal",
           Reply::json({{"data", {{"API_KEY", kApiKey}, {"MODE", "from-secret"}, {"NOTE", "kept"}, {"PEM", kPem}}}}))
      .once();
  plane.on("POST", "/v1/projects/demo/secrets/s-db/reveal",
           Reply::json({{"data", {{"uri", kDbUri}, {"password", kDbPassword}}}}))
      .once();
  plane.on("POST", "/v1/projects/demo/secrets/s-other/reveal", Reply::json({{"data", {{"TOKEN", kToken}}}})).once();
}

RunResult pull(const FakePlane& plane, const std::string& cwd, std::vector<std::string> args) {
  RunOptions o;
  o.cwd = cwd;
  o.env = plane.env();
  o.args = {"--project", "demo", "-a", "shop", "env", "pull"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return quelt::test::run(o);
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::map<std::string, std::string> read_env_file(const std::string& path) {
  auto pairs = quelt::parse_env_lines(read_file(path));
  EXPECT_TRUE(pairs) << (pairs ? "" : pairs.error().message);
  std::map<std::string, std::string> out;
  if (pairs) out.insert(pairs->begin(), pairs->end());
  return out;
}

}  // namespace

TEST(EnvPull, WritesTheAppsVariablesRevealingEachSecretOnce) {
  FakePlane plane;
  serve_secrets(plane);
  const std::string dir = temp_dir();
  write_file(dir + "/app.toml", kManifest);
  RunResult r = pull(plane, dir, {"--json"});
  ASSERT_EQ(r.status, 0) << r.err;

  // One list, then one reveal per secret, although svc-db is referenced twice.
  std::vector<std::string> calls;
  for (const Recorded& req : plane.requests()) calls.push_back(req.method + " " + req.path);
  EXPECT_THAT(calls, ElementsAre("GET /v1/projects/demo/secrets", "POST /v1/projects/demo/secrets/s-app/reveal",
                                 "POST /v1/projects/demo/secrets/s-db/reveal",
                                 "POST /v1/projects/demo/secrets/s-other/reveal"));
  for (const Recorded& req : plane.requests()) {
    if (req.method == "POST") {
      EXPECT_EQ(req.body, "{}");
    }
  }
  plane.expect_no_surprises();

  // The manifest wins over the app's secret, as on the platform.
  const std::string file = dir + "/.env";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_env_file(file), (std::map<std::string, std::string>{{"API_KEY", kApiKey},
                                                                     {"DATABASE_URL", kDbUri},
                                                                     {"MODE", "production"},
                                                                     {"NOTE", "kept"},
                                                                     {"PGPASSWORD", kDbPassword},
                                                                     {"TOKEN", kToken}}));

  // Keys only; the harness checks that no revealed value reached either stream.
  json data = json::parse(r.out)["data"];
  EXPECT_EQ(data, (json{{"app", "shop"},
                        {"file", ".env"},
                        {"keys", {"API_KEY", "DATABASE_URL", "MODE", "NOTE", "PGPASSWORD", "TOKEN"}},
                        {"skipped", {"PEM"}}}));
  EXPECT_EQ(r.err, "");
}

TEST(EnvPull, NeverReplacesAFileWithoutForce) {
  struct Case {
    const char* name;
    bool symlink;  // a dangling symbolic link has the name too
  };
  for (const Case& c : {Case{"a file", false}, Case{"a dangling link", true}}) {
    SCOPED_TRACE(c.name);
    FakePlane plane;
    const std::string dir = temp_dir();
    const std::string file = dir + "/local.env";
    if (c.symlink) {
      ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), file.c_str()), 0);
    } else {
      write_file(file, "OLD=1\n");
    }
    RunResult refused = pull(plane, dir, {"local.env"});
    EXPECT_EQ(refused.status, 5);
    EXPECT_EQ(refused.err, "error: local.env already exists — pass --force to replace it\n");
    EXPECT_TRUE(plane.requests().empty()) << "refused before anything is revealed";
    EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere"));
    if (!c.symlink) {
      EXPECT_EQ(read_file(file), "OLD=1\n");
    }
  }
}

TEST(EnvPull, ForceReplacesTheFileWithAPrivateOne) {
  FakePlane plane;
  plane.on("GET", kSecrets, Reply::json(kSecretList)).once();
  plane.on("POST", "/v1/projects/demo/secrets/s-app/reveal",
           Reply::json({{"data", {{"API_KEY", kApiKey}, {"my-key", "not a variable"}}}}))
      .once();
  const std::string dir = temp_dir();
  write_file(dir + "/.env", "OLD=1\n");
  ::chmod((dir + "/.env").c_str(), 0644);
  // No app.toml: the app's own secret alone.
  RunResult r = pull(plane, dir, {"--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "⚠ Left out 'my-key': not an environment variable name.\n"
            "✓ Wrote 1 variable(s) to .env: API_KEY.\n");
  EXPECT_EQ(mode_of(dir + "/.env"), 0600u);
  EXPECT_EQ(read_env_file(dir + "/.env"), (std::map<std::string, std::string>{{"API_KEY", kApiKey}}));
  plane.expect_no_surprises();
}

TEST(EnvPull, AnUnresolvedReferenceWritesNothing) {
  struct Case {
    std::string env_line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"URL = { secret = \"svc-gone\", key = \"uri\" }", "error: env.URL: secret 'svc-gone' does not exist\n"},
      {"URL = { secret = \"svc-db\", key = \"host\" }", "error: env.URL: secret 'svc-db' has no key 'host'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env_line);
    FakePlane plane;
    serve_secrets(plane);
    const std::string dir = temp_dir();
    write_file(dir + "/app.toml", "app = \"shop\"\n[env]\n" + c.env_line + "\n");
    RunResult r = pull(plane, dir, {});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, c.message);
    EXPECT_FALSE(std::filesystem::exists(dir + "/.env"));
  }
}

TEST(EnvPull, TheManifestCountsOnlyForItsOwnAppAndMustLoad) {
  {
    SCOPED_TRACE("another app's manifest");
    FakePlane plane;
    serve_secrets(plane);
    const std::string dir = temp_dir();
    write_file(dir + "/app.toml", "app = \"blog\"\n[env]\nMODE = \"blog\"\n");
    RunResult r = pull(plane, dir, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("• app.toml describes another app; only the secret app-shop is pulled.\n"));
    EXPECT_EQ(read_env_file(dir + "/.env"),
              (std::map<std::string, std::string>{{"API_KEY", kApiKey}, {"MODE", "from-secret"}, {"NOTE", "kept"}}));
    EXPECT_TRUE(plane.requests("POST", "/v1/projects/demo/secrets/s-db/reveal").empty());
  }
  {
    SCOPED_TRACE("a broken manifest");
    FakePlane plane;
    const std::string dir = temp_dir();
    write_file(dir + "/app.toml", "app = \"shop\"\n[env]\nMODE = 3\n");
    RunResult r = pull(plane, dir, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, StartsWith("error: invalid app.toml: "));
    EXPECT_TRUE(plane.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir + "/.env"));
  }
}

// Docker and Podman integration: the credential-helper protocol, configure-docker,
// and skopeo pushing to devplane's registry with nothing but quelt's credentials.
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "harness.h"
#include "credentials.h"
#include "identity.h"
#include "json_util.h"
#include "site_pack.h"

using quelt::json;
using quelt::test::read_file;
using quelt::test::run;
using quelt::test::RunOptions;
using quelt::test::RunResult;
using quelt::test::temp_dir;
using quelt::test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

const std::string kNotLoggedIn = "not logged in — run `quelt login` or set QUELT_API_TOKEN\n";

// A docker-credential-quelt link to the built executable, in a directory of its own.
std::string helper_link() {
  // Each call gets a fresh temporary directory, so create_symlink never meets an existing entry;
  // the link must be named exactly docker-credential-quelt, because the executable chooses helper
  // mode from the name it was started under.
  std::string link = temp_dir() + "/docker-credential-quelt";
  std::filesystem::create_symlink(quelt::test::quelt_path(), link);
  return link;
}

// `answers_with_secret`: a `get` that succeeds, whose job is to print the credential.
RunResult helper(const std::string& link, std::vector<std::string> args, const std::string& home,
                 std::map<std::string, std::string> env = {}, const std::string& input = "",
                 bool answers_with_secret = false) {
  // HOME is assigned after the caller's map is moved in, so it always overrides any HOME the
  // caller passed; `input` is fed on stdin, which is where the helper protocol carries the server
  // address or the stored credential.
  RunOptions o;
  o.prints_secret = answers_with_secret;
  o.program = link;
  o.args = std::move(args);
  o.env = std::move(env);
  o.env["HOME"] = home;
  o.stdin_data = input;
  return run(o);
}

// The executable on its own in a fresh directory, so that the helper link lands
// where the test can look (a hard link when the file system allows, else a copy).
std::string private_quelt() {
  // Each call makes a new directory, so the test can list it and find only what configure-docker
  // added beside the executable.
  std::string dir = temp_dir();
  std::string exe = dir + "/quelt";
  std::error_code ec;
  // The error_code overload reports failure (for example, across file systems) instead of
  // throwing, which is what lets the copy fallback run; copy_file without an error_code throws if
  // it also fails.
  std::filesystem::create_hard_link(quelt::test::quelt_path(), exe, ec);
  if (ec) std::filesystem::copy_file(quelt::test::quelt_path(), exe);
  return exe;
}

RunResult quelt_in(const std::string& exe, std::vector<std::string> args, std::map<std::string, std::string> env) {
  RunOptions o;
  o.program = exe;
  o.args = std::move(args);
  // The check must come before env is moved, because a moved-from map is left in an unspecified
  // state; unsetting DOCKER_CONFIG keeps configure-docker writing under HOME/.docker rather than
  // wherever the runner's own setting points.
  if (!env.count("DOCKER_CONFIG")) o.unset_env = {"DOCKER_CONFIG"};
  o.env = std::move(env);
  return run(o);
}

}  // namespace

// Only `list`, `store`, `erase` and `get` are accepted, and verbs are case-sensitive; `get` with
// an empty HOME and no QUELT_API_TOKEN has nothing to answer with and exits 3.
TEST(CredentialHelper, Verbs) {
  const std::string link = helper_link();
  const std::string home = temp_dir();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // The `--help get` case shows that the first argument is always taken as the verb, even when it
  // looks like a flag.
  const std::vector<Case> cases = {
      {{"list"}, 0, "{}", ""},
      {{"store"}, 0, "", ""},
      {{"erase"}, 0, "", ""},
      {{}, 2, "", "docker-credential-quelt: unknown verb ''\n"},
      {{"GET"}, 2, "", "docker-credential-quelt: unknown verb 'GET'\n"},
      {{"--help", "get"}, 2, "", "docker-credential-quelt: unknown verb '--help'\n"},
      {{"get"}, 3, "", kNotLoggedIn},
  };
  for (const Case& c : cases) {
    // Every case gets the same JSON body on stdin, so the verbs are compared under identical
    // input.
    RunResult r = helper(link, c.args, home, {}, "{\"ServerURL\":\"x\",\"Username\":\"u\",\"Secret\":\"s\"}\n");
    // The empty-args case has no args[0], so it is labelled "(none)" in failure messages.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
  // The hidden command speaks the same protocol, outside any envelope.
  RunResult hidden = quelt::test::run_quelt({"--json", "credential-helper", "list"});
  EXPECT_EQ(hidden.status, 0);
  EXPECT_EQ(hidden.out, "{}");
  RunResult unknown = quelt::test::run_quelt({"--json", "credential-helper", "nope"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "docker-credential-quelt: unknown verb 'nope'\n");
}

TEST(CredentialHelper, GetReadsAtMost64KiBOfInput) {
  const std::string link = helper_link();
  const std::string home = temp_dir();
  const std::map<std::string, std::string> key = {{"QUELT_API_TOKEN", "sk_live_1"}};

  // The limit is exactly 64 * 1024 = 65536 bytes: this input is accepted and echoed back as
  // ServerURL, while one more byte (65537) is refused with status 2 and nothing on stdout.
  const std::string longest(64 * 1024, 'r');
  RunResult fits = helper(link, {"get"}, home, key, longest);
  EXPECT_EQ(fits.status, 0) << fits.err;
  // The expected keys are in alphabetical order (Secret, ServerURL, Username), and a token taken
  // from the environment is paired with the username "_apikey".
  EXPECT_EQ(fits.out, R"({"Secret":"sk_live_1","ServerURL":")" + longest + R"(","Username":"_apikey"})" "\n");

  RunResult over = helper(link, {"get"}, home, key, longest + "r");
  EXPECT_EQ(over.status, 2);
  EXPECT_EQ(over.out, "") << "no credential for an input that is no server address";
  EXPECT_EQ(over.err, "input too long: a server address is at most 64 KiB\n");
}

TEST(CredentialHelper, GetAnswersWithTheKeyOrTheStoredSession) {
  const std::string link = helper_link();
  const std::string home = temp_dir();
  // A stored session that is not due for refresh; its API base is never contacted.
  const std::string session = quelt::test::jwt_expiring_at(quelt::now_secs() + 3600);
  quelt::test::write_credentials(home, "https://unreachable.invalid", "acct", session, "refresh-1");
  const std::string file = home + "/.config/quelt/credentials.json";
  const std::string before = read_file(file);

  // Surrounding whitespace is trimmed from both the token and the server address; with a token in
  // the environment, the key wins over the stored session, and the credentials file is compared
  // byte for byte to show `get` did not rewrite it.
  RunResult key = helper(link, {"get"}, home, {{"QUELT_API_TOKEN", " sk_live_1 "}}, "  reg.example:5000 \n", true);
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_EQ(key.out, R"({"Secret":"sk_live_1","ServerURL":"reg.example:5000","Username":"_apikey"})" "\n");
  EXPECT_EQ(key.err, "");
  EXPECT_EQ(read_file(file), before);

  // With no token in the environment, the stored session is returned unchanged under the username
  // "_token"; input without a trailing newline is also accepted.
  RunResult stored = helper(link, {"get"}, home, {}, "reg.example:5000", true);
  EXPECT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.out, R"({"Secret":")" + session + R"(","ServerURL":"reg.example:5000","Username":"_token"})" "\n");
  EXPECT_EQ(read_file(file), before);
}

TEST(ConfigureDocker, WritesConfigAndHelperLink) {
  const std::string exe = private_quelt();
  const std::string dir = std::filesystem::path(exe).parent_path().string();
  const std::string home = temp_dir();
  const std::string config = home + "/.docker/config.json";
  const std::string link = dir + "/docker-credential-quelt";

  // The link lands in the directory of the executable that was run, which is why private_quelt is
  // used here.
  RunResult human = quelt_in(exe, {"configure-docker", "--registry", "reg.example:5000"}, {{"HOME", home}});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "✓ Configured docker/podman to use the quelt credential helper for reg.example:5000.\n"
                       "  helper: " + link + "\n");
  // The link target is the relative name "quelt", so it resolves to the executable sitting next to
  // it.
  EXPECT_EQ(std::filesystem::read_symlink(link), "quelt");

  // Again, in JSON mode and with the default registry: the link is replaced, the first host kept.
  RunResult again = quelt_in(exe, {"configure-docker", "--json"}, {{"HOME", home}});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::parse(again.out),
            (json{{"command", "configure-docker"},
                  {"ok", true},
                  {"data",
                   {{"registry", "registry.quelt.dev"}, {"helper", "quelt"}, {"config", config}, {"shim", link}}}}));
  EXPECT_EQ(json::parse(read_file(config)),
            (json{{"credHelpers", {{"reg.example:5000", "quelt"}, {"registry.quelt.dev", "quelt"}}}}));
  EXPECT_EQ(std::filesystem::read_symlink(link), "quelt");
  // The directory holds only the executable and the link, so replacing the link left no temporary
  // file behind.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_THAT(e.path().filename().string(), testing::AnyOf("quelt", "docker-credential-quelt"));
  }

  // The link works: it is the helper.
  RunOptions o;
  // The link is started with the default environment and answers `list` like the helper.
  o.program = link;
  o.args = {"list"};
  EXPECT_EQ(run(o).out, "{}");
}

// A regular file already at the link path is neither replaced nor treated as an error: status
// stays 0, config.json is still written, the human output tells the user how to make the link, and
// the JSON output reports shim as null.
TEST(ConfigureDocker, AFileAtTheLinkPathIsLeftAlone) {
  const std::string exe = private_quelt();
  const std::string link = std::filesystem::path(exe).parent_path().string() + "/docker-credential-quelt";
  write_file(link, "#!/bin/sh\necho mine\n");
  const std::string home = temp_dir();

  RunResult human = quelt_in(exe, {"configure-docker", "--registry", "reg"}, {{"HOME", home}});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_THAT(human.out, StartsWith("✓ Configured credHelpers for reg, but could not create the "
                                    "docker-credential-quelt shim (" + link + " exists and is not a symbolic link"));
  EXPECT_THAT(human.out, HasSubstr(").\n  Create it by hand next to quelt: ln -s quelt docker-credential-quelt\n"));
  RunResult js = quelt_in(exe, {"--json", "configure-docker", "--registry", "reg"}, {{"HOME", home}});
  EXPECT_EQ(js.status, 0);
  EXPECT_TRUE(json::parse(js.out)["data"]["shim"].is_null()) << js.out;
  EXPECT_EQ(read_file(link), "#!/bin/sh\necho mine\n");
  // Two runs for the same registry still leave a single credHelpers entry.
  EXPECT_EQ(json::parse(read_file(home + "/.docker/config.json")), (json{{"credHelpers", {{"reg", "quelt"}}}}));
}

TEST(ConfigureDocker, DockerConfigHomeAndBrokenFiles) {
  const std::string exe = private_quelt();
  // DOCKER_CONFIG is where the tools look, so that is where it is written.
  const std::string home = temp_dir();
  const std::string elsewhere = temp_dir() + "/dc";
  RunResult r = quelt_in(exe, {"--json", "configure-docker", "--registry", "reg"},
                         {{"HOME", home}, {"DOCKER_CONFIG", elsewhere}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["data"]["config"], elsewhere + "/config.json");
  EXPECT_TRUE(std::filesystem::exists(elsewhere + "/config.json"));
  EXPECT_FALSE(std::filesystem::exists(home + "/.docker"));

  RunOptions no_home;
  no_home.program = exe;
  no_home.args = {"--json", "configure-docker"};
  no_home.unset_env = {"HOME", "DOCKER_CONFIG"};
  // With neither HOME nor DOCKER_CONFIG set there is nowhere to write, and the failure is reported
  // as a JSON envelope with status 1 and code "failure".
  RunResult missing = run(no_home);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            R"({"command":"configure-docker","error":{"code":"failure","message":"HOME not set"},"ok":false})" "\n");

  // A config.json that does not parse stops the command before anything is touched.
  const std::string fresh_exe = private_quelt();
  const std::string config = home + "/.docker/config.json";
  std::filesystem::create_directories(home + "/.docker");
  write_file(config, "{\"auths\": {\"x\": ");
  RunResult broken = quelt_in(fresh_exe, {"configure-docker", "--registry", "reg"}, {{"HOME", home}});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, StartsWith("error: " + config + " is not valid JSON"));
  EXPECT_EQ(read_file(config), "{\"auths\": {\"x\": ");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(fresh_exe).parent_path() / "docker-credential-quelt"));

  // This runs against the same HOME whose config.json is still broken, yet it fails with the
  // registry message and status 2, so a blank registry is rejected before the config file is read.
  RunResult blank = quelt_in(exe, {"configure-docker", "--registry", " "}, {{"HOME", home}});
  EXPECT_EQ(blank.status, 2);
  EXPECT_EQ(blank.err, "error: no registry — pass --registry HOST\n");

  // ~/.docker cannot be created: a file is in the way.
  const std::string blocked = temp_dir();
  // A regular file named .docker stops the directory from being created, giving status 1.
  write_file(blocked + "/.docker", "");
  RunResult no_dir = quelt_in(exe, {"configure-docker"}, {{"HOME", blocked}});
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_THAT(no_dir.err, StartsWith("error: cannot create ~/.docker: "));
}

// ---------------------------------------------------------------------------
// skopeo against devplane's registry, authenticated only through the helper.

namespace {

// A one-layer OCI image layout holding `tag`; returns the manifest's digest.
std::string write_oci_layout(const std::string& dir, const std::string& tag) {
  // Blobs are stored under their hex digest; substr(7) drops the seven-character "sha256:" prefix
  // that the digest carries.
  std::filesystem::create_directories(dir + "/blobs/sha256");
  auto put = [&dir](const std::string& blob) {
    std::string digest = quelt::sha256_digest(blob);
    write_file(dir + "/blobs/sha256/" + digest.substr(7), blob);
    return digest;
  };
  // The layer is an uncompressed tar, so its media type is the plain tar type and its diff_id
  // equals its blob digest; the order is forced, because the config names the layer digest, the
  // manifest names both earlier digests and sizes, and index.json names the manifest.
  const std::string layer = quelt::test::tar_bytes({{"hello.txt", "hello from quelt\n"}});
  const std::string layer_digest = put(layer);
  const std::string config = json{{"architecture", "amd64"},
                                  {"os", "linux"},
                                  {"config", json::object()},
                                  {"rootfs", {{"type", "layers"}, {"diff_ids", {layer_digest}}}}}
                                 .dump();
  const std::string config_digest = put(config);
  const std::string manifest =
      json{{"schemaVersion", 2},
           {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
           {"config",
            {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", config_digest}, {"size", config.size()}}},
           {"layers",
            {{{"mediaType", "application/vnd.oci.image.layer.v1.tar"}, {"digest", layer_digest}, {"size", layer.size()}}}}}
          .dump();
  const std::string manifest_digest = put(manifest);
  write_file(dir + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  write_file(dir + "/index.json",
             json{{"schemaVersion", 2},
                  {"manifests",
                   {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"digest", manifest_digest},
                     {"size", manifest.size()},
                     {"annotations", {{"org.opencontainers.image.ref.name", tag}}}}}}}
                 .dump());
  // Because copy passes --preserve-digests, this is the digest the registry must report for the
  // pushed tag.
  return manifest_digest;
}

// certs is a directory holding the registry's CA as ca.crt, policy is a signature policy file, and
// path is the PATH given to skopeo.
struct Skopeo {
  std::string certs;
  std::string policy;
  std::string path;  // PATH: where docker-credential-quelt is found

  RunResult operator()(std::vector<std::string> args, const std::string& home,
                       std::map<std::string, std::string> env = {}) const {
    RunOptions o;
    // skopeo runs under `timeout 120`, so a hung registry call ends the run instead of stalling
    // the test.
    o.program = "/usr/bin/timeout";
    o.args = {"120", "skopeo"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.env["HOME"] = home;
    o.env["PATH"] = path;
    o.env["XDG_RUNTIME_DIR"] = home;  // no auth.json from the runner's session
    // Both variables are unset so that skopeo finds its registry settings only under HOME, which
    // is where configure-docker wrote credHelpers.
    o.unset_env = {"DOCKER_CONFIG", "REGISTRY_AUTH_FILE"};
    return run(o);
  }
  RunResult copy(const std::string& layout, const std::string& dest, const std::string& home,
                 std::map<std::string, std::string> env = {}) const {
    return (*this)({"--policy", policy, "copy", "--preserve-digests", "--dest-cert-dir", certs, "oci:" + layout,
                    "docker://" + dest},
                   home,
                   std::move(env));
  }
  RunResult inspect(const std::string& ref, const std::string& home, std::map<std::string, std::string> env = {}) const {
    return (*this)({"inspect", "--cert-dir", certs, "docker://" + ref}, home, std::move(env));
  }
};

}  // namespace

TEST(DockerPeer, SkopeoPushesAndReadsThroughTheHelper) {
  auto d = quelt::test::Devplane::start();
  Skopeo skopeo;
  skopeo.certs = temp_dir();
  std::filesystem::copy_file(d->ca_path, skopeo.certs + "/ca.crt");
  skopeo.policy = temp_dir() + "/policy.json";
  // The accept-anything policy keeps signature checks from blocking the copy.
  write_file(skopeo.policy, R"({"default": [{"type": "insecureAcceptAnything"}]})");
  // The build directory comes first, so skopeo finds the docker-credential-quelt link that
  // configure-docker created beside the executable.
  skopeo.path = std::filesystem::path(quelt::test::quelt_path()).parent_path().string() + ":/usr/bin:/bin";

  // Wire up a fresh home; the helper link lands beside the built executable.
  const std::string home = temp_dir();
  RunOptions configure;
  configure.args = {"configure-docker", "--registry", d->registry};
  configure.env = {{"HOME", home}};
  configure.unset_env = {"DOCKER_CONFIG"};
  RunResult wired = run(configure);
  ASSERT_EQ(wired.status, 0) << wired.err;
  const std::string config_text = read_file(home + "/.docker/config.json");
  // config.json names only the helper; the key never appears in it.
  EXPECT_THAT(config_text, Not(HasSubstr(d->key)));

  const std::string layout = temp_dir() + "/image";
  const std::string digest = write_oci_layout(layout, "v1");
  const std::string repo = d->registry + "/demo/hello";

  // 1. The service-account key, handed over as "_apikey".
  const std::map<std::string, std::string> key_env = {{"QUELT_API_TOKEN", d->key}, {"QUELT_API", d->api}};
  // The key reaches skopeo only through the helper, because config.json holds no credential and
  // the environment lacks DOCKER_CONFIG and REGISTRY_AUTH_FILE.
  RunResult pushed = skopeo.copy(layout + ":v1", repo + ":v1", home, key_env);
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  RunResult inspected = skopeo.inspect(repo + ":v1", home, key_env);
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(json::parse(inspected.out).value("Digest", ""), digest);

  // 2. A stored session past its expiry: the helper refreshes it first.
  auto session = d->request("POST", "/v1/auth/sessions", "{}").json();
  ASSERT_TRUE(session.contains("refresh_token")) << session.dump();
  const std::string expired = quelt::test::jwt_expiring_at(quelt::now_secs() - 60);
  quelt::test::write_credentials(home, d->api, "acct", expired, session["refresh_token"]);
  RunResult pushed_again = skopeo.copy(layout + ":v1", repo + ":v2", home);
  ASSERT_EQ(pushed_again.status, 0) << pushed_again.err;
  json stored = json::parse(read_file(home + "/.config/quelt/credentials.json"));
  // The refresh wrote a new session token to disk and kept the same refresh token.
  EXPECT_NE(stored["session_token"], expired);
  EXPECT_EQ(stored["refresh_token"], session["refresh_token"]);
  RunResult by_session = skopeo.inspect(repo + ":v2", home);
  ASSERT_EQ(by_session.status, 0) << by_session.err;
  EXPECT_EQ(json::parse(by_session.out).value("Digest", ""), digest);

  // 3. Failures reach the user with quelt's own words.
  quelt::test::write_credentials(home, d->api, "acct", expired, "qdr_revoked-or-never-issued");
  RunResult refused = skopeo.inspect(repo + ":v1", home);
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("refresh rejected (401 Unauthorized) — run `quelt login`"));

  // Without the file and without a token, the helper reports that there is no login.
  std::filesystem::remove(home + "/.config/quelt/credentials.json");
  RunResult anonymous = skopeo.inspect(repo + ":v1", home);
  EXPECT_NE(anonymous.status, 0);
  EXPECT_THAT(anonymous.err, HasSubstr("not logged in — run `quelt login` or set QUELT_API_TOKEN"));
}

// init, validate and projects use as a user runs them: the written files byte for
// byte, the exit statuses and the exact messages.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "json_util.h"
#include "manifest.h"
#include "test_names.h"

namespace {

// The exact bytes init writes for --name shop with no other flags: kind web, port 8080, one
// replica, spa false, and the empty tables in this fixed order.
const char* kShopManifest =
    "app = \"shop\"\n"
    "kind = \"web\"\n"
    "\n"
    "[deploy]\n"
    "\n"
    "[http]\n"
    "port = 8080\n"
    "\n"
    "[http.checks]\n"
    "\n"
    "[env]\n"
    "\n"
    "[scale]\n"
    "replicas = 1\n"
    "\n"
    "[network]\n"
    "\n"
    "[cron]\n"
    "\n"
    "[static]\n"
    "spa = false\n";

// Printed when no project can be found; tests compare the whole of stderr against it.
const char* kNoProject = "no project — pass --project, set it in app.toml, or `quelt projects use <p>`";

// Parses with the program's own strict parser. A failure is recorded as a test failure, and
// whatever doc holds is returned so the test can go on.
json envelope(const std::string& line) {
  json doc;
  std::string error;
  EXPECT_TRUE(quelt::parse_strict(line, doc, error)) << line << ": " << error;
  return doc;
}

// Loads the app.toml in `dir` with the program's own loader.
quelt::AppToml load_in(const std::string& dir) {
  auto m = quelt::parse_app_toml(read_file(dir + "/app.toml"));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  return m ? *m : quelt::AppToml{};
}

// quelt with `args` in `cwd` (a fresh directory when empty) and HOME at `home`
// (unset when nothing).
RunResult run_with_home(std::vector<std::string> args, const std::string& cwd, std::optional<std::string> home) {
  RunOptions o;
  o.args = std::move(args);
  o.cwd = cwd;
  if (home) o.env["HOME"] = *home;
  else o.unset_env.push_back("HOME");
  return run(o);
}

}  // namespace

TEST(Init, WritesTheStarterManifest) {
  std::string dir = temp_dir();
  // The run makes a fresh directory; the expected file is compared byte for byte.
  RunResult r = run_quelt({"init", "--name", "shop"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Wrote app.toml for app 'shop'.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir + "/app.toml"), kShopManifest);

  // A second run refuses and leaves the file as it was.
  r = run_quelt({"--json", "init", "--name", "other", "--kind", "worker"}, dir);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "{\"command\":\"init\",\"error\":{\"code\":\"conflict\",\"message\":\"app.toml already exists (edit it, or "
            "delete it to re-init)\"},\"ok\":false}\n");
  EXPECT_EQ(read_file(dir + "/app.toml"), kShopManifest);
}

TEST(Init, JsonEnvelopeAndImage) {
  std::string dir = temp_dir();
  // --image adds an image line to [deploy], and --port replaces the default 8080.
  RunResult r = run_quelt({"--json", "init", "--name", "api", "--image", "ghcr.io/acme/api:1", "--port", "3000"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"command\":\"init\",\"data\":{\"app\":\"api\",\"file\":\"app.toml\",\"kind\":\"web\"},\"ok\":true}\n");
  EXPECT_THAT(read_file(dir + "/app.toml"),
              HasSubstr("\n[deploy]\nimage = \"ghcr.io/acme/api:1\"\n\n[http]\nport = 3000\n\n[http.checks]\n"));
}

// A worker gets no [http] table and no port even when --port is passed, though [http.checks] is
// still written.
TEST(Init, OnlyWebAppsGetAPort) {
  std::string dir = temp_dir();
  RunResult r = run_quelt({"init", "--name", "jobs", "--kind", "worker", "--port", "9000"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string text = read_file(dir + "/app.toml");
  EXPECT_THAT(text, StartsWith("app = \"jobs\"\nkind = \"worker\"\n\n[deploy]\n\n[http.checks]\n\n[env]\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("port")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("[http]")));
}

// Each case gives the directory name, the init arguments, and the app name and image the loader
// must read back. The name falls back to the directory's name, and quotes, backslashes and tabs
// must survive the write and the read.
TEST(Init, NameDefaultsToTheDirectoryAndAwkwardTextRoundTrips) {
  struct Case {
    std::string dir_name;
    std::vector<std::string> args;
    std::string app;
    std::optional<std::string> image;
  };
  // The last case passes an empty --name and a capitalised kind, and init must still succeed and
  // write an empty app name.
  const std::vector<Case> cases = {
      {"my-shop", {"init"}, "my-shop", std::nullopt},
      {"we\"ird\\dir 'x'", {"init"}, "we\"ird\\dir 'x'", std::nullopt},
      {"latin\xe9", {"init"}, "latin\xef\xbf\xbd", std::nullopt},
      {"d", {"init", "--name", "say \"hi\"\\n\ttab", "--image", "reg/x:\"1\"\\"}, "say \"hi\"\\n\ttab", "reg/x:\"1\"\\"},
      {"e", {"init", "--name", "", "--kind", "Static"}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets its own subdirectory named dir_name, so the default name comes from that
    // directory.
    std::string dir = temp_dir() + "/" + c.dir_name;
    std::filesystem::create_directories(dir);
    RunResult r = run_quelt(c.args, dir);
    ASSERT_EQ(r.status, 0) << c.dir_name << ": " << r.err;
    EXPECT_EQ(r.out, "✓ Wrote app.toml for app '" + c.app + "'.\n");
    quelt::AppToml m = load_in(dir);
    EXPECT_EQ(m.app, c.app) << c.dir_name;
    EXPECT_EQ(m.deploy.image, c.image) << c.dir_name;
  }
}

// A directory or a dangling symlink named app.toml counts as existing. In both cases init exits 5
// with the plain-text conflict message.
TEST(Init, AnythingNamedAppTomlBlocksIt) {
  std::string with_dir = temp_dir();
  std::filesystem::create_directory(with_dir + "/app.toml");
  std::string with_link = temp_dir();
  std::filesystem::create_symlink(with_link + "/nowhere", with_link + "/app.toml");
  for (const std::string& dir : {with_dir, with_link}) {
    RunResult r = run_quelt({"init", "--name", "x"}, dir);
    EXPECT_EQ(r.status, 5) << dir;
    EXPECT_EQ(r.err, "error: app.toml already exists (edit it, or delete it to re-init)\n");
  }
  // Init does not follow the dangling link to create its target.
  EXPECT_FALSE(std::filesystem::exists(with_link + "/nowhere"));
}

TEST(Init, WriteFailureIsReported) {
  // Nothing can be created under /proc, not even by root.
  RunResult r = run_quelt({"init", "--name", "x"}, "/proc");
  // Status 1, with the system's reason after the fixed prefix.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: cannot write app.toml: "));
}

// The cron starter lacks both an image and a schedule. Text mode prints each problem on stdout
// with a ✗ and joins them with "; " in the stderr error; JSON mode keeps stdout empty and reports
// code usage.
TEST(Validate, CronStarterReportsImageThenSchedule) {
  std::string dir = temp_dir();
  ASSERT_EQ(run_quelt({"init", "--kind", "cron"}, dir).status, 0);
  RunResult r = run_quelt({"validate", "--project", "p"}, dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "✗ [deploy].image is required (or pass --image at deploy)\n"
            "✗ [cron].schedule is required for a cron app\n");
  EXPECT_EQ(r.err,
            "error: [deploy].image is required (or pass --image at deploy); [cron].schedule is required for a cron "
            "app\n");

  r = run_quelt({"--json", "validate", "--project", "p"}, dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  json e = envelope(r.err);
  EXPECT_EQ(e["error"]["code"], "usage");
  EXPECT_EQ(e["error"]["message"],
            "[deploy].image is required (or pass --image at deploy); [cron].schedule is required for a cron app");
}

// An app of only spaces counts as missing, and so does an empty image. With no kind given, the web
// rule on the port also applies, and the problems come in that order.
TEST(Validate, EveryProblemInOrder) {
  std::string dir = temp_dir();
  write_file(dir + "/app.toml", "app = \"  \"\n[deploy]\nimage = \"\"\n");
  RunResult r = run_quelt({"validate", "--project", "p"}, dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "error: `app` is required; [deploy].image is required (or pass --image at deploy); [http].port is "
            "required for a web app\n");
}

// An unknown kind, an unknown size and the unknown key replica are not reported; the manifest
// validates in text and in JSON mode.
TEST(Validate, CompleteManifest) {
  std::string dir = temp_dir();
  write_file(dir + "/app.toml",
             "app = \"shop\"\nproject = \"demo\"\nkind = \"spaceship\"\n[deploy]\nimage = \"nginx\"\n"
             "[scale]\nsize = \"no-such-size\"\nreplica = 2\n");
  RunResult r = run_quelt({"validate"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ app.toml is valid.\n");
  r = run_quelt({"--json", "validate"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"command\":\"validate\",\"data\":{\"valid\":true},\"ok\":true}\n");
}

// The static manifest of the README's tour (scripts/demo) deploys without an image,
// so it validates; another kind with the same tables still needs one.
TEST(Validate, StaticSiteNeedsNoImage) {
  std::string dir = temp_dir();
  const std::string site =
      "app = \"hello\"\nproject = \"demo\"\nkind = \"static\"\n\n[static]\ndir = \"dist\"\n"
      "not_found = \"404.html\"\nimmutable = [\"assets/\"]\n";
  write_file(dir + "/app.toml", site);
  RunResult r = run_quelt({"validate"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ app.toml is valid.\n");

  // The same [static] table under kind worker still needs an image.
  write_file(dir + "/app.toml", "app = \"hello\"\nproject = \"demo\"\nkind = \"worker\"\n\n[static]\ndir = \"dist\"\n");
  r = run_quelt({"validate"}, dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: [deploy].image is required (or pass --image at deploy)\n");
}

// The project is looked for in the --project flag, then the manifest, then the saved context. A
// blank value at an earlier step ends the search with no project, and a non-string or empty
// context counts as none. Each case must exit 2 with only kNoProject on stderr.
TEST(Validate, NeedsAProjectBeforeReportingAnything) {
  std::string dir = temp_dir();
  write_file(dir + "/app.toml", "app = \"shop\"\nproject = \"demo\"\n");
  std::string home = temp_dir();
  write_file(home + "/.config/quelt/context.json", "{\"project\": \"saved\"}");
  struct Case {
    std::vector<std::string> args;
    std::string manifest;
    std::string context;
  };
  const std::vector<Case> cases = {
      // a blank flag decides even though the manifest names a project
      {{"validate", "--project", ""}, "app = \"shop\"\nproject = \"demo\"\n", "{\"project\": \"saved\"}"},
      // a blank manifest project decides even though a context is saved
      {{"validate"}, "app = \"shop\"\nproject = \" \"\n", "{\"project\": \"saved\"}"},
      // a saved project that is not a string counts as none
      {{"validate"}, "app = \"shop\"\n", "{\"project\": 7}"},
      {{"validate"}, "app = \"shop\"\n", ""},
  };
  for (const Case& c : cases) {
    // Both files are rewritten for every case, so no case leaks into the next.
    write_file(dir + "/app.toml", c.manifest);
    write_file(home + "/.config/quelt/context.json", c.context);
    RunResult r = run_with_home(c.args, dir, home);
    EXPECT_EQ(r.status, 2) << c.manifest << c.context;
    EXPECT_EQ(r.out, "") << c.manifest;
    EXPECT_EQ(r.err, std::string("error: ") + kNoProject + "\n") << c.manifest;
  }
  // With a usable saved project the same manifest gets as far as its lint problems.
  write_file(dir + "/app.toml", "app = \"shop\"\n");
  write_file(home + "/.config/quelt/context.json", "{\"project\": \"saved\"}");
  RunResult r = run_with_home({"validate"}, dir, home);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("[deploy].image is required"));
}

TEST(Validate, ManifestErrors) {
  struct Case {
    // In the second case a byte that is not valid UTF-8 gets the same status and message start as
    // having no file.
    std::optional<std::string> manifest;  // nothing: no file at all
    int status;
    std::string err_prefix;
    // An empty names matches any stderr, so such cases check only status and prefix.
    std::string names;  // the key and its line must both be in the message
  };
  const std::vector<Case> cases = {
      {std::nullopt, 4, "error: no app.toml in the current directory (run `quelt init`)\n", ""},
      {std::string("app = \"x\"\nname = \"caf\xe9\"\n"), 4, "error: no app.toml in the current directory", ""},
      {std::string("kind = \"web\"\n"), 2, "error: invalid app.toml: ", "`app`"},
      {std::string("app = \"x\"\n[scale]\nreplicas = \"3\"\n"), 2, "error: invalid app.toml: ", "`scale.replicas`"},
      {std::string("app = \"x\"\n[env]\nPORT = 8080\n"), 2, "error: invalid app.toml: ", "`env.PORT`"},
      {std::string("app = \"x\"\n[env]\nPORT = 8080\nPORT = \"1\"\n"), 2, "error: invalid app.toml: ", ""},
  };
  for (const Case& c : cases) {
    std::string dir = temp_dir();
    if (c.manifest) write_file(dir + "/app.toml", *c.manifest);
    RunResult r = run_quelt({"validate", "--project", "p"}, dir);
    EXPECT_EQ(r.status, c.status) << c.manifest.value_or("(none)");
    EXPECT_THAT(r.err, StartsWith(c.err_prefix));
    EXPECT_THAT(r.err, HasSubstr(c.names));
    // Every status-2 parse error names the line it comes from.
    if (c.status == 2) {
      EXPECT_THAT(r.err, HasSubstr("line "));
    }
    EXPECT_EQ(r.out, "");
  }
}

// projects use creates the .config/quelt directories under HOME and writes two-space JSON with no
// trailing newline. A second call overwrites it and keeps a name that contains a space.
TEST(ProjectsUse, CreatesTheDirectoriesAndWritesThePrettyFile) {
  std::string home = temp_dir();
  RunResult r = run_with_home({"projects", "use", "demo"}, "", home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Default project set to demo.\n");
  EXPECT_EQ(read_file(home + "/.config/quelt/context.json"), "{\n  \"project\": \"demo\"\n}");

  r = run_with_home({"--json", "projects", "use", "other one"}, "", home);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"command\":\"projects\",\"data\":{\"project\":\"other one\"},\"ok\":true}\n");
  EXPECT_EQ(read_file(home + "/.config/quelt/context.json"), "{\n  \"project\": \"other one\"\n}");

  // The saved project is what a command without flag or manifest project uses.
  std::string dir = temp_dir();
  write_file(dir + "/app.toml", "app = \"shop\"\nkind = \"worker\"\n[deploy]\nimage = \"i\"\n");
  r = run_with_home({"validate"}, dir, home);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ProjectsUse, Failures) {
  // With HOME unset the command exits 1.
  RunResult r = run_with_home({"projects", "use", "demo"}, "", std::nullopt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: HOME not set\n");

  std::string home = temp_dir();
  // A plain file where .config should be makes directory creation fail; the JSON error carries the
  // system's message.
  write_file(home + "/.config", "a file where the directory should be");
  r = run_with_home({"--json", "projects", "use", "demo"}, "", home);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(envelope(r.err)["error"]["message"], "Not a directory");
}

// Runs each of the three commands with LD_DEBUG=libs. Seeing libc.so proves the loader report was
// produced, so the absence of libcurl and quelt-net means neither was mapped.
TEST(ManifestCommands, NeverLoadTheNetworkStack) {
  std::string dir = temp_dir();
  std::string home = temp_dir();
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "--name", "shop"},
                                        {"validate", "--project", "p"}, {"projects", "use", "p"}}) {
    SCOPED_TRACE(args.front());
    RunOptions o;
    o.args = args;
    o.cwd = dir;
    o.env["HOME"] = home;
    // The dynamic loader reports every library it maps on standard error.
    o.env["LD_DEBUG"] = "libs";
    RunResult r = run(o);
    EXPECT_THAT(r.err, HasSubstr("libc.so"));  // the report is there at all
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("libcurl")));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("quelt-net")));
  }
}

/*
 * Checks how app.toml text becomes an AppToml, how an AppToml is written back out as text, and
 * which problems manifest_problems reports. parse_app_toml returns either the filled struct or an
 * error whose code is Usage and whose message starts with "invalid app.toml: ", plus a position
 * where one exists. load_app_toml reads app.toml from the current directory, so the ManifestFile
 * fixture moves into a fresh temporary directory for each test. The render tests feed
 * render_app_toml's output back through parse_app_toml and compare against the starting struct,
 * which makes the parser the judge of the renderer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "manifest.h"

using quelt::AppToml;
using quelt::Code;
using quelt::parse_app_toml;

namespace {

// Records a failure but still returns a default AppToml when parsing fails, so the calling test
// keeps running and reports its later mismatches too.
AppToml must_parse(const std::string& text) {
  auto m = parse_app_toml(text);
  // The conditional yields a std::string either way, so the error message is read only when there
  // is an error to read.
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  return m ? *m : AppToml{};
}

}  // namespace

// Comparing against a default-constructed AppToml with only app set proves that every other field
// keeps its default. The lines after it pin down the defaults that matter: kind is "web", and the
// optionals and the env map are empty.
TEST(ManifestLoad, OnlyAppTakesEveryDefault) {
  AppToml m = must_parse("app = \"shop\"\n");
  AppToml expected;
  expected.app = "shop";
  EXPECT_EQ(m, expected);
  EXPECT_EQ(m.kind, "web");
  EXPECT_FALSE(m.project);
  EXPECT_TRUE(m.env.empty());
  EXPECT_FALSE(m.static_site.spa);
  EXPECT_FALSE(m.scale.replicas);
}

// One table of each kind. The [env] keys are given as B then A, and the map still equals {A, B},
// because std::map orders its keys and not the file.
TEST(ManifestLoad, ReadsEveryTable) {
  AppToml m = must_parse(R"(app = "shop"
project = "demo"
kind = "cron"

[deploy]
image = "ghcr.io/acme/shop:1"

[http]
port = 8080
[http.checks]
path = "/healthz"
interval = "10s"
timeout = "2s"

[env]
B = "2"
A = "1"

[scale]
replicas = 3
size = "small-2"

[network]
network = "private"
security_groups = ["web", "db"]

[cron]
schedule = "*/5 * * * *"
command = ["bin/job", "--all"]

[static]
dir = "dist"
spa = true
not_found = "404.html"
immutable = ["/assets"]
)");
  EXPECT_EQ(m.app, "shop");
  EXPECT_EQ(m.project, "demo");
  EXPECT_EQ(m.kind, "cron");
  EXPECT_EQ(m.deploy.image, "ghcr.io/acme/shop:1");
  EXPECT_EQ(m.http.port, 8080);
  EXPECT_EQ(m.http.checks.path, "/healthz");
  EXPECT_EQ(m.http.checks.interval, "10s");
  EXPECT_EQ(m.http.checks.timeout, "2s");
  // The braces around the expected map keep the macro from splitting its initializer list at the
  // commas.
  EXPECT_EQ(m.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(m.scale.replicas, 3);
  EXPECT_EQ(m.scale.size, "small-2");
  EXPECT_EQ(m.network.network, "private");
  EXPECT_EQ(m.network.security_groups, (std::vector<std::string>{"web", "db"}));
  EXPECT_EQ(m.cron.schedule, "*/5 * * * *");
  EXPECT_EQ(m.cron.command, (std::vector<std::string>{"bin/job", "--all"}));
  EXPECT_EQ(m.static_site.dir, "dist");
  EXPECT_TRUE(m.static_site.spa);
  EXPECT_EQ(m.static_site.not_found, "404.html");
  EXPECT_EQ(m.static_site.immutable, (std::vector<std::string>{"/assets"}));
}

// The parser only checks types, so an empty app, an unknown kind, a negative port and negative
// replicas all load. An empty string or an empty array still counts as present, which is why the
// optionals below are engaged.
TEST(ManifestLoad, BlankIsPresentAndNothingIsCheckedForMeaning) {
  AppToml m = must_parse(R"(app = ""
kind = "spaceship"
[deploy]
image = ""
[http]
port = -1
[scale]
replicas = -3
size = "huge-9"
[network]
security_groups = []
)");
  EXPECT_EQ(m.app, "");
  EXPECT_EQ(m.kind, "spaceship");
  ASSERT_TRUE(m.deploy.image);
  EXPECT_EQ(*m.deploy.image, "");
  EXPECT_EQ(m.http.port, -1);
  EXPECT_EQ(m.scale.replicas, -3);
  EXPECT_EQ(m.scale.size, "huge-9");
  ASSERT_TRUE(m.network.security_groups);
  EXPECT_TRUE(m.network.security_groups->empty());
}

TEST(ManifestLoad, NonAsciiTextInStringsAndCommentsLoads) {
  // A byte order mark, then the same code points in every kind of string and in a comment.
  const std::string text =
      "\xEF\xBB\xBF" "app = \"a\xE2\x9D\xA4\xEF\xB8\x8F\"  # \xEF\xBA\xBF\n"
      "project = 'p\xEF\xBA\xBF'\n[env]\nA = \"\"\"x\xEF\xB8\x8F\"\"\"\"\nB = \'\'\'\xEF\xB8\x8F\'\'\'\n"
      "C = \"q\\\"\xEF\xB8\x8F\"\n";
  // The four quotes that close A leave one quote in the value, because TOML lets up to two quotes
  // sit just inside the closing delimiter.
  auto m = parse_app_toml(text);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->app, "a\xE2\x9D\xA4\xEF\xB8\x8F");
  EXPECT_EQ(m->project, "p\xEF\xBA\xBF");
  EXPECT_EQ(m->env.at("A"), "x\xEF\xB8\x8F\"");
  EXPECT_EQ(m->env.at("B"), "\xEF\xB8\x8F");
  EXPECT_EQ(m->env.at("C"), "q\"\xEF\xB8\x8F");
}

TEST(ManifestLoad, CodePointsTheReaderMisjudgesKeepTheirValue) {
  // One code point of each block the reader's whitespace test gets wrong (U+00E9,
  // U+2C60, U+3001, U+FE0F): right after a line-ending backslash, where whitespace
  // is skipped, in a quoted key, in a literal string, beside the private-use code
  // points U+F0000 and U+100000 + 3100 (past the stand-ins).
  const std::string text =
      "app = \"\"\"\\\n\xC3\xA9\xE2\xB1\xA0\xE3\x80\x81\xEF\xB8\x8F" "a\"\"\"\n[env]\n"
      "\"K\xC3\xA9\" = '\xF3\xB0\x80\x80\xF4\x80\xB0\x9C\xEF\xAC\xA6'\n";
  auto m = parse_app_toml(text);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->app, "\xC3\xA9\xE2\xB1\xA0\xE3\x80\x81\xEF\xB8\x8F" "a");
  EXPECT_EQ(m->env.at("K\xC3\xA9"), "\xF3\xB0\x80\x80\xF4\x80\xB0\x9C\xEF\xAC\xA6");
  // And they survive a render and a second load.
  auto again = parse_app_toml(render_app_toml(*m));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(render_app_toml(*again), render_app_toml(*m));
  EXPECT_EQ(again->app, m->app);
  EXPECT_EQ(again->env, m->env);
}

// A top-level image does not fill deploy.image, a misspelt replica leaves replicas empty, and
// whole unknown tables are skipped. None of them is an error.
TEST(ManifestLoad, UnknownKeysAreIgnoredEverywhere) {
  AppToml m = must_parse(R"(app = "shop"
image = "top-level-is-not-deploy"
colour = 3
[scale]
replica = "3"
[http.checks]
grace = 1
[extra]
anything = true
)");
  EXPECT_FALSE(m.deploy.image);
  EXPECT_FALSE(m.scale.replicas);
  EXPECT_FALSE(m.http.checks.path);
}

// An inline table and a dotted key reach the same fields as the [deploy] and [scale] headers.
TEST(ManifestLoad, InlineTablesAndDottedKeysAreTables) {
  AppToml m = must_parse("app = \"a\"\ndeploy = { image = \"x\" }\nscale.replicas = 2\n");
  EXPECT_EQ(m.deploy.image, "x");
  EXPECT_EQ(m.scale.replicas, 2);
}

// Every failure names what is wrong and where, after the fixed prefix.
TEST(ManifestLoad, ErrorsNameTheKeyAndItsPosition) {
  // text is the whole file. message is an expected prefix of the error, so a case can stop before
  // the position when the position is not its point.
  struct Case {
    const char* text;
    const char* message;
  };
  // Positions point at the offending value, for example column 7 in "app = 5". Errors about an
  // array of tables or an array of strings are checked without a position. A quoted env key keeps
  // its quotes in the path.
  const Case cases[] = {
      {"kind = \"web\"\n", "invalid app.toml: missing field `app` (at line 1, column 1)"},
      {"", "invalid app.toml: missing field `app` (at line 1, column 1)"},
      {"app = 5\n", "invalid app.toml: invalid type for `app`: expected a string, found an integer (at line 1, column 7)"},
      {"app = \"a\"\n[scale]\nreplicas = \"3\"\n",
       "invalid app.toml: invalid type for `scale.replicas`: expected an integer, found a string (at line 3, column 12)"},
      {"app = \"a\"\n[scale]\nreplicas = 3.0\n",
       "invalid app.toml: invalid type for `scale.replicas`: expected an integer, found a float (at line 3, column 12)"},
      {"app = \"a\"\n[env]\nPORT = 8080\n",
       "invalid app.toml: invalid type for `env.PORT`: expected a string, found an integer (at line 3, column 8)"},
      {"app = \"a\"\n[env]\n\"MY KEY\" = true\n",
       "invalid app.toml: invalid type for `env.\"MY KEY\"`: expected a string, found a boolean (at line 3, column 12)"},
      {"app = \"a\"\ndeploy = \"nginx\"\n",
       "invalid app.toml: invalid type for `deploy`: expected a table, found a string (at line 2, column 10)"},
      {"app = \"a\"\n[[deploy]]\nimage = \"x\"\n",
       "invalid app.toml: invalid type for `deploy`: expected a table, found an array"},
      {"app = \"a\"\n[http]\nchecks = \"/\"\n",
       "invalid app.toml: invalid type for `http.checks`: expected a table, found a string (at line 3, column 10)"},
      {"app = \"a\"\n[static]\nspa = \"true\"\n",
       "invalid app.toml: invalid type for `static.spa`: expected a boolean, found a string (at line 3, column 7)"},
      {"app = \"a\"\n[network]\nsecurity_groups = [\"web\", 1]\n",
       "invalid app.toml: invalid type for `network.security_groups[1]`: expected a string, found an integer "
       "(at line 3, column 27)"},
      {"app = \"a\"\n[cron]\ncommand = \"run.sh\"\n",
       "invalid app.toml: invalid type for `cron.command`: expected an array of strings, found a string"},
      // A wrong type is reported even when `app` is missing too: the first problem found wins.
      {"[scale]\nreplicas = \"3\"\n", "invalid app.toml: invalid type for `scale.replicas`"},
  };
  for (const Case& c : cases) {
    auto m = parse_app_toml(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().code, Code::Usage) << c.text;
    // rfind with position 0 can only match at the very start, so this is a starts-with test.
    EXPECT_EQ(m.error().message.rfind(c.message, 0), 0u) << c.text << "\n got: " << m.error().message;
  }
}

// Only the prefix and a position fragment are checked here, because the rest of a syntax error's
// text comes from the TOML reader.
TEST(ManifestLoad, SyntaxErrorsCarryTheReadersTextAndPosition) {
  struct Case {
    const char* text;
    const char* where;
  };
  // Each case sits beside the comment on its right. The U+100000 case needs the exact wording and
  // column, and the bad-byte cases need the column of the first offending byte.
  const Case cases[] = {
      {"app = \"a\"\napp = \"b\"\n", "(at line 2, column"},      // a key defined twice
      {"app = \"a\"\n[scale]\n[scale]\n", "(at line 3, column"},  // a table defined twice
      {"app = \"a\"\nport = \n", "(at line 2, column"},            // a value missing
      {"[[[ x", "(at line 1, column"},                           // no key after "[["
      {"app = \"a\"\n[[ [x]]\n", "(at line 2, column"},
      {"app = \"a\" \xEF\xB8\x8F\n", "(at line 1, column 11)"},  // a variation selector after a value
      {"\xEF\xBA\xBF = 1\napp = \"a\"\n", "(at line 1, column 1)"},
      // A malformed value whose look-ahead runs over a quote into such code points.
      {"app = -a0\"\xEF\xBA\xBF \n", "(at line 1, column"},
      {"app =+\"0\xC6\xAB\n", "(at line 1, column"},
      // U+100000, which the loader uses internally, is refused outright.
      {"app = \"\xF4\x80\x80\x80\"\n", "unsupported private-use character (at line 1, column 8)"},
      {"app = \"a\"\nb = \"\xC3\xA9\xFF\"\n", "invalid UTF-8 (at line 2, column 7)"},  // a stray byte
      {"app = \"\xED\xA0\x80\"\n", "invalid UTF-8 (at line 1, column 8)"},              // a surrogate
  };
  for (const Case& c : cases) {
    auto m = parse_app_toml(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().code, Code::Usage);
    EXPECT_EQ(m.error().message.rfind("invalid app.toml: ", 0), 0u) << m.error().message;
    EXPECT_NE(m.error().message.find(c.where), std::string::npos) << m.error().message;
  }
}

// The file-level half: run inside a scratch directory, then go back.
class ManifestFile : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in tmpl itself. If it fails, ASSERT_NE returns from SetUp early,
  // before the working directory changes.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/quelt-manifest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // This changes the working directory for the whole process, which is how load_app_toml, which
    // takes no path, finds the scratch file.
    std::filesystem::current_path(dir_);
  }
  // The old directory is restored before the scratch directory is removed, so the process never
  // sits in a deleted directory.
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // Binary mode writes the bytes exactly as given, which the non-UTF-8 case relies on.
  void write(const std::string& bytes) { std::ofstream(dir_ + "/app.toml", std::ios::binary) << bytes; }

  std::filesystem::path old_;
  std::string dir_;
};

// A missing file, a file whose bytes are not UTF-8, and a directory named app.toml all give
// NotFound. The first two also give the same message, which points to the init command.
TEST_F(ManifestFile, MissingUnreadableOrNotUtf8IsNotFound) {
  const std::string message = "no app.toml in the current directory (run `quelt init`)";
  auto missing = quelt::load_app_toml();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, Code::NotFound);
  EXPECT_EQ(missing.error().message, message);

  // The single byte after "caf" is not valid UTF-8, so this file is rejected like a missing one,
  // not as a Usage error.
  write("app = \"caf\xe9\"\n");
  auto latin1 = quelt::load_app_toml();
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().code, Code::NotFound);
  EXPECT_EQ(latin1.error().message, message);

  std::filesystem::remove(dir_ + "/app.toml");
  std::filesystem::create_directory(dir_ + "/app.toml");
  auto directory = quelt::load_app_toml();
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().code, Code::NotFound);
}

// The second file overwrites the first. It must fail with Usage, which shows that each call parses
// the file on disk again rather than reusing the earlier result.
TEST_F(ManifestFile, ReadsTheFileAfreshEachTime) {
  write("app = \"one\"\n");
  auto first = quelt::load_app_toml();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->app, "one");
  write("app = \"two\"\n[scale]\nreplicas = \"x\"\n");
  auto second = quelt::load_app_toml();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, Code::Usage);
}

// Every field is set to a value that needs quoting or escaping when written: quotes, backslashes,
// a tab, a newline, control bytes, non-ASCII text, env keys with spaces, dots or no characters at
// all, and an empty list that must stay present.
TEST(ManifestRender, RoundTripsEveryKeyAndAwkwardText) {
  AppToml m;
  m.app = "say \"hi\" \\ to\tthe\nworld \x01\x7f caf\xc3\xa9 \xf0\x9f\x9a\x80";
  m.project = "p'q";
  m.kind = "static";
  m.deploy.image = "reg/x:\"1\"";
  m.http.port = 0;
  m.http.checks.path = "/h";
  m.http.checks.interval = "1m";
  m.http.checks.timeout = "";
  m.env = {{"PLAIN_KEY-1", "v"}, {"with space", "a\\b"}, {"dotted.key", "\"q\""}, {"", "empty key"}};
  // The smallest int64 is written as a subtraction, because 9223372036854775808 on its own does
  // not fit in a signed 64-bit literal.
  m.scale.replicas = -9223372036854775807 - 1;
  m.scale.size = "small-1";
  m.network.network = "n";
  m.network.security_groups = std::vector<std::string>{};
  m.cron.schedule = "@daily";
  m.cron.command = std::vector<std::string>{"sh", "-c", "echo \"$X\""};
  m.static_site.dir = "dist";
  m.static_site.spa = true;
  m.static_site.not_found = "404.html";
  m.static_site.immutable = std::vector<std::string>{"/a", "/b"};

  std::string text = quelt::render_app_toml(m);
  auto back = parse_app_toml(text);
  ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << text;
  // The AppToml equality operator compares every field, so this one check covers the whole round
  // trip.
  EXPECT_EQ(*back, m) << text;
}

// Each of the two invalid bytes becomes its own three-byte replacement sequence, while the valid
// text around them stays as it was.
TEST(ManifestRender, InvalidUtf8IsReplacedSoTheFileStillLoads) {
  AppToml m;
  m.app = "bad\xff\xfe name";
  auto back = parse_app_toml(quelt::render_app_toml(m));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->app, "bad\xef\xbf\xbd\xef\xbf\xbd name");
}

// Without a port, no [http] header is written. [http.checks] is still written, directly followed
// by [env]. With a port, [http] comes first, holding just that port.
TEST(ManifestRender, HttpHeaderOnlyWithAPortOfItsOwn) {
  AppToml m;
  m.app = "w";
  m.kind = "worker";
  std::string text = quelt::render_app_toml(m);
  EXPECT_EQ(text.find("[http]"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\n[http.checks]\n\n[env]\n"), std::string::npos) << text;
  m.http.port = 9000;
  text = quelt::render_app_toml(m);
  EXPECT_NE(text.find("\n\n[http]\nport = 9000\n\n[http.checks]\n"), std::string::npos) << text;
}

// want lists the problems in the order manifest_problems reports them: app first, then image, then
// port or schedule.
TEST(ManifestProblems, ImageIsRequiredForEveryKindButAStaticSite) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const char* image = "[deploy].image is required (or pass --image at deploy)";
  const char* schedule = "[cron].schedule is required for a cron app";
  const char* port = "[http].port is required for a web app";
  // A blank app such as " " counts as missing. kind must equal "static" exactly, so "Static" and
  // "static " still need an image. A web app also needs a port, and a cron app a schedule.
  const Case cases[] = {
      // A static site deploys the artifact packed from [static] dir ("dist" when unset).
      {"app = \"s\"\nkind = \"static\"\n", {}},
      {"app = \"s\"\nkind = \"static\"\n[static]\ndir = \"public\"\n[deploy]\nimage = \"\"\n", {}},
      {"app = \" \"\nkind = \"static\"\n", {"`app` is required"}},
      // Only the exact kind: anything else still needs its image.
      {"app = \"s\"\nkind = \"Static\"\n", {image}},
      {"app = \"s\"\nkind = \"static \"\n", {image}},
      {"app = \"w\"\n", {image, port}},
      {"app = \"w\"\n[deploy]\nimage = \" \"\n[http]\nport = 8080\n", {image}},
      {"app = \"w\"\n[deploy]\nimage = \"nginx\"\n[http]\nport = 8080\n", {}},
      {"app = \"c\"\nkind = \"cron\"\n", {image, schedule}},
      {"app = \"c\"\nkind = \"cron\"\n[deploy]\nimage = \"job\"\n[cron]\nschedule = \"* * * * *\"\n", {}},
      {"app = \"\"\nkind = \"worker\"\n", {"`app` is required", image}},
  };
  // must_parse records a failure if a case stops loading, so a typo in a case cannot pass as a
  // parse error.
  for (const Case& c : cases) EXPECT_EQ(quelt::manifest_problems(must_parse(c.text)), c.want) << c.text;
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "context.h"
#include "fake_plane.h"

using quelt::AppToml;
using Cli = quelt::Overrides;
using quelt::Code;

namespace {

const char* kNoProject = "no project — pass --project, set it in app.toml, or `quelt projects use <p>`";
const char* kNoApp = "no app — pass -a/--app or run inside a directory with an app.toml";

// Points HOME at a scratch directory for the test, and puts it back afterwards.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    char tmpl[] = "/tmp/quelt-context-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    else unsetenv("HOME");
    std::filesystem::remove_all(home_);
  }
  std::string context_file() const { return home_ + "/.config/quelt/context.json"; }
  void save_context(const std::string& text) {
    std::filesystem::create_directories(home_ + "/.config/quelt");
    std::ofstream(context_file(), std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::optional<std::string> old_home_;
  std::string home_;
};

AppToml manifest_with_project(std::optional<std::string> project) {
  AppToml m;
  m.app = "shop";
  m.project = std::move(project);
  return m;
}

Cli with_flags(std::optional<std::string> project, std::optional<std::string> app = std::nullopt) {
  Cli cli;
  cli.project = std::move(project);
  cli.app = std::move(app);
  return cli;
}

}  // namespace

TEST_F(ContextTest, ContextPathFollowsHome) {
  EXPECT_EQ(quelt::context_path(), context_file());
  unsetenv("HOME");
  EXPECT_FALSE(quelt::context_path());
  setenv("HOME", "/home/\xff", 1);
  EXPECT_FALSE(quelt::context_path());
}

TEST_F(ContextTest, ProjectPrecedenceFlagThenManifestThenSaved) {
  save_context(R"({"project": "b"})");
  AppToml manifest = manifest_with_project("a");
  struct Case {
    std::optional<std::string> flag;
    std::optional<AppToml> manifest;
    std::optional<std::string> want;  // nothing: the "no project" error
  };
  const Case cases[] = {
      {"c", manifest, "c"},
      {std::nullopt, manifest, "a"},
      {std::nullopt, manifest_with_project(std::nullopt), "b"},
      {std::nullopt, std::nullopt, "b"},
      {" spaced ", manifest, " spaced "},  // returned as given, not trimmed
      // A blank source decides and fails; it never falls through to the next.
      {"", manifest, std::nullopt},
      {" \t", std::nullopt, std::nullopt},
      {std::nullopt, manifest_with_project("  "), std::nullopt},
  };
  for (const Case& c : cases) {
    auto project = quelt::resolve_project(with_flags(c.flag), c.manifest);
    if (c.want) {
      ASSERT_TRUE(project.has_value()) << c.flag.value_or("(none)");
      EXPECT_EQ(*project, *c.want);
    } else {
      ASSERT_FALSE(project.has_value()) << c.flag.value_or("(none)");
      EXPECT_EQ(project.error().code, Code::Usage);
      EXPECT_EQ(project.error().message, kNoProject);
    }
  }
}

TEST_F(ContextTest, UnusableSavedContextCountsAsNone) {
  const char* unusable[] = {
      R"({"project": 7})", R"({"project": null})", R"(["project"])", R"("demo")", "{not json", "",
      R"({"other": "x"})",
  };
  for (const char* text : unusable) {
    save_context(text);
    auto project = quelt::resolve_project(Cli{}, std::nullopt);
    ASSERT_FALSE(project.has_value()) << text;
    EXPECT_EQ(project.error().message, kNoProject);
  }
  std::filesystem::remove(context_file());
  EXPECT_FALSE(quelt::resolve_project(Cli{}, std::nullopt).has_value());
  save_context(R"({"project": "b"})");
  unsetenv("HOME");
  EXPECT_FALSE(quelt::resolve_project(Cli{}, std::nullopt).has_value());
}

TEST_F(ContextTest, AppFromFlagThenManifestOnly) {
  save_context(R"({"project": "b", "app": "saved-apps-are-not-a-thing"})");
  AppToml manifest = manifest_with_project("a");
  EXPECT_EQ(*quelt::resolve_app(with_flags(std::nullopt, "web"), manifest), "web");
  EXPECT_EQ(*quelt::resolve_app(with_flags(std::nullopt), manifest), "shop");
  for (const auto& [flag, m] : std::vector<std::pair<std::optional<std::string>, std::optional<AppToml>>>{
           {std::nullopt, std::nullopt}, {"", manifest}, {std::nullopt, AppToml{}}}) {
    auto app = quelt::resolve_app(with_flags(std::nullopt, flag), m);
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().code, Code::Usage);
    EXPECT_EQ(app.error().message, kNoApp);
  }
}

TEST_F(ContextTest, SaveDefaultProjectCreatesDirectoriesAndReplacesTheFile) {
  ASSERT_FALSE(quelt::save_default_project("demo"));
  EXPECT_EQ(read(context_file()), "{\n  \"project\": \"demo\"\n}");

  save_context(R"({"project": "old", "extra": true})");
  ASSERT_FALSE(quelt::save_default_project("caf\xc3\xa9 \"q\""));
  EXPECT_EQ(read(context_file()), "{\n  \"project\": \"caf\xc3\xa9 \\\"q\\\"\"\n}");
  EXPECT_EQ(*quelt::resolve_project(Cli{}, std::nullopt), "caf\xc3\xa9 \"q\"");
}

TEST_F(ContextTest, SaveDefaultProjectFailures) {
  unsetenv("HOME");
  auto no_home = quelt::save_default_project("demo");
  ASSERT_TRUE(no_home);
  EXPECT_EQ(no_home->code, Code::Failure);
  EXPECT_EQ(no_home->message, "HOME not set");

  // `.config` is a file, so the directory cannot be made.
  setenv("HOME", home_.c_str(), 1);
  std::ofstream(home_ + "/.config") << "x";
  auto blocked = quelt::save_default_project("demo");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->code, Code::Failure);
  EXPECT_EQ(blocked->message, "Not a directory");
}

// The shared sequence, up to the steps that need no network.
TEST_F(ContextTest, SequenceTreatsAnUnusableManifestAsNone) {
  std::filesystem::path old = std::filesystem::current_path();
  std::string dir = home_ + "/work";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  struct Restore {
    std::filesystem::path to;
    ~Restore() { std::filesystem::current_path(to); }
  } restore{old};

  // No manifest, nothing saved: the project error comes first, before the app's.
  auto none = quelt::resolve_context(Cli{}, quelt::ContextStep::App);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, kNoProject);

  std::ofstream(dir + "/app.toml") << "app = \"shop\"\nproject = \"demo\"\n";
  auto from_manifest = quelt::resolve_context(Cli{}, quelt::ContextStep::App);
  ASSERT_TRUE(from_manifest.has_value()) << from_manifest.error().message;
  EXPECT_TRUE(from_manifest->manifest);
  EXPECT_EQ(from_manifest->project, "demo");
  EXPECT_EQ(from_manifest->app, "shop");
  EXPECT_FALSE(from_manifest->api);

  // Stopping after the project does not ask for an app.
  std::ofstream(dir + "/app.toml") << "project = \"demo\"\n";
  auto project_only = quelt::resolve_context(Cli{}, quelt::ContextStep::Project);
  EXPECT_FALSE(project_only.has_value());  // malformed (no `app`): no manifest, so no project either
  auto flagged = quelt::resolve_context(with_flags("p"), quelt::ContextStep::Project);
  ASSERT_TRUE(flagged.has_value());
  EXPECT_FALSE(flagged->manifest);
  EXPECT_EQ(flagged->project, "p");

  // A malformed manifest is silently no manifest; the flags carry the command.
  std::ofstream(dir + "/app.toml") << "app = \"shop\"\n[scale]\nreplicas = \"3\"\n";
  auto malformed = quelt::resolve_context(with_flags("p", "web"), quelt::ContextStep::App);
  ASSERT_TRUE(malformed.has_value());
  EXPECT_FALSE(malformed->manifest);
  EXPECT_EQ(malformed->app, "web");
  auto no_app = quelt::resolve_context(with_flags("p"), quelt::ContextStep::App);
  ASSERT_FALSE(no_app.has_value());
  EXPECT_EQ(no_app.error().message, kNoApp);
}

TEST_F(ContextTest, SequenceConnectsAndFindsTheAppId) {
  using quelt::test::FakePlane;
  using quelt::test::Reply;
  // The process-wide HTTP client keeps its connection open for good, and a plane
  // being destroyed would wait for that connection to time out: keep it alive too.
  static FakePlane& plane = *new FakePlane;
  plane.on("GET", "/v1/projects/demo/apps",
           Reply::json(quelt::json::parse(R"([{"metadata":{"id":"id-1"},"spec":{"name":"web"}}])")));
  auto no_proxies = quelt::test::without_proxies();
  quelt::test::ScopedEnv env;
  for (const auto& [name, value] : plane.env()) env.set(name, value);

  auto ctx = quelt::resolve_context(with_flags("demo", "web"), quelt::ContextStep::AppId);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
  EXPECT_EQ(ctx->app_id, "id-1");
  ASSERT_TRUE(ctx->api);
  EXPECT_EQ(ctx->api->base_url(), plane.url());

  // Stopping at the connection makes no request at all.
  auto connected = quelt::resolve_context(with_flags("demo", "web"), quelt::ContextStep::Connect);
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(plane.requests().size(), 1u);

  auto missing = quelt::resolve_context(with_flags("demo", "api"), quelt::ContextStep::AppId);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, Code::NotFound);
  EXPECT_EQ(missing.error().message, "app 'api' not found in project demo");
  plane.expect_no_surprises();

  // Without a login the sequence stops before any request.
  env.set("QUELT_API_TOKEN", std::nullopt);
  auto logged_out = quelt::resolve_context(with_flags("demo", "web"), quelt::ContextStep::AppId);
  ASSERT_FALSE(logged_out.has_value());
  EXPECT_EQ(logged_out.error().code, Code::Auth);
  EXPECT_EQ(plane.requests().size(), 2u);
}

// The one change made to a user's Docker configuration, and the file replacement
// that makes it safe.
#include "docker_config.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "atomic_file.h"
#include "fake_plane.h"  // ScopedEnv
#include "harness.h"
#include "json_util.h"
#include "test_names.h"

namespace {

// json::parse throws on invalid text, so this is used only where the file is expected to hold
// valid JSON.
json read_json(const std::string& path) { return json::parse(read_file(path)); }

// Masking with 07777 keeps the permission bits, including setuid, setgid and sticky, and drops the
// file-type bits.
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in `dir` other than `keep`: what a failed or finished write left behind.
std::vector<std::string> leftovers(const std::string& dir, const std::string& keep) {
  // Only the top level of dir is listed, and entries are compared by file name alone.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != keep) names.push_back(e.path().filename().string());
  }
  return names;
}

}  // namespace

TEST(DockerConfig, NewFileHoldsOnlyTheHelperAndIsPrivate) {
  std::string dir = temp_dir();
  std::string path = dir + "/config.json";
  ASSERT_EQ(quelt::set_cred_helper(path, "reg.example:5000", "quelt"), std::nullopt);
  // A new file holds two-space indented JSON with no trailing newline. It gets mode 0600, and no
  // temporary file is left beside it.
  EXPECT_EQ(read_file(path), "{\n  \"credHelpers\": {\n    \"reg.example:5000\": \"quelt\"\n  }\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(leftovers(dir, "config.json").empty());
}

TEST(DockerConfig, EveryOtherMemberKeepsItsValue) {
  struct Case {
    const char* name;
    std::string before;
    json expected;
  };
  // Unrelated members survive unchanged, including the float 1.5 and an unsigned integer above the
  // int64 range. A credHelpers value that is a string or null is replaced by an object holding
  // just the one entry.
  const std::vector<Case> cases = {
      {"other hosts and members",
       R"({"auths": {"ghcr.io": {"auth": "dXNlcjpwdw=="}}, "credHelpers": {"gcr.io": "gcloud"},
           "proxies": {"default": {"httpProxy": "http://p:3128"}}, "n": 1.5, "big": 12345678901234567890})",
       {{"auths", {{"ghcr.io", {{"auth", "dXNlcjpwdw=="}}}}},
        {"credHelpers", {{"gcr.io", "gcloud"}, {"reg", "quelt"}}},
        {"proxies", {{"default", {{"httpProxy", "http://p:3128"}}}}},
        {"n", 1.5},
        {"big", 12345678901234567890ull}}},
      {"an earlier helper for the host is replaced", R"({"credHelpers": {"reg": "other"}})",
       {{"credHelpers", {{"reg", "quelt"}}}}},
      {"credHelpers that is a string", R"({"credHelpers": "oops", "x": true})",
       {{"credHelpers", {{"reg", "quelt"}}}, {"x", true}}},
      {"credHelpers that is null", R"({"credHelpers": null})", {{"credHelpers", {{"reg", "quelt"}}}}},
  };
  for (const Case& c : cases) {
    std::string path = temp_dir() + "/config.json";
    write_file(path, c.before);
    ASSERT_EQ(quelt::set_cred_helper(path, "reg", "quelt"), std::nullopt) << c.name;
    EXPECT_EQ(read_json(path), c.expected) << c.name;
    // Twice: still exactly one entry for the host.
    ASSERT_EQ(quelt::set_cred_helper(path, "reg", "quelt"), std::nullopt) << c.name;
    EXPECT_EQ(read_json(path), c.expected) << c.name;
  }
}

TEST(DockerConfig, AFileThatIsNotAJsonObjectIsRefusedAndLeftAlone) {
  struct Case {
    std::string content;
    const char* says;
  };
  // Each of these inputs is refused: truncated text, an empty file, a duplicate key, an array, a
  // string, and an invalid UTF-8 byte. The message starts with the path and the reason.
  const std::vector<Case> cases = {
      {"{\"auths\": {", "is not valid JSON"},
      {"", "is not valid JSON"},
      {"{\"a\": 1, \"a\": 2}", "is not valid JSON"},
      {"[\"credHelpers\"]", "holds a JSON array, not an object"},
      {"\"text\"", "holds a JSON string, not an object"},
      {"{\"a\": \"\xff\"}", "is not valid JSON"},
  };
  for (const Case& c : cases) {
    std::string dir = temp_dir();
    std::string path = dir + "/config.json";
    write_file(path, c.content);
    ::chmod(path.c_str(), 0640);
    auto err = quelt::set_cred_helper(path, "reg", "quelt");
    ASSERT_TRUE(err.has_value()) << c.content;
    EXPECT_THAT(*err, StartsWith(path + " " + c.says)) << c.content;
    EXPECT_THAT(*err, HasSubstr("left as it is")) << c.content;
    // A refusal rewrites nothing. The content and the 0640 mode set above are unchanged, and no
    // temporary file is left.
    EXPECT_EQ(read_file(path), c.content);
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_TRUE(leftovers(dir, "config.json").empty()) << c.content;
  }

  // Something that cannot be read at all (here a directory) is refused as well.
  std::string dir = temp_dir();
  // The path exists but cannot be read as a file, which produces the "cannot read <path>: " form
  // instead of a JSON complaint.
  std::filesystem::create_directory(dir + "/config.json");
  auto err = quelt::set_cred_helper(dir + "/config.json", "reg", "quelt");
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(*err, StartsWith("cannot read " + dir + "/config.json: "));
}

TEST(DockerConfig, ALinkIsFollowedAndTheOldModeKept) {
  std::string dir = temp_dir();
  std::filesystem::create_directories(dir + "/dotfiles");
  std::string target = dir + "/dotfiles/docker.json";
  write_file(target, R"({"auths": {}})");
  ::chmod(target.c_str(), 0640);
  std::string link = dir + "/config.json";
  std::filesystem::create_symlink("dotfiles/docker.json", link);

  // The write goes through the link. The link itself stays in place with its relative target, and
  // the target file is rewritten while keeping its 0640 mode.
  ASSERT_EQ(quelt::set_cred_helper(link, "reg", "quelt"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "dotfiles/docker.json");
  EXPECT_EQ(read_json(target), (json{{"auths", json::object()}, {"credHelpers", {{"reg", "quelt"}}}}));
  EXPECT_EQ(mode_of(target), 0640u);

  // A dangling link creates its target.
  std::string dangling = temp_dir() + "/config.json";
  std::filesystem::create_symlink("real.json", dangling);
  // With a dangling link, the missing target file is created through the link, and the link
  // remains a link.
  ASSERT_EQ(quelt::set_cred_helper(dangling, "reg", "quelt"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(read_json(dangling), (json{{"credHelpers", {{"reg", "quelt"}}}}));

  // A loop of links is an error, not a hang.
  std::string loop_dir = temp_dir();
  std::filesystem::create_symlink("b", loop_dir + "/a");
  std::filesystem::create_symlink("a", loop_dir + "/b");
  // Two links that point at each other make resolution fail. The error names the path that was
  // given.
  auto err = quelt::set_cred_helper(loop_dir + "/a", "reg", "quelt");
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(*err, HasSubstr(loop_dir + "/a"));
}

TEST(DockerConfig, DirectoryFollowsDockerConfigThenHome) {
  // A non-blank DOCKER_CONFIG is used as it is. Whitespace-only counts as unset and falls back to
  // HOME/.docker, which is displayed as "~/.docker". With no DOCKER_CONFIG, an unset or empty HOME
  // is an error.
  quelt::test::ScopedEnv env{{"DOCKER_CONFIG", "/etc/dc"}, {"HOME", "/home/u"}};
  EXPECT_EQ(quelt::docker_config_dir()->dir, "/etc/dc");
  env.set("DOCKER_CONFIG", "  ");
  EXPECT_EQ(quelt::docker_config_dir()->dir, "/home/u/.docker");
  EXPECT_EQ(quelt::docker_config_dir()->display, "~/.docker");
  env.set("DOCKER_CONFIG", std::nullopt);
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    env.set("HOME", home);
    auto dir = quelt::docker_config_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "HOME not set");
  }
}

TEST(ReplaceFile, FailureLeavesTheOldFileAndNoTemporaryFile) {
  std::string dir = temp_dir();
  // rename() cannot put a file over a directory: the very last step fails.
  std::filesystem::create_directories(dir + "/target/inside");
  // replace_file returns an errno value, or 0 on success. A directory at the target makes the
  // final rename fail with EISDIR, and the temporary file is removed.
  EXPECT_EQ(quelt::replace_file(dir + "/target", "new", 0600), EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/target/inside"));
  EXPECT_TRUE(leftovers(dir, "target").empty());

  // A missing parent directory fails with ENOENT.
  EXPECT_EQ(quelt::replace_file(dir + "/missing/file", "x", 0600), ENOENT);

  std::string file = dir + "/f";
  write_file(file, "old");
  ASSERT_EQ(quelt::replace_file(file, "new contents", 0604), 0);
  EXPECT_EQ(read_file(file), "new contents");
  // The mode passed in is applied even when replacing an existing file. The only other entry left
  // in dir is the earlier target directory.
  EXPECT_EQ(mode_of(file), 0604u);
  EXPECT_EQ(leftovers(dir, "f"), std::vector<std::string>{"target"});
}

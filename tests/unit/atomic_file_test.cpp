// Files replaced and created whole: concurrent writers, writers killed mid-way,
// and creation that never replaces what is there.
#include "atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "context.h"
#include "credentials.h"
#include "harness.h"
#include "identity.h"

namespace {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Two processes refreshing the same session at once: every load in between, and
// the file at the end, is one writer's whole session, never a mix.
TEST(CrashSafeFiles, TwoWritersNeverTearTheCredentials) {
  quelt::test::IsolatedEnv iso;
  ASSERT_FALSE((quelt::Credentials{"https://api.example", "acct", "s-0-0", "r-0-0"}.save()));
  constexpr int kRounds = 1000;
  std::vector<pid_t> writers;
  for (int w = 1; w <= 2; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Different lengths, so a mix of the two would show.
      std::string pad(w == 1 ? 3 : 3000, static_cast<char>('a' + w));
      for (int i = 0; i < kRounds; ++i) {
        std::string tag = std::to_string(w) + "-" + std::to_string(i);
        if (quelt::Credentials{"https://api.example", "acct", "s-" + tag + pad, "r-" + tag}.save()) _exit(1);
      }
      _exit(0);
    }
    writers.push_back(pid);
  }

  int loads = 0, bad = 0;
  auto check = [&] {
    ++loads;
    auto c = quelt::Credentials::load();
    if (!c) return ++bad, void();
    // The session and the refresh token come from the same save.
    std::string tag = c->refresh_token.substr(2);
    if (c->session_token.compare(0, 2 + tag.size(), "s-" + tag) != 0) ++bad;
  };
  for (;;) {
    check();
    int status = 0;
    bool running = false;
    for (pid_t pid : writers)
      if (waitpid(pid, &status, WNOHANG) == 0) running = true;
    if (!running) break;
  }
  check();
  for (pid_t pid : writers) waitpid(pid, nullptr, 0);
  EXPECT_EQ(bad, 0) << "of " << loads << " loads";
  EXPECT_GT(loads, 1);
  EXPECT_EQ(names_in(std::filesystem::path(iso.credentials_file()).parent_path()),
            std::vector<std::string>{"credentials.json"});
}

// A writer killed at any point leaves the old file or the new one, whole.
TEST(CrashSafeFiles, AKilledWriterLeavesTheOldOrTheNewFile) {
  const std::string dir = quelt::test::temp_dir();
  const std::string path = dir + "/state.json";
  const std::string small(10, 'a');
  const std::string large(512 * 1024, 'b');  // big enough that a kill lands mid-write
  ASSERT_EQ(quelt::replace_file(path, small, 0600), 0);

  std::mt19937 rng(std::random_device{}());
  int saw_small = 0, saw_large = 0;
  for (int round = 0; round < 30; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) quelt::replace_file(path, i % 2 ? small : large, 0600);
    }
    usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(rng));
    kill(pid, SIGKILL);
    int status = wait_for(pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string now = quelt::test::read_file(path);
    if (now == small) ++saw_small;
    else if (now == large) ++saw_large;
    else FAIL() << "round " << round << ": a file of " << now.size() << " bytes, neither old nor new";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(saw_small + saw_large, 30);
}

TEST(CreateFile, WritesANewFileAndNeverReplacesAnything) {
  const std::string dir = quelt::test::temp_dir();
  const std::string path = dir + "/app.toml";
  ::mode_t old = umask(022);
  EXPECT_EQ(quelt::create_file(path, "app = \"web\"\n", 0666), 0);
  umask(old);
  EXPECT_EQ(quelt::test::read_file(path), "app = \"web\"\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the umask narrows a new file";

  EXPECT_EQ(quelt::create_file(path, "other", 0666), EEXIST);
  EXPECT_EQ(quelt::test::read_file(path), "app = \"web\"\n");

  const std::string dangling = dir + "/link.toml";
  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(quelt::create_file(dangling, "x", 0666), EEXIST);
  EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere")) << "the link was not followed";
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"app.toml", "link.toml"})) << "no temporary file is left";
}

// The umask of the test process, set for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PrivateDirs, EveryNewDirectoryIs0700WhateverTheUmask) {
  const std::string base = quelt::test::temp_dir();
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    ScopedUmask umask(mask);
    const std::string top = base + "/m" + std::to_string(mask);
    EXPECT_EQ(quelt::create_private_dirs(top + "/a//b/c"), 0);
    for (const char* d : {"", "/a", "/a/b", "/a/b/c"}) EXPECT_EQ(mode_of(top + d), 0700u) << mask << d;
  }
  // Directories already there keep their mode; something else in the way is refused.
  ScopedUmask umask(0);
  ASSERT_EQ(::mkdir((base + "/open").c_str(), 0755), 0);
  EXPECT_EQ(quelt::create_private_dirs(base + "/open/inner"), 0);
  EXPECT_EQ(mode_of(base + "/open"), 0755u);
  EXPECT_EQ(mode_of(base + "/open/inner"), 0700u);
  EXPECT_EQ(quelt::create_private_dirs(base + "/open/inner"), 0);
  quelt::test::write_file(base + "/file", "x");
  EXPECT_EQ(quelt::create_private_dirs(base + "/file/below"), ENOTDIR);
  EXPECT_EQ(quelt::create_private_dirs(base + "/file"), ENOTDIR);
  EXPECT_EQ(quelt::create_private_dirs(""), ENOENT);
}

// Under umask 000 quelt's configuration directory is still the user's alone, made
// by whichever file lands in it first.
TEST(PrivateDirs, TheConfigurationDirectoryIsCreated0700) {
  for (int which = 0; which < 2; ++which) {
    quelt::test::IsolatedEnv iso;
    ScopedUmask umask(0);
    if (which == 0) {
      ASSERT_FALSE((quelt::Credentials{"https://api.example", "acct", "s", "r"}.save()));
    } else {
      ASSERT_FALSE(quelt::save_default_project("demo"));
    }
    EXPECT_EQ(mode_of(iso.home() + "/.config"), 0700u) << which;
    EXPECT_EQ(mode_of(iso.home() + "/.config/quelt"), 0700u) << which;
  }
}

}  // namespace

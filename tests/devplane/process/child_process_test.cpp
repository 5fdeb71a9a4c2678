// Starting a child: what it starts with, that it dies with the thread that started
// it, short tools run to their end, and killing a whole process tree.
#include "process/child_process.h"

#include <pwd.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "runtime_support.h"

namespace devplane {
namespace {

using quelt::test::read_file;
using quelt::test::temp_dir;
using runtime::test::eventually;
using runtime::test::process_with;
using ::testing::HasSubstr;

// A sleep argument no other test's process has.
std::string marker(const std::string& tag) { return "1000." + std::to_string(::getpid()) + tag; }

// `script` run by sh. The markers it sleeps for reach it as $M1, $M2 … so that only
// the sleeps carry them on their command lines, not the shell.
SpawnOptions shell(const std::string& script, const std::vector<std::string>& markers = {}) {
  SpawnOptions o;
  o.argv = {"sh", "-c", script};
  for (std::size_t i = 0; i < markers.size(); ++i) o.env.push_back("M" + std::to_string(i + 1) + "=" + markers[i]);
  return o;
}

TEST(ChildProcess, StartsWithItsEnvironmentDirectoryAndLog) {
  const std::string dir = temp_dir();
  ::setenv("QUELT_TEST_INHERITED", "from-devplane", 1);
  struct Case {
    BaseEnvironment base;
    const char* printed;
  } cases[] = {
      {BaseEnvironment::Minimal, "lang=C\nextra=1\ninherited=\n"},
      {BaseEnvironment::Inherited, "extra=1\ninherited=from-devplane\n"},
      {BaseEnvironment::Empty, "lang=\nextra=1\ninherited=\n"},
  };
  for (const Case& c : cases) {
    SpawnOptions o = shell("echo \"lang=$LANG\"; echo \"extra=$EXTRA\"; echo \"inherited=$QUELT_TEST_INHERITED\"; "
                           "pwd; echo oops >&2; exit 3");
    o.argv[0] = "/bin/sh";  // no PATH to find it on in an empty environment
    o.env = {"EXTRA=1"};
    o.base = c.base;
    o.cwd = dir;
    o.log_path = dir + "/child.log";
    ::unlink(o.log_path.c_str());
    Child child;
    ASSERT_TRUE(child.start(o));
    ASSERT_TRUE(child.wait_exit(std::chrono::seconds(10)));
    EXPECT_EQ(child.exit_code(), 3);
    EXPECT_THAT(read_file(o.log_path), HasSubstr(std::string(c.printed) + dir + "\noops\n"))
        << static_cast<int>(c.base);
  }
  ::unsetenv("QUELT_TEST_INHERITED");
}

TEST(ChildProcess, AProgramThatCannotRunExitsWith127AndSaysWhy) {
  const std::string log = temp_dir() + "/child.log";
  SpawnOptions o;
  o.argv = {"quelt-no-such-program", "x"};
  o.log_path = log;
  Child child;
  ASSERT_TRUE(child.start(o));
  ASSERT_TRUE(child.wait_exit(std::chrono::seconds(10)));
  EXPECT_EQ(child.exit_code(), 127);
  EXPECT_EQ(read_file(log), "cannot start quelt-no-such-program: No such file or directory\n");
}

// The kernel's parent-death signal is cleared by a change of user; set before the
// switch it would never come, and the child would outlive devplane.
TEST(ChildProcess, DiesWithTheThreadThatStartedItEvenAsAnotherUser) {
  std::optional<RunAs> nobody;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    nobody = RunAs{pw->pw_uid, pw->pw_gid};
  }
  const std::string log = temp_dir() + "/child.log";
  SpawnOptions o = shell("id -u; exec sleep \"$M1\"", {marker("1")});
  o.run_as = nobody;
  o.log_path = log;
  o.death_signal = SIGKILL;
  Child child;
  std::thread starter([&] {
    ASSERT_TRUE(child.start(o));
    // Ends once the child runs its command, past the point where it asked for the signal.
    eventually([&] { return !read_file(log).empty(); });
  });
  starter.join();  // the thread that started it is gone: the kernel kills the child
  ASSERT_TRUE(child.wait_exit(std::chrono::seconds(10))) << "the child outlived the thread that started it";
  EXPECT_EQ(child.exit_code(), 128 + SIGKILL);
  if (nobody) {
    EXPECT_EQ(read_file(log), std::to_string(nobody->uid) + "\n") << "it ran as the other user";
  }
}

TEST(ChildProcess, StopAsksThenKillsAfterTheGrace) {
  const std::string log = temp_dir() + "/polite.log";
  SpawnOptions asked = shell("trap 'exit 7' TERM; echo ready; while true; do sleep 0.05; done");
  asked.log_path = log;
  Child polite;
  ASSERT_TRUE(polite.start(asked));
  ASSERT_TRUE(eventually([&] { return read_file(log) == "ready\n"; }));
  auto begun = std::chrono::steady_clock::now();
  polite.stop(SIGTERM, std::chrono::seconds(10));
  EXPECT_EQ(polite.exit_code(), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << "no wait for the grace";

  const std::string sleeper = marker("2");
  Child stubborn;
  ASSERT_TRUE(stubborn.start(shell("trap '' TERM; sleep \"$M1\"; true", {sleeper})));
  ASSERT_TRUE(eventually([&] { return process_with(sleeper); }));
  begun = std::chrono::steady_clock::now();
  stubborn.stop(SIGTERM, std::chrono::milliseconds(500));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(500)) << "the grace was given";
  EXPECT_EQ(stubborn.exit_code(), 128 + SIGKILL);
  EXPECT_FALSE(stubborn.running());
  EXPECT_TRUE(eventually([&] { return !process_with(sleeper); }, 5)) << "its child went too";
}

// A tree with a process that left the session, one whose parent is gone (it
// belongs to init now), and one still a plain child.
TEST(ChildProcess, KillEndsTheWholeTree) {
  const std::string in_session = marker("3"), orphan = marker("4"), plain = marker("5");
  Child child;
  ASSERT_TRUE(child.start(
      shell("setsid sleep \"$M1\" & (sleep \"$M2\" &) ; sleep \"$M3\" & wait", {in_session, orphan, plain})));
  ASSERT_TRUE(eventually([&] { return process_with(in_session) && process_with(orphan) && process_with(plain); }));
  child.kill();
  ASSERT_TRUE(child.wait_exit(std::chrono::seconds(5)));
  EXPECT_EQ(child.exit_code(), 128 + SIGKILL);
  for (const auto& m : {in_session, orphan, plain})
    EXPECT_TRUE(eventually([&] { return !process_with(m); }, 5)) << "sleep " << m << " survived";
}

TEST(RunTool, FeedsInputAndCollectsOutput) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "tr a-z A-Z; echo err >&2; exit 2"};
  const std::string big(200000, 'x');  // more than a pipe holds
  auto done = run_tool(o, "hello\n" + big);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 2);
  EXPECT_EQ(done->output, "HELLO\n" + std::string(200000, 'X') + "err\n");
}

TEST(RunTool, ATimeOutKillsTheToolAndWhatItStarted) {
  const std::string sleeper = marker("6");
  const auto begun = std::chrono::steady_clock::now();
  auto done = run_tool(shell("sleep \"$M1\" & sleep \"$M1\"", {sleeper}), "", 1);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  EXPECT_TRUE(eventually([&] { return !process_with(sleeper); }, 5)) << "the tool's children survived";
}

TEST(LogTail, LastBytesWithoutTrailingBlankLines) {
  const std::string path = temp_dir() + "/log";
  quelt::test::write_file(path, "first line\nsecond line\n\n");
  EXPECT_EQ(log_tail(path, 400), "first line\nsecond line");
  EXPECT_EQ(log_tail(path, 13), "second line");
  EXPECT_EQ(log_tail(path + ".missing"), "");
}

}  // namespace
}  // namespace devplane

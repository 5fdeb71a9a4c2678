// One bubblewrap sandbox: its output, exit status, environment and user, and how it
// is stopped.
#include "runtime/sandbox.h"

#include <filesystem>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "runtime/root_fs.h"
#include "runtime_support.h"

namespace devplane::runtime {
namespace {

using test::busybox_root;
using test::eventually;

// Collects a sandbox's output by stream. The sink's lambda captures this, so the Lines object must
// outlive every pump that is given the sink.
struct Lines {
  std::vector<std::string> out, err;
  std::function<void(Stream, std::string)> sink() {
    return [this](Stream s, std::string line) { (s == Stream::Stdout ? out : err).push_back(std::move(line)); };
  }
};

// Each test gets its own copy of the busybox root at root_, so files a sandbox writes (like
// /www/written) never reach another test or the shared tree.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when busybox or bwrap is absent, or when probe_bubblewrap returns a
    // non-empty reason why bwrap cannot run on this machine.
    if (busybox_root().empty() || find_executable("bwrap").empty()) GTEST_SKIP() << "needs busybox-static and bubblewrap";
    if (std::string why = probe_bubblewrap("bwrap"); !why.empty()) GTEST_SKIP() << why;
    root_ = quelt::test::temp_dir() + "/root";
    ASSERT_TRUE(copy_tree(busybox_root(), root_));
  }
  // The base spec holds the bwrap found on PATH, this test's root, the given argv and only
  // PATH=/bin in the environment; tests add uid, gid, workdir, hostname or more variables on top.
  SandboxSpec spec(std::vector<std::string> argv) {
    SandboxSpec s;
    s.bwrap = find_executable("bwrap");
    s.root = root_;
    s.argv = std::move(argv);
    s.env = {"PATH=/bin"};
    return s;
  }
  // Pumps output until the sandbox exits (at most 10 s).
  bool run_to_end(Sandbox& box, Lines& lines) {
    auto sink = lines.sink();
    bool done = eventually([&] {
      box.pump(sink);
      return box.exited();
    });
    // One more pump after the loop ends collects lines that were still waiting when exited()
    // turned true, such as the trailing unterminated one.
    box.pump(sink);
    return done;
  }
  std::string root_;
};

TEST_F(SandboxTest, HandsOnOutputLinesAndTheExitStatus) {
  Sandbox box;
  // The script covers stdout, stderr, an empty echo and a last line without a newline: the
  // expectations show the empty echo arrives as "" and the unterminated text still arrives as its
  // own line.
  ASSERT_TRUE(box.start(spec({"sh", "-c", "echo out; echo err >&2; echo; printf 'no newline'; exit 3"})));
  Lines lines;
  ASSERT_TRUE(run_to_end(box, lines));
  EXPECT_EQ(box.exit_code(), 3);
  EXPECT_EQ(lines.out, (std::vector<std::string>{"out", "", "no newline"}));
  EXPECT_EQ(lines.err, (std::vector<std::string>{"err"}));
}

TEST_F(SandboxTest, ACommandThatCannotRunEndsWithBwrapsReason) {
  Sandbox box;
  // /nope does not exist in the root, so bwrap itself fails, and its last stderr line must name
  // the path.
  ASSERT_TRUE(box.start(spec({"/nope"})));
  Lines lines;
  ASSERT_TRUE(run_to_end(box, lines));
  EXPECT_NE(box.exit_code(), 0);
  ASSERT_FALSE(lines.err.empty());
  EXPECT_NE(lines.err.back().find("/nope"), std::string::npos) << lines.err.back();
}

TEST_F(SandboxTest, RunsAsTheImageUserInItsDirectoryWithSecretsOffTheCommandLine) {
  // The trailing sleep 5 keeps the sandbox alive so its /proc cmdline can be read; the test kills
  // it afterwards.
  auto s = spec({"sh", "-c", "echo x > /www/written; echo \"$SECRET $(id -u):$(id -g) $(pwd) $(hostname)\"; sleep 5"});
  s.env.push_back("SECRET=s3cret-value");
  s.uid = 1000;
  s.gid = 1000;
  s.workdir = "/www";
  s.hostname = "web-v1-1";
  Sandbox box;
  ASSERT_TRUE(box.start(s));
  Lines lines;
  auto sink = lines.sink();
  ASSERT_TRUE(eventually([&] {
    box.pump(sink);
    return !lines.out.empty();
  }));
  EXPECT_EQ(lines.out[0], "s3cret-value 1000:1000 /www web-v1-1");
  // box.pid() is the bwrap process, whose cmdline contains "bwrap". The secret must be absent from
  // it, although the sandboxed shell still printed it.
  const std::string cmdline = quelt::test::read_file("/proc/" + std::to_string(box.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("bwrap"), std::string::npos);
  EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << "secrets never travel in argv";
  EXPECT_EQ(quelt::test::read_file(root_ + "/www/written"), "x\n") << "the root is writable";
  box.kill();
  EXPECT_TRUE(box.wait_exit(5000));
}

TEST_F(SandboxTest, StopAsksEveryProcessToEndAndKillEndsTheRest) {
  Sandbox polite;
  // The shell traps TERM, echoes and exits 7, so a stop shows up as exit status 7 and "got TERM"
  // as the last line.
  ASSERT_TRUE(polite.start(spec({"sh", "-c", "trap 'echo got TERM; exit 7' TERM; echo ready; while true; do sleep 0.05; done"})));
  Lines lines;
  auto sink = lines.sink();
  ASSERT_TRUE(eventually([&] {
    polite.pump(sink);
    return !lines.out.empty();
  }));
  polite.stop();
  ASSERT_TRUE(run_to_end(polite, lines));
  EXPECT_EQ(polite.exit_code(), 7);
  EXPECT_EQ(lines.out.back(), "got TERM");

  Sandbox stubborn;
  // trap '' TERM ignores SIGTERM. The unusual duration 31.337 is a marker that process_with finds
  // in /proc, first to see the sleep running and later to see that none is left.
  ASSERT_TRUE(stubborn.start(spec({"sh", "-c", "trap '' TERM; echo ready; sleep 31.337; sleep 31.337"})));
  Lines more;
  auto more_sink = more.sink();
  ASSERT_TRUE(eventually([&] {
    stubborn.pump(more_sink);
    return !more.out.empty() && test::process_with("31.337");
  }));
  stubborn.stop();
  // Gives the ignored SIGTERM time to have no effect: after 300 ms the sandbox must still run, so
  // only kill ends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(stubborn.exited()) << "it ignores SIGTERM";
  stubborn.kill();
  ASSERT_TRUE(stubborn.wait_exit(5000));
  EXPECT_TRUE(eventually([] { return !test::process_with("31.337"); }, 5)) << "nothing of the sandbox is left";
}

// bwrap takes some milliseconds to make a sandbox, and its init leaves bwrap's
// session: a stop that signalled bwrap alone left the sandbox running. Stops and
// kills land here at every stage of the making.
TEST_F(SandboxTest, AStopWhileItStartsLeavesNothingBehind) {
  // Delays from 0 to 40 ms land at different stages of bwrap setting up the sandbox; each delay is
  // tried once with stop and once with kill.
  for (int delay_us : {0, 300, 1000, 2000, 3000, 5000, 8000, 13000, 20000, 40000}) {
    for (bool hard : {false, true}) {
      // The marker is unique to this process, delay and mode: pid 4242, delay 300 and kill give
      // "1000." + "4242" + "9" + "300" + "1" = "1000.424293001". A leftover sleep from another
      // iteration therefore never matches.
      const std::string sleeper =
          "1000." + std::to_string(::getpid()) + "9" + std::to_string(delay_us) + (hard ? "1" : "0");
      Sandbox box;
      // Two sleeps, one in the background, so a surviving child of the shell is detected as well
      // as the shell's own sleep.
      ASSERT_TRUE(box.start(spec({"sh", "-c", "sleep " + sleeper + " & sleep " + sleeper})));
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      if (hard) {
        box.kill();
      } else {
        box.stop();
      }
      EXPECT_TRUE(box.wait_exit(5000)) << delay_us << " µs";
      EXPECT_TRUE(eventually([&] { return !test::process_with(sleeper); }, 2))
          << "a sandbox " << (hard ? "killed " : "stopped ") << delay_us << " µs after its start outlived it";
    }
  }
}

TEST(Bubblewrap, ProbeNamesAMissingExecutable) {
  // A missing path gives a reason containing "not installed"; an empty reason means bwrap works,
  // as SetUp relies on.
  EXPECT_NE(probe_bubblewrap("/nonexistent/bwrap").find("not installed"), std::string::npos);
  if (!find_executable("bwrap").empty()) {
    EXPECT_EQ(probe_bubblewrap("bwrap"), "") << "it works on this machine";
  }
}

}  // namespace
}  // namespace devplane::runtime

// Children with piped output: what they read, print and end with.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"

namespace quelt {
namespace {

struct Finished {
  std::string out, err;
  int status = -1;
};

// Runs `script` under /bin/sh and collects everything until it ends.
Finished run_sh(const std::string& script, const std::optional<std::string>& input = std::nullopt) {
  auto child = start_child("/bin/sh", {"sh", "-c", script}, input, 0);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  Finished f;
  if (!child) return f;
  int out = child->out, err = child->err;
  while (out >= 0 || err >= 0) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    ::poll(fds, 2, 5000);
    if (out >= 0 && !drain(out, f.out)) ::close(out), out = -1;
    if (err >= 0 && !drain(err, f.err)) ::close(err), err = -1;
  }
  f.status = wait_child(child->pid);
  return f;
}

TEST(ChildProcess, ReadsItsInputAndReportsBothStreamsAndItsStatus) {
  Finished f = run_sh("cat; echo problem >&2; exit 3", std::string("line one\nline two\n"));
  EXPECT_EQ(f.out, "line one\nline two\n");
  EXPECT_EQ(f.err, "problem\n");
  EXPECT_EQ(f.status, 3);

  // Without input it reads the null device: an immediate end of file.
  EXPECT_EQ(run_sh("wc -c").out, "0\n");
  // A large input does not block the parent, whose writes go to a file.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(run_sh("wc -c", big).out, "1048576\n");
}

TEST(ChildProcess, ASignalsEndIsReportedAsTheShellDoes) {
  EXPECT_EQ(run_sh("kill -INT $$").status, 128 + SIGINT);
  EXPECT_EQ(run_sh("kill -TERM $$").status, 128 + SIGTERM);
  EXPECT_EQ(run_sh("kill -KILL $$").status, 128 + SIGKILL);
}

TEST(ChildProcess, AProgramThatCannotStartEndsWith127) {
  auto child = start_child("/nonexistent/quelt", {"quelt"}, std::nullopt, 0);
  ASSERT_TRUE(child);
  std::string out, err;
  while (drain(child->err, err)) ::usleep(1000);
  while (drain(child->out, out)) ::usleep(1000);
  EXPECT_EQ(wait_child(child->pid), 127);
  EXPECT_EQ(err, "quelt: cannot start the command\n");
}

}  // namespace
}  // namespace quelt

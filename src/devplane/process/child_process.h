// Every process devplane starts goes through here: the registry, the database
// servers and their tools, and the bubblewrap of each sandbox.
//
// A child dies with devplane. The kernel sends it a signal when the thread that
// forked it ends (PR_SET_PDEATHSIG), so long-lived children are started from a
// thread that lives as long as devplane: the main thread, the services thread, the
// container runtime's thread. The signal is set after the switch to another user
// (the kernel clears it on a change of credentials), then the parent is checked
// again, so a child whose parent died in between exits at once.
//
// Between fork and exec the child of a threaded process may only make system
// calls: everything it needs (argv, the environment, descriptors, the executable's
// path) is prepared before the fork, and nothing is allocated after it.
//
// A child leads a session and process group of its own, so a signal reaches what it
// forks too; killing the whole tree goes further (kill_tree), for processes that
// leave the group or enter a PID namespace of their own, as a sandbox's do.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "expected.h"

namespace devplane {

// The user a child runs as.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

// What a child starts with: the environment is `env` over a base.
enum class BaseEnvironment {
  Minimal,    // PATH, LANG=C, LC_ALL=C
  Inherited,  // devplane's own
  Empty,      // `env` alone
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] without a slash is looked up on the PATH
  std::vector<std::string> env;   // NAME=VALUE over the base
  BaseEnvironment base = BaseEnvironment::Minimal;
  std::string log_path;           // stdout and stderr are appended here (made the run-as user's)
  std::optional<RunAs> run_as;    // nothing: devplane's own user
  int death_signal = SIGTERM;     // what the kernel sends when devplane dies
  std::string cwd;                // nothing: devplane's
};

// Descriptors of devplane's that become the child's 0, 1, 2 and 3; -1: /dev/null
// for 0 to 2 (or the log file for 1 and 2, when the options name one), and no 3.
struct ChildFds {
  int in = -1;
  int out = -1;
  int err = -1;
  int fd3 = -1;
};

// One started child and the processes it starts: watched, signalled, stopped and
// reaped. Not thread-safe: one owner thread.
class Child {
 public:
  Child() = default;
  ~Child();  // a child still running is killed, its whole tree, and reaped
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Forks and execs. The error says why nothing could be started (a descriptor, the
  // fork); a program that cannot be executed shows as an exit with status 127 and
  // "cannot start …" on its stderr.
  quelt::Expected<bool, std::string> start(const SpawnOptions& options, const ChildFds& fds = {});

  // Watching: true while the child runs; once it has exited it is reaped.
  bool running();
  bool started() const { return pid_ > 0; }
  // Whether running() has seen the exit (and reaped the child).
  bool reaped() const { return reaped_; }
  // The exit status: the child's code, or 128 + the signal that ended it; -1 before.
  int exit_code() const { return exit_code_; }
  pid_t pid() const { return pid_; }

  // `signal` to the child's process group (the child and what it forked).
  void signal(int signal);
  // Waits at most `timeout` for the exit; true once it has exited.
  bool wait_exit(std::chrono::milliseconds timeout);
  // `signal`, then, when the child has not exited within `grace`, kill(); reaps.
  void stop(int signal, std::chrono::milliseconds grace);
  // SIGKILL to the whole tree (kill_tree); the exit is seen by running().
  void kill();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
};

// SIGKILL to `root` and to every process descended from it, including those that
// moved to a session, process group or PID namespace of their own. Each process is
// stopped before its children are listed, so none escapes by forking meanwhile; a
// PID namespace dies with its first process. `root` itself is not reaped.
void kill_tree(pid_t root);

struct Finished {
  int status = -1;     // exit status, 128 + signal, or -1 when it had to be killed
  std::string output;  // stdout and stderr together
};

// Runs a short tool to its end, feeding `input` on stdin; killed after `timeout_s`.
quelt::Expected<Finished, std::string> run_tool(const SpawnOptions& options, const std::string& input = "",
                                                int timeout_s = 60);

// The last `max` bytes of a log file, without trailing blank lines, for messages.
std::string log_tail(const std::string& path, std::size_t max = 400);

// Finds an executable on the PATH ("" when none); a name with a slash is checked as is.
std::string find_executable(const std::string& name);

}  // namespace devplane

// One process tree of an image, run in a bubblewrap sandbox: the supervisor type
// that starts, watches and stops it, over the bwrap process (a Child,
// process/child_process.h).
//
// The sandbox sees the replica's own copy of the image root as "/", fresh /proc,
// /dev and /tmp, its own PID, IPC, UTS and user namespaces and no capabilities; the
// network is the host's (loopback is all there is), so the app listens on
// 127.0.0.1:$PORT. Environment variables reach the process through bwrap's own
// environment, never its command line, so a secret does not show in `ps`.
//
// Nothing started here outlives devplane: the bwrap process gets SIGKILL from the
// kernel when the thread that forked it dies (PR_SET_PDEATHSIG, so start() must be
// called from a thread that lives as long as devplane), and bwrap's --die-with-parent
// takes the whole sandbox with it.
//
// Stopping is graceful first: stop() sends SIGTERM to every process inside the
// sandbox (bwrap's own init in PID 1 would ignore it), and kill() ends the whole
// tree. Until the command runs inside, there is nothing to ask: stop() kills then. A kill freezes bwrap before it looks for what bwrap started, so a
// sandbox being made cannot slip away (bwrap's init leaves bwrap's session, and
// signalling bwrap alone would leave it running).
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "expected.h"
#include "process/child_process.h"

namespace devplane::runtime {

struct SandboxSpec {
  std::string bwrap;               // absolute path of the bwrap executable
  std::string root;                // the writable root directory on the host
  std::vector<std::string> argv;   // the command inside; argv[0] looked up in the image's PATH
  std::vector<std::string> env;    // "NAME=value", the whole environment inside
  std::string workdir = "/";       // inside
  unsigned uid = 0;                // inside
  unsigned gid = 0;
  std::string hostname;            // empty: bwrap's default
};

enum class Stream { Stdout, Stderr };

class Sandbox {
 public:
  Sandbox() = default;
  ~Sandbox();  // a sandbox still running is killed and reaped
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Starts the sandbox. The error says why it could not be started (fork, pipes);
  // a command that cannot run shows up as an early exit with bwrap's message on stderr.
  quelt::Expected<bool, std::string> start(const SandboxSpec& spec);

  // The descriptors to poll for reading (output and bwrap's info); -1 once closed.
  std::vector<int> poll_fds() const;
  // Reads what is available without blocking and hands every complete line (without
  // its newline; very long lines are cut) to `line`. At end of a stream the last
  // partial line is handed on too.
  void pump(const std::function<void(Stream, std::string)>& line);

  // Reaps the bwrap process when it has exited; true once it has.
  bool exited();
  // The exit status: the command's code, or 128 + the signal that ended it.
  int exit_code() const { return bwrap_.exit_code(); }
  bool running() const { return bwrap_.started() && !bwrap_.reaped(); }

  // SIGTERM to every process of the sandbox; kill() sends SIGKILL to all of it.
  void stop();
  void kill();

  // Waits (at most `timeout_ms`) for the exit, reading and dropping output meanwhile.
  bool wait_exit(int timeout_ms);

  pid_t pid() const { return bwrap_.pid(); }

 private:
  void read_fd(int& fd, std::string& pending, Stream stream, const std::function<void(Stream, std::string)>& line);
  void read_info();
  std::vector<pid_t> members() const;

  Child bwrap_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int info_fd_ = -1;
  std::string out_pending_;
  std::string err_pending_;
  std::string info_text_;
  pid_t init_pid_ = -1;           // PID 1 of the sandbox, as the host sees it
  unsigned long long pid_ns_ = 0;  // its PID namespace
};

// Checks that bubblewrap can make a sandbox here: empty when it can, else the
// reason ("bubblewrap is not installed …", or bwrap's own complaint).
std::string probe_bubblewrap(const std::string& bwrap);

}  // namespace devplane::runtime

/*
 * Runs quelt, or another program, as a child process for tests, under one temporary root per test
 * process that is removed when the process exits. run() builds the environment and argv, sets up
 * pipes or a pseudo-terminal for stderr, forks, then feeds stdin and drains stdout and stderr in
 * one poll loop under a deadline, killing the child's whole process group when time runs out.
 * After the wait it passes the output to the secret-scan and sanitizer checks, skipping the secret
 * scan when the options say the run prints a secret. The smaller helpers make numbered temporary
 * directories and read or write whole files.
 */
#include "harness.h"

#include "sanitizer_report.h"
#include "secret_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace quelt::test {
namespace {

struct TempRoot {
  std::string path;
  TempRoot() {
    // mkdtemp replaces the XXXXXX in place, so the array must be writable; the destructor removes
    // the tree and ignores any error.
    char tmpl[] = "/tmp/quelt-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TempRoot& root() {
  // A function-local static: made on first use and destroyed at process exit, so every temp_dir of
  // the process lies under one root.
  static TempRoot r;
  return r;
}

}  // namespace

std::string quelt_path() { return QUELT_BIN; }

std::string source_dir() { return QUELT_SOURCE_DIR; }

std::string temp_dir() {
  static int counter = 0;
  // Yields d1, d2, … under the root; each call gives a new, empty directory.
  std::string dir = root().path + "/d" + std::to_string(++counter);
  std::filesystem::create_directories(dir);
  return dir;
}

void write_file(const std::string& path, const std::string& content) {
  // Creates missing parent directories; an existing file is truncated.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f << content;
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> run_environment(const RunOptions& o) {
  // Layers in order: sanitizer settings, the runner's PATH, a fresh HOME, then o.env overrides any
  // of them, and unset_env removes last, so a name in both env and unset_env ends up unset.
  std::map<std::string, std::string> env = sanitizer_env();
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  env["HOME"] = temp_dir();
  for (const auto& [k, v] : o.env) env[k] = v;
  for (const auto& k : o.unset_env) env.erase(k);
  return env;
}

void check_run_output(const std::string& what, const RunOptions& o, const std::string& home, const std::string& out,
                      const std::string& err) {
  // A session the run stored was issued by a fixture; it must not show either.
  if (!home.empty()) watch_credentials_of(home);
  if (!o.prints_secret) scan_output(what, out, err);
  expect_no_sanitizer_report(what, err);
}

RunResult run(const RunOptions& o) {
  std::string program = o.program.empty() ? quelt_path() : o.program;
  std::string cwd = o.cwd.empty() ? temp_dir() : o.cwd;

  std::map<std::string, std::string> env = run_environment(o);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(o.argv0.value_or(program));
  for (const auto& a : o.args) argv_strings.push_back(a);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the executed program except those dup2 copies onto 0, 1
  // and 2, which do not carry the flag.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  // A terminal for stderr: the child gets the pseudo-terminal's device, this side its
  // master end, read like the pipe's.
  int pty_device = -1;
  if (o.stderr_terminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
    pty_device = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty_device < 0) throw std::runtime_error("cannot open the pseudo-terminal");
    termios raw{};
    tcgetattr(pty_device, &raw);
    // Raw mode turns off the terminal's output processing, so the child's "\n" arrives as written
    // rather than as "\r\n".
    cfmakeraw(&raw);
    tcsetattr(pty_device, TCSANOW, &raw);
    close(err_pipe[0]);
    close(err_pipe[1]);
    err_pipe[0] = master;
    err_pipe[1] = pty_device;
  }

  // With no reader left before the child starts, its first write fails for sure.
  if (o.stdout_closed_pipe) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  // Everything the child needs is made before the fork: this process has other
  // threads, and the child of a threaded process must not allocate (a lock another
  // thread held stays held in it for ever).
  std::vector<char*> argv, envp;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The child only calls dup2, open, chdir and execve; exit 126 marks a failed setup and 127 a
  // failed execve.
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so that a run past its limit goes with all it started
    dup2(in_pipe[0], 0);
    dup2(err_pipe[1], 2);
    // close_stdout takes precedence over stdout_file, which takes precedence over the pipe.
    if (o.close_stdout) {
      close(1);
    } else if (!o.stdout_file.empty()) {
      int fd = open(o.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
    } else {
      dup2(out_pipe[1], 1);
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);  // as the child does: whichever runs first, the group exists before any kill
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // With stdout going to a file the pipe carries nothing, so its read end is dropped and the loop
  // does not wait on it; the file is read after the wait.
  if (!o.stdout_file.empty() && out_pipe[0] >= 0) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  // Feed stdin and drain both outputs together so that no pipe fills up.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // Empty input is closed at once, so the child sees end of file on its first read.
  if (o.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  RunResult result;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  const auto deadline = std::chrono::steady_clock::now() + o.time_limit;
  bool timed_out = false;
  // Ends only once all three descriptors are closed, i.e. everything holding the output pipes has
  // closed them and all input is written.
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    std::vector<pollfd> fds;
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      // The whole group goes, with any grandchild that kept the pipes open.
      timed_out = true;
      kill(-pid, SIGKILL);
      for (int fd : {in_fd, out_fd, err_fd})
        if (fd >= 0) close(fd);
      break;
    }
    // Each poll waits at most 1 s, so the deadline is checked at least once a second.
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_fd) {
        ssize_t n = write(in_fd, o.stdin_data.data() + written, o.stdin_data.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == o.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t n = read(p.fd, buf, sizeof buf);
      // A read of 0 (end of file) or an error closes that stream.
      if (n > 0) {
        (p.fd == out_fd ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        close(p.fd);
        if (p.fd == out_fd) out_fd = -1;
        else err_fd = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death maps the way shells report it: a SIGKILL after a timeout gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Names the run by program and first argument only, e.g. "the run of /path/quelt deploy …".
  const std::string what = "the run of " + argv_strings[0] + (o.args.empty() ? "" : " " + o.args[0] + " …");
  if (timed_out)
    ADD_FAILURE() << what << " was still running after " << o.time_limit.count() << " s and was killed\nstdout:\n"
                  << result.out << "\nstderr:\n"
                  << result.err;
  // When stdout went to a file, that file's contents are what get checked.
  check_run_output(what, o,
                   env.count("HOME") ? env["HOME"] : "", o.stdout_file.empty() ? result.out : read_file(o.stdout_file),
                   result.err);
  return result;
}

RunResult run_quelt(std::vector<std::string> args, const std::string& cwd) {
  RunOptions o;
  o.args = std::move(args);
  o.cwd = cwd;
  return run(o);
}

// unset is applied after env, so a name given in both ends up unset.
RunResult quelt_in(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> env,
                   std::vector<std::string> unset) {
  RunOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env = std::move(env);
  o.unset_env = std::move(unset);
  return run(o);
}

RunResult quelt_with(std::vector<std::string> args, std::map<std::string, std::string> env,
                     std::vector<std::string> unset) {
  return quelt_in(quelt_path(), std::move(args), std::move(env), std::move(unset));
}

}  // namespace quelt::test

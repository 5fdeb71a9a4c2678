/*
 * Runs a program as a child process with its stdin fed from a file and its stdout and stderr
 * captured in files under a temp directory, so a test can read output while the program still
 * runs. The constructor forks and execs. out() and err() reread the files on each call. Whichever
 * of wait() or the destructor runs first reaps the child and hands its output to check_run_output,
 * with the options, HOME and description saved at construction. wait() sets pid_ to -1, so the
 * destructor then does nothing and signal() sends nothing.
 */
#include "background.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quelt::test {

Background::Background(const RunOptions& o) {
  const std::string dir = temp_dir();
  out_path_ = dir + "/stdout";
  err_path_ = dir + "/stderr";
  const std::string in_path = dir + "/stdin";
  write_file(in_path, o.stdin_data);
  std::string program = o.program.empty() ? quelt_path() : o.program;
  std::string cwd = o.cwd.empty() ? temp_dir() : o.cwd;

  std::map<std::string, std::string> env = run_environment(o);
  options_ = o;
  // HOME is taken from the environment that run_environment builds, so the output checks see the
  // same home the child was given.
  home_ = env.count("HOME") ? env["HOME"] : "";
  what_ = "the background run of " + program + (o.args.empty() ? "" : " " + o.args[0] + " …");
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<std::string> argv_strings{o.argv0.value_or(program)};
  for (const auto& a : o.args) argv_strings.push_back(a);
  // argv and envp point into the buffers of argv_strings and env_strings, so those vectors must
  // stay alive until execve. They do, because the child execs before the constructor returns.
  std::vector<char*> argv, envp;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // O_CLOEXEC keeps these descriptors out of other children. dup2 onto 0, 1 and 2 drops the flag,
  // so the child keeps its standard streams across execve.
  int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || err < 0) throw std::runtime_error("cannot open the output files");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The child exits with 126 if chdir fails and 127 if execve fails, and that code becomes the
    // run's status.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its copies. out() and err() reopen the files by path.
  close(in);
  close(out);
  close(err);
}

Background::~Background() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The output checks run here only when wait() was never called, since wait() leaves pid_ at
    // -1.
    check_run_output(what_, options_, home_, out(), err());
  }
}

std::string Background::out() const { return read_file(out_path_); }
std::string Background::err() const { return read_file(err_path_); }

bool Background::wait_for_out(const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // done sees all of stdout written so far, reread every 50 ms. A limit of zero still calls done
  // once before returning false.
  while (!done(out())) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void Background::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

RunResult Background::wait() {
  RunResult r;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + options_.time_limit;
  // waitpid with WNOHANG returns 0 while the child runs, so this polls every 20 ms until the exit
  // is reported or the deadline passes.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << what_ << " was still running after " << options_.time_limit.count() << " s and was killed";
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  // A normal exit gives its code, for example 3 gives 3. Death by a signal gives 128 plus the
  // signal number, so SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = out();
  r.err = err();
  check_run_output(what_, options_, home_, r.out, r.err);
  return r;
}

}  // namespace quelt::test

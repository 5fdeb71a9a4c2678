// A program started in the background, for commands that run until they are
// interrupted (`events --follow`) and for watching output arrive while it runs.
//
//   quelt::test::Background follow(options);     // as run() takes them
//   follow.wait_for_out([](const std::string& out) { return out.find("Running") != npos; });
//   follow.signal(SIGINT);
//   RunResult r = follow.wait();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "harness.h"

namespace quelt::test {

class Background {
 public:
  // Starts the program of `options` (program, argv0, args, env, unset_env, cwd,
  // stdin_data and prints_secret as run() reads them) with stdout and stderr going
  // to files. Its output gets run()'s checks when it ends.
  explicit Background(const RunOptions& options);
  // Kills a process still running.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  // What the program wrote so far.
  std::string out() const;
  std::string err() const;

  // Polls standard output until `done` holds for it or `limit` passes; false then.
  bool wait_for_out(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  void signal(int sig) const;
  // Waits for the exit and returns what the program wrote and its status. A
  // program still running after the options' time_limit is killed and fails the test.
  RunResult wait();

 private:
  pid_t pid_ = -1;
  RunOptions options_;
  std::string home_;
  std::string what_;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace quelt::test

// A long-lived child kept running: the registry and each database server.
//
//   start     fork and exec (child_process.h), from a thread that lives as long as
//             devplane
//   watch     alive() notices an exit and reaps the child
//   restart   after an exit of its own, backing_off() holds until a delay has
//             passed: the first delay, doubled with every quick exit in a row (one
//             soon after its start), up to a ceiling. A child stopped on purpose, or
//             never started, may start at once. Enough quick exits in a row make a
//             crash loop, which its owner may give up on.
//   stop      a signal, then after a grace period SIGKILL to the whole tree
//
// The owner decides what a start means (writing a configuration, waiting until the
// server answers) and when to look; the supervisor keeps the process and the clock.
// The sandboxes of the container runtime use the same Backoff for their restarts.
#pragma once

#include <chrono>
#include <string>

#include "process/child_process.h"

namespace devplane {

struct BackoffSettings {
  std::chrono::milliseconds first{1000};   // the delay after an exit; doubles per quick exit
  std::chrono::milliseconds max{30000};
  std::chrono::milliseconds quick{10000};  // an exit sooner than this after the start is quick
  int crash_loop = 5;                      // quick exits in a row that make a crash loop; 0: none
};

// The restart delays of one child.
class Backoff {
 public:
  explicit Backoff(BackoffSettings settings = {}) : settings_(settings) {}

  // The child exited after running for `ran`: the delay before it starts again.
  std::chrono::milliseconds exited(std::chrono::steady_clock::duration ran);
  // Quick exits in a row so far.
  int quick_exits() const { return quick_; }
  bool crash_loop() const { return settings_.crash_loop > 0 && quick_ >= settings_.crash_loop; }
  const BackoffSettings& settings() const { return settings_; }

 private:
  BackoffSettings settings_;
  int quick_ = 0;
};

class Supervisor {
 public:
  explicit Supervisor(BackoffSettings backoff = {}) : backoff_(backoff) {}

  // Starts the child (again).
  quelt::Expected<bool, std::string> start(const SpawnOptions& options);
  // True while the child runs. An exit is noted for the back-off and reaped.
  bool alive();
  // Whether it exited of its own accord and its back-off has not passed yet.
  bool backing_off();
  bool crash_loop() const { return backoff_.crash_loop(); }
  // "status 1" or "signal 9": how it last exited of its own accord ("" if never).
  const std::string& last_exit() const { return last_exit_; }
  const Backoff& backoff() const { return backoff_; }

  // `signal`, then SIGKILL to the whole tree when it has not exited within `grace`.
  void stop(int signal, std::chrono::milliseconds grace);
  pid_t pid() const { return child_.pid(); }

 private:
  using Clock = std::chrono::steady_clock;

  Child child_;
  Backoff backoff_;
  bool running_ = false;          // started and not yet seen to exit
  Clock::time_point started_at_{};
  Clock::time_point restart_at_{};  // the back-off's end after an exit of its own
  std::string last_exit_;
};

}  // namespace devplane

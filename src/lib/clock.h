// Time as the program sees it: the wall clock, a monotonic clock and sleeping,
// behind one small interface so that tests can hand in a clock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quelt {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;

  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch (0 before it).
  virtual std::int64_t now_secs() const = 0;
  // A monotonic instant, for deadlines.
  virtual Steady::time_point now() const = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;

  // The process's clocks and a real sleep.
  static Clock& system();
};

// The pace of a loop that asks the platform again and again until something
// happens: a fixed interval between rounds and, when given, a deadline on the
// monotonic clock. Every waiting loop of the program goes through one.
class Poll {
 public:
  Poll(Clock& clock, std::chrono::milliseconds interval, std::optional<Clock::Steady::time_point> deadline = {})
      : clock_(clock), interval_(interval), deadline_(deadline) {}

  // The deadline has passed (never, without one).
  bool expired() const { return deadline_ && clock_.now() >= *deadline_; }
  // Sleeps one interval.
  void wait() const { clock_.sleep(interval_); }
  // The step between two rounds: false once the deadline has passed, else one
  // interval of sleep and true.
  bool next() const {
    if (expired()) return false;
    wait();
    return true;
  }

 private:
  Clock& clock_;
  std::chrono::milliseconds interval_;
  std::optional<Clock::Steady::time_point> deadline_;
};

}  // namespace quelt

/*
 * Keeps one child process and decides when it may start again. start() records the start time, and
 * alive() notices an exit, records it as a status or signal, and asks Backoff for the delay that
 * ends the restart wait. backing_off() compares the clock with that moment, while stop() clears
 * the wait at once.
 */
#include "process/supervisor.h"

#include <algorithm>

namespace devplane {

std::chrono::milliseconds Backoff::exited(std::chrono::steady_clock::duration ran) {
  quick_ = ran < settings_.quick ? quick_ + 1 : 0;
  std::chrono::milliseconds delay = settings_.first;
  // Each quick exit in a row doubles the first delay. With the defaults, a first quick exit gives
  // 1000 ms and a third gives 4000 ms. A sixth reaches 32000 ms and is capped at 30000 ms, and any
  // slower exit resets the count, giving 1000 ms again.
  for (int i = 1; i < quick_ && delay < settings_.max; ++i) delay *= 2;
  return std::min(delay, settings_.max);
}

quelt::Expected<bool, std::string> Supervisor::start(const SpawnOptions& options) {
  if (alive()) return quelt::fail(std::string("already running"));
  auto started = child_.start(options);
  if (!started) return started;
  running_ = true;
  started_at_ = Clock::now();
  return true;
}

bool Supervisor::alive() {
  if (!running_) return false;
  if (child_.running()) return true;
  running_ = false;
  const int code = child_.exit_code();
  // A code above 128 is shown as a signal number, so 137 becomes "signal 9".
  last_exit_ = code > 128 ? "signal " + std::to_string(code - 128) : "status " + std::to_string(code);
  restart_at_ = Clock::now() + backoff_.exited(Clock::now() - started_at_);
  return false;
}

bool Supervisor::backing_off() { return !alive() && Clock::now() < restart_at_; }

void Supervisor::stop(int signal, std::chrono::milliseconds grace) {
  if (!running_) return;
  child_.stop(signal, grace);
  running_ = false;
  restart_at_ = Clock::now();  // stopped on purpose: no back-off
}

}  // namespace devplane

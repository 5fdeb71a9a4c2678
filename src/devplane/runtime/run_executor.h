// Where one-off runs execute. The reconciler hands every unfinished run to a
// RunExecutor and records whatever state it reports.
//
// SimulatedRuns only pretends (for a devplane without sandboxes): Pending for a
// step, Running for a step, then Succeeded, or Failed when the image's tag is
// "fail" or the command is exactly `false`; every state it reports says so in its
// message. devplane itself runs them for real (runtime/sandbox_runs.h), set through
// Reconciler::set_run_executor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/store.h"

namespace devplane {

// The state a run moves to, and why.
struct RunState {
  std::string status;   // "Running", "Succeeded" or "Failed"
  std::string message;
  RunOutcome outcome;   // exit status and times, when known
};

class RunExecutor {
 public:
  virtual ~RunExecutor() = default;
  // Moves `run` on: the state it reaches now, or nothing while it stays where it is.
  virtual std::optional<RunState> advance(const RunRow& run, std::int64_t now_ms) = 0;
};

class SimulatedRuns : public RunExecutor {
 public:
  explicit SimulatedRuns(std::int64_t step_ms) : step_ms_(step_ms) {}
  std::optional<RunState> advance(const RunRow& run, std::int64_t now_ms) override;

  // What a run's record says while nothing has happened to it yet.
  static constexpr const char* kPendingMessage =
      "simulated: devplane does not run container images yet, so this run's status is simulated";

 private:
  std::int64_t step_ms_;
};

}  // namespace devplane

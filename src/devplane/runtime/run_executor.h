// Where one-off runs execute. The reconciler hands every unfinished run to a
// RunExecutor and records whatever state it reports. devplane runs them for real,
// each in a sandbox of its image (SandboxRuns, runtime/container_apps.h).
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

}  // namespace devplane

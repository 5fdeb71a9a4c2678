/*
 * Simulated run executor: after each quiet spell of step_ms_, a Pending run becomes Running, and a
 * Running run finishes, as Failed when image_tag gives "fail" or the command is exactly ["false"],
 * else as Succeeded.
 */
#include "runtime/run_executor.h"

#include "registry/artifact.h"

namespace devplane {

std::optional<RunState> SimulatedRuns::advance(const RunRow& run, std::int64_t now_ms) {
  // The wait counts from the run's last update, so a run takes two such steps to finish.
  if (now_ms - run.updated_ms < step_ms_) return std::nullopt;
  if (run.status == "Pending") return RunState{"Running", "simulated: started " + run.image, {}};
  if (run.status != "Running") return std::nullopt;
  const bool fails = image_tag(run.image) == "fail" ||
                     (run.command.is_array() && run.command.size() == 1 && run.command[0] == "false");
  if (fails) return RunState{"Failed", "simulated: exited with status 1", {}};
  return RunState{"Succeeded", "simulated: exited with status 0", {}};
}

}  // namespace devplane

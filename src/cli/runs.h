// One-off runs: the flags of `run`, and the lines `runs` prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_util.h"

namespace quelt {

struct RunJobOptions {
  std::optional<std::string> image;
  std::vector<std::string> command;  // every word after the first `--`, as typed
  bool wait = false;                 // follow the run to its end
  std::string timeout = "5m";        // how long to follow it, as deploy's --timeout
};

// A run's length for people: "0.4s" under ten seconds (tenths rounded down), then
// "42s", "3m05s", "2h07m"; "-" for a negative length (not known).
std::string run_duration_text(std::int64_t ms);

// One line of `runs`: the name (28 columns), the status (10; "?" when absent), "exit N"
// (8) and the duration, "-" for what the record does not tell yet.
std::string run_list_line(const json& run);

}  // namespace quelt

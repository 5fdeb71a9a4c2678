// One-off runs: the flags of `run`.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quelt {

struct RunJobOptions {
  std::optional<std::string> image;
  std::vector<std::string> command;  // every word after the first `--`, as typed
};

}  // namespace quelt

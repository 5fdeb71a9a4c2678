// `quelt logs` and its analytical subcommands share one set of flags: those of
// `logs` precede the subcommand and shape its window.
#pragma once

#include <cstdint>
#include <string>

#include "logs/query.h"

namespace quelt {

struct LogsOptions : logs::FilterFlags {
  bool follow = false;
  bool no_follow = false;
  std::optional<std::string> context;
  bool all = false;
  std::optional<std::string> resource;
  bool platform = false;
  bool schema = false;
  bool no_color = false;
  bool utc = false;
  std::uint64_t buckets = 60;  // logs stats
  std::string statement;       // logs sql
};

}  // namespace quelt

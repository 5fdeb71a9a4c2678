// App status and lifecycle commands: the flags of those that have any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quelt {

struct RollbackOptions {
  std::optional<std::int64_t> to;
};

struct DestroyOptions {
  bool yes = false;
};

struct EventsOptions {
  bool follow = false;
};

struct ScaleOptions {
  std::optional<std::int64_t> replicas;
  std::optional<std::string> size;
};

}  // namespace quelt

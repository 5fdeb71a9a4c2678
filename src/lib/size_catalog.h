// The instance-size catalog: size names and what they give an app.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quelt {

struct InstanceSize {
  const char* name;
  std::int64_t cpu_millis;
  std::int64_t memory_mb;
};

inline constexpr std::array<InstanceSize, 6> kSizeCatalog = {{
    {"nano-1", 100, 128},
    {"small-1", 250, 256},
    {"small-2", 500, 512},
    {"medium-1", 1000, 1024},
    {"medium-2", 2000, 2048},
    {"large-1", 4000, 4096},
}};

// (cpuMillis, memoryMb) of a size name; (0, 0) when absent or not in the catalog.
// The match is exact and case-sensitive.
std::pair<std::int64_t, std::int64_t> resolve_size(const std::optional<std::string>& name);

// The catalog row of `name`, if there is one.
const InstanceSize* find_size(std::string_view name);

}  // namespace quelt

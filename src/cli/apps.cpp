// App status and lifecycle commands.
#include <cstdio>

#include "handlers.h"
#include "size_catalog.h"

namespace quelt {

MaybeError cmd_sizes(const Output& out) {
  char row[96];
  std::snprintf(row, sizeof row, "%-10s %8s %10s", "SIZE", "vCPU", "MEMORY");
  out.line(row);
  json data = json::array();
  for (const InstanceSize& size : kSizeCatalog) {
    std::snprintf(row, sizeof row, "%-10s %7lldm %8lldMi", size.name, static_cast<long long>(size.cpu_millis),
                  static_cast<long long>(size.memory_mb));
    out.line(row);
    data.push_back({{"name", size.name}, {"cpuMillis", size.cpu_millis}, {"memoryMb", size.memory_mb}});
  }
  out.success(std::move(data));
  return std::nullopt;
}

}  // namespace quelt

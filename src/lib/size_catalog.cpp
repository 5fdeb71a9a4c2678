#include "size_catalog.h"

namespace quelt {

const InstanceSize* find_size(std::string_view name) {
  for (const InstanceSize& size : kSizeCatalog) {
    if (name == size.name) return &size;
  }
  return nullptr;
}

std::pair<std::int64_t, std::int64_t> resolve_size(const std::optional<std::string>& name) {
  if (!name) return {0, 0};
  const InstanceSize* size = find_size(*name);
  if (!size) return {0, 0};
  return {size->cpu_millis, size->memory_mb};
}

}  // namespace quelt

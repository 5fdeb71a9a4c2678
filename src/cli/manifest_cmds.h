// The commands that work on app.toml itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quelt {

struct InitOptions {
  std::optional<std::string> name;
  std::optional<std::string> image;
  std::optional<std::int64_t> port;
  std::string kind = "web";
};

}  // namespace quelt

/*
 * Provides the live process environment, read through getenv and created once on first use, and a
 * fixed map that answers the same interface for tests.
 */
#include "environment.h"

#include <cstdlib>

namespace quelt {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

const Environment& Environment::process() {
  static const ProcessEnvironment env;
  return env;
}

std::optional<std::string> MapEnvironment::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quelt

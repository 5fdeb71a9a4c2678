// The process environment as the program reads it, behind an interface that a
// test can replace with a map of its own.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace quelt {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value when it is set (possibly empty).
  virtual std::optional<std::string> get(const std::string& name) const = 0;

  // The environment of this process.
  static const Environment& process();
};

// A fixed set of variables, for tests.
class MapEnvironment final : public Environment {
 public:
  explicit MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> get(const std::string& name) const override;

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace quelt

// The one error type of every command, and the exit-code table it carries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quelt {

// Exit status of the process; the name is what a failure envelope prints as "code".
enum class Code : std::int32_t {
  Ok = 0,
  Failure = 1,
  Usage = 2,
  Auth = 3,
  NotFound = 4,
  Conflict = 5,
  DeployFailed = 6,
  Timeout = 7,
  Network = 8,
  BudgetExhausted = 9,
};

// "ok", "failure", "usage", … for the envelope's "code".
const char* code_name(Code code);

struct CliError {
  std::string message;
  Code code = Code::Failure;
  // Facts a program may branch on, printed beside "code" and "message" in the
  // failure envelope's "error" object (a failed run's "exitStatus").
  std::map<std::string, std::int64_t> facts = {};

  int exit_status() const { return static_cast<int>(code); }
};

inline CliError make_error(Code code, std::string message) { return CliError{std::move(message), code}; }

// What a handler returns: nothing on success, or the one error of the command.
using MaybeError = std::optional<CliError>;

}  // namespace quelt

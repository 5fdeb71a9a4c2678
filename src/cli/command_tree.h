// The command tree: every command, option, help text and default, declared once.
// The parser, the help output and the completion generator all read this tree.
#pragma once

#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include "cli.h"

namespace quelt {

inline constexpr const char* kProgramName = "quelt";
inline constexpr const char* kProgramDescription = "The quelt CLI — deploy apps and operate the fleet (ADR-0042)";

// The names of the validators of integer options, for readers of the tree that
// need the type of a value (the MCP tools' input schemas).
inline constexpr const char* kSigned64Validator = "INT64";
inline constexpr const char* kUnsigned64Validator = "UINT64";

// The tree with the storage its options write into. Build one per parse.
class CommandTree {
 public:
  CommandTree();
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  CLI::App& app();

  struct Outcome {
    std::optional<Cli> cli;  // set when a command was parsed
    int exit_status = 0;     // when not: the status to exit with (help, version, errors)
  };

  // Parses argv. Help, version and parse errors are printed here and end in an
  // Outcome without a Cli.
  Outcome parse(int argc, const char* const* argv);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt

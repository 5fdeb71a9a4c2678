// The parser, built from the command table: every command with its flags, help
// texts and defaults. Help output and the completion generator read the same tree.
#pragma once

#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include "command_table.h"
#include "session.h"

namespace quelt {

inline constexpr const char* kProgramName = "quelt";
inline constexpr const char* kProgramDescription = "The quelt CLI — deploy apps and operate them";

// The footer of every command's help: the global options fall through to it.
inline constexpr const char* kGlobalsFooter =
    "Global options (accepted before or after the command): --json, --api API, --project PROJECT, -a/--app APP";

// Checks for integer options, applied to the text before the parser converts it:
// the parser's own conversion would wrap "-1" into a huge unsigned value and accept
// digits past the 64-bit range.
const CLI::Validator& signed_64();
const CLI::Validator& unsigned_64();
// Their names, for readers of the tree that need the type of a value (the MCP
// tools' input schemas).
inline constexpr const char* kSigned64Validator = "INT64";
inline constexpr const char* kUnsigned64Validator = "UINT64";

// A command line that parsed: the command to run and the values of its flags.
struct Invocation {
  Globals globals;
  const Command* command = nullptr;  // the deepest command given that runs
  Run run;
  std::shared_ptr<Options> options;  // the values `run` reads

  // The parsed value of an options type (for tests and for the run).
  template <class T>
  const T& values() const {
    return options->get<T>();
  }
};

// The tree with the storage its options write into. Build one per parse.
class CommandTree {
 public:
  CommandTree();
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  CLI::App& app();

  // The parser's node of `command` (a row of the command table), and whether it
  // runs: a group that only holds subcommands does not.
  CLI::App* app_of(const Command& command);
  bool runs(const Command& command) const;

  struct Outcome {
    std::optional<Invocation> invocation;  // set when a command was parsed
    int exit_status = 0;                   // when not: the status to exit with (help, version, errors)
  };

  // Parses argv. Help, version and parse errors are printed here and end in an
  // Outcome without an invocation.
  Outcome parse(int argc, const char* const* argv);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt

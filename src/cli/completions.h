// Shell completion scripts, generated from the command tree every time they are
// asked for, so that a new command or flag is completed as soon as it is declared.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace quelt {

enum class Shell { Bash, Elvish, Fish, Powershell, Zsh };

struct CompletionsOptions {
  Shell shell = Shell::Bash;
};

// One option as a shell completes it.
struct CompletionOption {
  std::vector<std::string> names;    // "--level", "-q", as typed
  bool takes_value = false;
  bool value_is_dir = false;         // its value names a directory
  std::string help;                  // one line
  std::vector<std::string> choices;  // the only values it accepts, when it has a fixed set
};

// One command of the tree: what may follow it on the command line.
struct CompletionCommand {
  std::string path;  // the words that reach it: "quelt", "quelt secrets"
  std::string help;  // one line
  // The options accepted here: its own, then those of enclosing commands that it
  // does not shadow (the global options), hidden ones left out.
  std::vector<CompletionOption> options;
  std::vector<std::string> children;                                // visible subcommands, in declaration order
  std::vector<std::pair<std::string, std::string>> child_by_word;   // word (name or alias) -> path
  std::vector<std::string> positional_choices;                      // fixed values of its positionals
};

// The values an option (or positional) accepts when its validator fixes the set:
// the validator's description reads "{a,b,c}". Empty when any value goes.
std::vector<std::string> option_choices(CLI::Option* opt);

// Every visible command, the root first, parents before their children. Hidden
// commands and aliases are never offered (an alias still leads to its command).
std::vector<CompletionCommand> completion_model(CLI::App& root);

// The script for `shell`, loading completions for the program at the model's root.
std::string completion_script(Shell shell, const std::vector<CompletionCommand>& model);

// "Bash", "Elvish", "Fish", "PowerShell", "Zsh".
const char* shell_display_name(Shell shell);

}  // namespace quelt

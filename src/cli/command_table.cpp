#include "command_table.h"

namespace quelt {

// The registrations that the family files define.
#define QUELT_COMMAND(path, effect, marks, registration, summary) Run registration(CLI::App&, Options&);
#include "command_table.def"
#undef QUELT_COMMAND

// A command that only holds subcommands: it has no flags and no run of its own.
Run group_command(CLI::App&, Options&) { return nullptr; }

namespace {

constexpr Command kCommands[] = {
#define QUELT_COMMAND(path, effect, marks, registration, summary) \
  {path, summary, Effect::effect, static_cast<unsigned>(marks), registration},
#include "command_table.def"
#undef QUELT_COMMAND
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view path) {
  for (const Command& c : kCommands) {
    if (c.path == path) return &c;
  }
  return nullptr;
}

std::vector<std::string> listed_command_names() {
  std::vector<std::string> names;
  for (const Command& c : kCommands) {
    if (c.top_level() && !c.has(kHidden)) names.emplace_back(c.path);
  }
  return names;
}

}  // namespace quelt

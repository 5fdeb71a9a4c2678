// The tools an MCP client sees: one per command, as plain values. Each tool knows
// the words that reach its command, its parameters (flags, positionals and the
// global options the command honours), what it does to the platform and whether
// its answer carries a secret. From that alone come its tools/list entry (input
// JSON Schema and annotations), the check of a call's arguments and the argument
// vector of the same command run with --json.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "expected.h"
#include "json_util.h"

namespace quelt::mcp {

// What running the command does to the platform or the machine.
enum class Effect { Reads, Writes, Destroys };

enum class ParamKind {
  Flag,      // present or not: a JSON boolean
  Text,      // one value: a JSON string
  Integer,   // one value: a JSON integer
  TextList,  // repeatable option or trailing words: a JSON array of strings
};

struct Param {
  std::string name;   // the property of the arguments object: "security_group", "name"
  std::string flag;   // "--security-group"; empty for a positional
  ParamKind kind = ParamKind::Text;
  std::size_t level = 0;             // after which word of the command path it goes; globals go before the path
  bool global = false;               // a global option (`--app`, `--project`): written before the command words
  std::string description;           // from the help text; may be empty
  std::vector<std::string> choices;  // the only values accepted, when the command fixes them
  std::optional<std::string> default_value;  // as the command's help shows it
  bool required = false;
  bool non_negative = false;  // an integer that cannot be below 0
};

struct Tool {
  std::string name;               // "pg_create"
  std::vector<std::string> path;  // {"pg", "create"}
  std::string description;        // the command's help text
  std::vector<Param> params;
  std::vector<std::string> fixed_args;  // always written after the last word's parameters ("--no-follow")
  Effect effect = Effect::Reads;
  bool idempotent = false;      // a second identical call changes nothing more
  bool reveals_secret = false;  // the answer carries a secret value
  // Destructive tools take a required `yes` argument that must be true. When
  // `confirm_flag` is set the command itself asks for it ("--yes") and gets it.
  std::string confirm_flag;
  // The command reads standard input: the `input` argument (a required string) is fed to it.
  std::string input_description;
};

// Which tools a server offers beyond the read-only ones.
struct Tier {
  bool writes = false;
  bool destroy = false;
  bool secrets = false;
};

// True when `tool` is listed and callable under `tier`.
bool offered(const Tool& tool, const Tier& tier);

// Why `tool` is not offered under `tier`, with the flag that would offer it; "" when it is.
std::string refusal(const Tool& tool, const Tier& tier);

// "quelt pg create": the command as typed.
std::string title(const Tool& tool);

// The tools/list entry: name, title, description, inputSchema, annotations.
json definition(const Tool& tool);

// The input JSON Schema (draft 2020-12) of the tool's arguments.
json input_schema(const Tool& tool);

// A call's arguments checked against the tool and turned into the command line.
struct Invocation {
  std::vector<std::string> args;     // after the program name and the caller's own --json and --api
  std::optional<std::string> input;  // standard input, when the command reads it
};

// `arguments` (an object, or null for none) as the command line of the tool's
// command. `defaults` fills the global parameters the call leaves out (the
// server's own --app and --project). Fails with a message that names the argument.
Expected<Invocation, std::string> invocation(const Tool& tool, const json& arguments, const json& defaults);

}  // namespace quelt::mcp

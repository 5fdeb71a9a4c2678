/*
 * Turns each row of the command table into an MCP tool, or into the reason it is not offered.
 * why_not decides which: a command is refused if it is interactive, hidden, a group, on the
 * unsuitable list, or endless with no follow flag to turn off. tool_of combines the row with its
 * Traits (the default Traits when the command has no entry) and walks the parser node of each word
 * of the path, outermost first. param_of turns the options of those nodes into parameters.
 * --project and --app are added first, according to scope. mcp_tools, commands_not_offered and
 * mcp_reference all apply the same why_not test, so they split the table the same way.
 */
#include "mcp_tools.h"

#include <algorithm>
#include <map>

#include "command_table.h"
#include "completions.h"
#include "mcp/session.h"

namespace quelt {
namespace {

using mcp::Param;
using mcp::ParamKind;
using mcp::Tool;

// The global options a command reads: none, the project, or the project and the app.
enum class Scope { None, Project, App };

// What neither the table nor the parser says about a command.
struct Traits {
  // App is what kDefault in tool_of gives every command missing from traits(), so such a command
  // gets both --project and --app.
  Scope scope = Scope::App;
  bool idempotent = false;                        // a second identical call changes nothing more
  std::vector<std::string> terminal_only = {};    // long option names that only shape what a terminal shows
  std::string input = {};                         // the `input` argument's description, for a command reading stdin
};

// Shared by the three logs rows. The entries are long names without dashes, because they are
// compared with long_name().
const std::vector<std::string> kLogsTerminalOnly = {"schema", "no-color", "utc"};

// Commands absent here read the project and the app, and are not idempotent
// (read-only ones always are).
const std::map<std::string_view, Traits>& traits() {
  // Built once, on first call. Keys are command paths with words joined by single spaces. Each row
  // is aggregate-initialised in field order, so {Scope::None, true} sets scope and idempotent and
  // leaves both lists empty.
  static const std::map<std::string_view, Traits> table = {
      {"whoami", {Scope::None}},
      {"configure-docker", {Scope::None, true}},
      {"init", {Scope::None}},
      {"launch", {Scope::Project}},
      {"deploy", {Scope::Project, true}},
      {"logs", {Scope::App, true, kLogsTerminalOnly}},
      {"logs stats", {Scope::App, true, kLogsTerminalOnly}},
      {"logs sql", {Scope::App, true, kLogsTerminalOnly}},
      {"validate", {Scope::Project}},
      {"diff", {Scope::Project}},
      {"docs", {Scope::None, true, {"full"}}},
      {"sizes", {Scope::None}},
      {"scale", {Scope::App, true}},
      {"secrets set", {Scope::App, true}},
      {"secrets import", {Scope::App, true, {}, "The .env text to import: KEY=VALUE lines, as a .env file holds them"}},
      {"projects use", {Scope::None, true}},
      {"projects list", {Scope::None}},
      {"pg create", {Scope::Project}},
      {"pg failover", {Scope::Project, true}},
      {"pg list", {Scope::Project}},
      {"pg uri", {Scope::Project}},
      {"pg attach", {Scope::Project}},
      {"pg destroy", {Scope::Project}},
  };
  return table;
}

// Commands that run and need no person, yet give an agent nothing it can use.
const std::map<std::string_view, const char*>& unsuitable() {
  // Each reason is returned word for word by why_not and ends up in NotATool::why.
  static const std::map<std::string_view, const char*> table = {
      {"logout", "it ends the session every other tool relies on"},
      {"completions", "a shell script for a terminal"},
      {"skill", "the skill document for agents that read files; its JSON answer carries no text"},
      {"mcp", "this server"},
      {"pg connect", "it becomes a database client that reads a terminal; its output is the client's, not an answer"},
  };
  return table;
}

// Gives the first long name without dashes, or "" for an option that has none, such as a
// positional.
std::string long_name(const CLI::Option* opt) { return opt->get_lnames().empty() ? "" : opt->get_lnames().front(); }

// Checks only the options attached to this node, and only their first long name.
bool has_flag(CLI::App* app, const std::string& name) {
  for (CLI::Option* opt : app->get_options()) {
    if (long_name(opt) == name) return true;
  }
  return false;
}

// The parser's nodes of every word of the command's path, outermost first.
std::vector<CLI::App*> chain_of(CommandTree& tree, const Command& c) {
  std::vector<CLI::App*> chain;
  // Each word adds one entry. For "pg create", the first pass has end 2 and looks up "pg"; the
  // second pass has end npos, looks up "pg create" and stops. A prefix missing from the table adds
  // nullptr.
  for (std::size_t end = c.path.find(' '); ; end = c.path.find(' ', end + 1)) {
    const Command* prefix = find_command(c.path.substr(0, end));
    chain.push_back(prefix ? tree.app_of(*prefix) : nullptr);
    if (end == std::string_view::npos) break;
  }
  return chain;
}

// An empty string means the command is offered. The checks run in order and the first match wins,
// so a command that is both interactive and hidden reports "interactive".
std::string why_not(CommandTree& tree, const Command& c) {
  if (c.has(kInteractive)) return "interactive: it needs a person at hand";
  if (c.has(kHidden)) return "hidden: it is not a command for people or agents";
  if (!tree.runs(c)) return "a group: each of its commands is a tool";
  if (auto found = unsuitable().find(c.path); found != unsuitable().end()) return found->second;
  // A command that can run until interrupted is offered bounded: without its
  // --follow, and with its --no-follow when it has one.
  CLI::App* app = tree.app_of(c);
  // The flags are looked up on the command's own node only. An endless command with neither flag
  // there is refused.
  if (c.has(kEndless) && !has_flag(app, "follow") && !has_flag(app, "no-follow")) return "it never ends";
  return "";
}

// Used for tool names and parameter names, e.g. "secrets import" becomes "secrets_import" and
// "configure-docker" becomes "configure_docker".
std::string snake(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '_');
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

// CLI11's get_validator throws OptionNotFound when no validator of that name is attached, and that
// exception is the only signal read here.
bool has_validator(CLI::Option* opt, const char* name) {
  try {
    opt->get_validator(std::string(name));
    return true;
  } catch (const CLI::OptionNotFound&) {
    return false;
  }
}

// One option or positional of the tree as a tool parameter.
Param param_of(CLI::Option* opt, std::size_t level) {
  Param p;
  // level is the index into the chain from chain_of: 0 is the outermost word. Globals also get 0.
  p.level = level;
  p.description = opt->get_description();
  p.required = opt->get_required();
  // A positional has no long name, so its parameter is named after its single name and p.flag
  // stays empty.
  if (opt->get_lnames().empty()) {
    p.name = snake(opt->get_single_name());
  } else {
    p.flag = "--" + long_name(opt);
    p.name = snake(long_name(opt));
  }
  // As the completions read the tree: an option that takes no value is a flag.
  if (opt->get_expected_min() == 0 || opt->get_type_size_max() == 0) {
    p.kind = ParamKind::Flag;
    return p;
  }
  // An option that takes more than one value becomes a text list, with no integer type, choices or
  // default.
  if (opt->get_expected_max() > 1) {
    p.kind = ParamKind::TextList;
    return p;
  }
  // The unsigned validator makes the parameter an integer and marks it non-negative; the signed
  // one makes it an integer only.
  const bool is_unsigned = has_validator(opt, kUnsigned64Validator);
  p.kind = is_unsigned || has_validator(opt, kSigned64Validator) ? ParamKind::Integer : ParamKind::Text;
  p.non_negative = is_unsigned;
  p.choices = option_choices(opt);
  // An empty default string leaves default_value unset.
  if (!opt->get_default_str().empty()) p.default_value = opt->get_default_str();
  return p;
}

Param global_param(CLI::App& root, const char* flag) {
  // The flag is looked up on the root with its dashes. global marks the parameter as an option of
  // the whole program rather than of one word.
  Param p = param_of(root.get_option(flag), 0);
  p.global = true;
  return p;
}

mcp::Effect effect_of(Effect e) {
  switch (e) {
    case Effect::reads: return mcp::Effect::Reads;
    case Effect::writes: return mcp::Effect::Writes;
    case Effect::destroys: return mcp::Effect::Destroys;
  }
  // Reached only for a value outside the enum, which maps to the strictest effect.
  return mcp::Effect::Destroys;
}

Tool tool_of(CommandTree& tree, const Command& c) {
  // App scope, not idempotent, no terminal-only flags and no input description.
  static const Traits kDefault;
  auto found = traits().find(c.path);
  const Traits& t = found == traits().end() ? kDefault : found->second;
  const std::vector<CLI::App*> chain = chain_of(tree, c);

  Tool tool;
  tool.name = snake(c.path);
  // The names come from the parser nodes, one per word, so every chain entry is dereferenced here.
  for (CLI::App* app : chain) tool.path.push_back(app->get_name());
  tool.description = std::string(c.summary);
  tool.effect = effect_of(c.effect);
  tool.idempotent = t.idempotent;
  tool.reveals_secret = c.has(kSecret);
  tool.input_description = t.input;
  // Parameter order is --project, then --app, then each word's options, outermost word first, in
  // the parser's order.
  if (t.scope != Scope::None) tool.params.push_back(global_param(tree.app(), "--project"));
  if (t.scope == Scope::App) tool.params.push_back(global_param(tree.app(), "--app"));
  for (std::size_t level = 0; level < chain.size(); ++level) {
    CLI::App* at = chain[level];
    for (CLI::Option* opt : at->get_options()) {
      // CLI11 hides an option with an empty group from help, and such options are not offered
      // either.
      if (opt == at->get_help_ptr() || opt->get_group().empty()) continue;
      const std::string name = long_name(opt);
      // A positional's name is "", so no terminal_only entry drops it.
      if (std::find(t.terminal_only.begin(), t.terminal_only.end(), name) != t.terminal_only.end()) continue;
      // follow never becomes a parameter of an endless command, and --no-follow is added to the
      // fixed arguments when the command has it.
      if (c.has(kEndless) && (name == "follow" || name == "no-follow")) {
        if (name == "no-follow") tool.fixed_args.push_back("--no-follow");
        continue;
      }
      // The confirmation of a destructive command is the tool's own `yes` argument.
      if (c.effect == Effect::destroys && name == "yes") {
        tool.confirm_flag = "--yes";
        continue;
      }
      tool.params.push_back(param_of(opt, level));
    }
  }
  return tool;
}

}  // namespace

std::vector<Tool> mcp_tools(CommandTree& tree) {
  std::vector<Tool> tools;
  for (const Command& c : command_table()) {
    // Builds a tool only when why_not returns no reason.
    if (why_not(tree, c).empty()) tools.push_back(tool_of(tree, c));
  }
  return tools;
}

std::vector<NotATool> commands_not_offered(CommandTree& tree) {
  std::vector<NotATool> out;
  for (const Command& c : command_table()) {
    // Uses the same test as mcp_tools, so each row lands in exactly one of the two lists.
    if (std::string why = why_not(tree, c); !why.empty()) out.push_back({std::string(c.path), std::move(why)});
  }
  return out;
}

json mcp_reference(CommandTree& tree) {
  json tools = json::object();
  for (const Tool& t : mcp_tools(tree)) {
    json flags = json::array();
    // A writing tool is listed with --allow-writes and a destroying one only with --allow-destroy.
    // A secret-revealing tool adds --allow-secrets, e.g. a destroying tool that reveals a secret
    // gets ["--allow-destroy", "--allow-secrets"].
    if (t.effect == mcp::Effect::Writes) flags.push_back("--allow-writes");
    if (t.effect == mcp::Effect::Destroys) flags.push_back("--allow-destroy");
    if (t.reveals_secret) flags.push_back("--allow-secrets");
    const char* effect = t.effect == mcp::Effect::Reads ? "reads" : t.effect == mcp::Effect::Writes ? "writes" : "destroys";
    std::string command;
    // Joins the parser's words with single spaces, e.g. ["pg", "create"] becomes "pg create".
    for (const std::string& word : t.path) command += (command.empty() ? "" : " ") + word;
    // Entries are keyed by the snake-case tool name.
    tools[t.name] = {{"command", command}, {"effect", effect}, {"offeredWith", std::move(flags)}};
  }
  return {{"command", "quelt mcp"},
          {"config", "quelt mcp --print-config"},
          {"protocolVersions", mcp::protocol_versions()},
          {"tiers",
           {{"--allow-writes", "tools that change things"},
            {"--allow-destroy", "destructive tools; each call needs the argument `yes: true`"},
            {"--allow-secrets", "tools whose answer carries a secret value"}}},
          {"tools", std::move(tools)}};
}

}  // namespace quelt

#include "mcp_tools.h"

#include <algorithm>
#include <map>

#include "command_tree.h"
#include "completions.h"
#include "mcp/session.h"

namespace quelt {
namespace {

using mcp::Effect;
using mcp::Param;
using mcp::ParamKind;
using mcp::Tool;

// The global options a command reads: the project alone, or the project and the app.
enum class Globals { None, Project, App };

// What the command tree cannot say about a command.
struct Traits {
  Effect effect = Effect::Reads;
  Globals globals = Globals::None;
  bool idempotent = false;
  bool reveals_secret = false;
  std::vector<std::string> hidden = {};  // long option names not offered (a follow, terminal-only switches)
  std::vector<std::string> fixed = {};   // always passed
  std::string input = {};                // the `input` argument's description, for a command reading stdin
};

// The tail and the timeline never end with --follow, and the rest of these only
// shape what a terminal shows: a tool reads a bounded page or timeline instead.
const std::vector<std::string> kLogsHidden = {"follow", "no-follow", "schema", "no-color", "utc"};

const std::map<std::string, Traits>& traits() {
  static const std::map<std::string, Traits> table = {
      {"whoami", {}},
      {"configure-docker", {Effect::Writes, Globals::None, true}},
      {"init", {Effect::Writes}},
      {"launch", {Effect::Writes, Globals::Project}},
      {"deploy", {Effect::Writes, Globals::Project, true}},
      {"status", {Effect::Reads, Globals::App}},
      {"logs", {Effect::Reads, Globals::App, true, false, kLogsHidden, {"--no-follow"}}},
      {"logs stats", {Effect::Reads, Globals::App, true, false, kLogsHidden}},
      {"logs sql", {Effect::Reads, Globals::App, true, false, kLogsHidden}},
      {"open", {Effect::Reads, Globals::App}},
      {"releases", {Effect::Reads, Globals::App}},
      {"rollback", {Effect::Writes, Globals::App}},
      {"destroy", {Effect::Destroys, Globals::App}},
      {"validate", {Effect::Reads, Globals::Project}},
      {"diff", {Effect::Reads, Globals::Project}},
      {"events", {Effect::Reads, Globals::App, true, false, {"follow"}}},
      {"doctor", {Effect::Reads, Globals::App}},
      {"docs", {Effect::Reads, Globals::None, true, false, {"full"}}},
      {"sizes", {}},
      {"scale", {Effect::Writes, Globals::App, true}},
      {"run", {Effect::Writes, Globals::App}},
      {"runs", {Effect::Reads, Globals::App}},
      {"secrets list", {Effect::Reads, Globals::App}},
      {"secrets set", {Effect::Writes, Globals::App, true}},
      {"secrets unset", {Effect::Destroys, Globals::App}},
      {"secrets import",
       {Effect::Writes, Globals::App, true, false, {}, {}, "The .env text to import: KEY=VALUE lines, as a .env file holds them"}},
      {"domains list", {Effect::Reads, Globals::App}},
      {"domains add", {Effect::Writes, Globals::App}},
      {"domains remove", {Effect::Destroys, Globals::App}},
      {"domains check", {Effect::Reads, Globals::App}},
      {"projects use", {Effect::Writes, Globals::None, true}},
      {"projects list", {}},
      // Its answer holds the connection string, password included.
      {"pg create", {Effect::Writes, Globals::Project, false, true}},
      {"pg failover", {Effect::Writes, Globals::Project, true}},
      {"pg list", {Effect::Reads, Globals::Project}},
      {"pg uri", {Effect::Reads, Globals::Project, true, true}},
      {"pg attach", {Effect::Reads, Globals::Project}},
      {"pg destroy", {Effect::Destroys, Globals::Project}},
  };
  return table;
}

std::string snake(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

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
  p.level = level;
  p.description = opt->get_description();
  p.required = opt->get_required();
  if (opt->get_lnames().empty()) {
    p.name = snake(opt->get_single_name());
  } else {
    p.flag = "--" + opt->get_lnames().front();
    p.name = snake(opt->get_lnames().front());
  }
  // As the completions read the tree: an option that takes no value is a flag.
  if (opt->get_expected_min() == 0 || opt->get_type_size_max() == 0) {
    p.kind = ParamKind::Flag;
    return p;
  }
  if (opt->get_expected_max() > 1) {
    p.kind = ParamKind::TextList;
    return p;
  }
  const bool is_unsigned = has_validator(opt, kUnsigned64Validator);
  p.kind = is_unsigned || has_validator(opt, kSigned64Validator) ? ParamKind::Integer : ParamKind::Text;
  p.non_negative = is_unsigned;
  p.choices = option_choices(opt);
  if (!opt->get_default_str().empty()) p.default_value = opt->get_default_str();
  return p;
}

Param global_param(CLI::App& root, const char* flag) {
  Param p = param_of(root.get_option(flag), 0);
  p.global = true;
  return p;
}

void add_tools(CLI::App& root, CLI::App* app, std::vector<CLI::App*> chain, std::vector<Tool>& tools) {
  chain.push_back(app);
  std::string path;
  std::vector<std::string> words;
  for (CLI::App* a : chain) {
    words.push_back(a->get_name());
    path += (path.empty() ? "" : " ") + a->get_name();
  }
  auto found = traits().find(path);
  if (found != traits().end()) {
    const Traits& t = found->second;
    Tool tool;
    tool.name = snake(path);
    std::replace(tool.name.begin(), tool.name.end(), ' ', '_');
    tool.path = words;
    tool.description = app->get_description();
    tool.effect = t.effect;
    tool.idempotent = t.idempotent;
    tool.reveals_secret = t.reveals_secret;
    tool.fixed_args = t.fixed;
    tool.input_description = t.input;
    if (t.globals != Globals::None) tool.params.push_back(global_param(root, "--project"));
    if (t.globals == Globals::App) tool.params.push_back(global_param(root, "--app"));
    for (std::size_t level = 0; level < chain.size(); ++level) {
      CLI::App* at = chain[level];
      for (CLI::Option* opt : at->get_options()) {
        if (opt == at->get_help_ptr() || opt->get_group().empty()) continue;
        const std::string lname = opt->get_lnames().empty() ? "" : opt->get_lnames().front();
        if (std::find(t.hidden.begin(), t.hidden.end(), lname) != t.hidden.end()) continue;
        Param p = param_of(opt, level);
        // The confirmation of a destructive command is the tool's own `yes` argument.
        if (t.effect == Effect::Destroys && p.flag == "--yes") {
          tool.confirm_flag = p.flag;
          continue;
        }
        tool.params.push_back(std::move(p));
      }
    }
    tools.push_back(std::move(tool));
  }
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) add_tools(root, sub, chain, tools);
}

}  // namespace

std::vector<Tool> mcp_tools(CLI::App& root) {
  std::vector<Tool> tools;
  for (CLI::App* sub : root.get_subcommands([](CLI::App*) { return true; })) add_tools(root, sub, {}, tools);
  return tools;
}

json mcp_reference(CLI::App& root) {
  json tools = json::object();
  for (const Tool& t : mcp_tools(root)) {
    std::string command;
    for (const std::string& w : t.path) command += (command.empty() ? "" : " ") + w;
    json flags = json::array();
    if (t.effect == Effect::Writes) flags.push_back("--allow-writes");
    if (t.effect == Effect::Destroys) flags.push_back("--allow-destroy");
    if (t.reveals_secret) flags.push_back("--allow-secrets");
    const char* effect = t.effect == Effect::Reads ? "reads" : t.effect == Effect::Writes ? "writes" : "destroys";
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

const std::vector<NotATool>& commands_not_offered() {
  static const std::vector<NotATool> list = {
      {"login", "interactive: it signs in through a browser"},
      {"logout", "it ends the session every other tool relies on"},
      {"completions", "a shell script for a terminal"},
      {"skill", "the skill document for agents that read files; its JSON answer carries no text"},
      {"credential-helper", "the Docker credential-helper protocol"},
      {"help", "the command line's help; every tool carries its own description"},
      {"mcp", "this server"},
      {"secrets", "a group: each of its commands is a tool"},
      {"domains", "a group: each of its commands is a tool"},
      {"projects", "a group: each of its commands is a tool"},
      {"pg", "a group: each of its commands is a tool"},
  };
  return list;
}

}  // namespace quelt

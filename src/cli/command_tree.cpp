#include "command_tree.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"
#include "typo.h"

namespace quelt {
namespace {

// Lists a subcommand by its name alone, so that hidden aliases (`db`) stay hidden.
class Formatter : public CLI::Formatter {
 public:
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), sub->get_description(), column_width_);
    return out.str();
  }
};

// Integer values are checked as text first: the parser's own conversion would
// wrap "-1" into a huge unsigned value and accept digits past the 64-bit range.
bool parses_as(const std::string& text, bool is_signed) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  if (is_signed) {
    std::strtoll(text.c_str(), &end, 10);
  } else {
    if (text.find('-') != std::string::npos) return false;
    std::strtoull(text.c_str(), &end, 10);
  }
  return errno == 0 && end && *end == '\0' && !std::isspace(static_cast<unsigned char>(text[0]));
}

const CLI::Validator kSigned64Check(
    [](std::string& text) {
      return parses_as(text, true) ? std::string() : "not a signed 64-bit integer: " + text;
    },
    "", kSigned64Validator);
const CLI::Validator kUnsigned64Check(
    [](std::string& text) {
      return parses_as(text, false) ? std::string() : "not a non-negative 64-bit integer: " + text;
    },
    "", kUnsigned64Validator);

// The command whose arguments the parser was reading: the deepest one given.
const CLI::App* command_being_parsed(const CLI::App& root) {
  const CLI::App* at = &root;
  while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
  return at;
}

// The subcommand names that help lists under `app`.
std::vector<std::string> visible_subcommands(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (!sub->get_group().empty()) names.push_back(sub->get_name());
  }
  return names;
}

// The long flags that `app` accepts: its own and those of the commands above it.
std::vector<std::string> visible_flags(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* at = &app; at; at = at->get_parent()) {
    for (const CLI::Option* opt : at->get_options()) {
      if (opt->get_group().empty() || opt->get_positional()) continue;
      for (const std::string& l : opt->get_lnames()) names.push_back("--" + l);
    }
  }
  return names;
}

// "Did you mean '…'?" for the first of `words` that is near a command or flag
// known where it was typed; empty when none is.
std::string suggestion(const CLI::App& at, const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    const bool flag = word.rfind("--", 0) == 0;
    const std::string typed = flag ? word.substr(0, word.find('=')) : word;
    std::optional<std::string> near = nearest(typed, flag ? visible_flags(at) : visible_subcommands(at));
    if (near) return "Did you mean '" + *near + "'?\n";
  }
  return "";
}

}  // namespace

const CLI::Validator& signed_64() { return kSigned64Check; }
const CLI::Validator& unsigned_64() { return kUnsigned64Check; }

struct CommandTree::Impl {
  CLI::App app{kProgramDescription, kProgramName};
  std::shared_ptr<Options> options = std::make_shared<Options>();
  std::vector<std::string> help_words;

  // One parsed-or-not command of the table, in table order: parents before children.
  struct Node {
    const Command* command;
    CLI::App* app;
    Run run;
  };
  std::vector<Node> nodes;
  // Hidden per-command version flags: -V is accepted at the top level only.
  std::vector<CLI::Option*> stray_version_flags;
  CLI::App* help_cmd = nullptr;

  Impl() {
    app.formatter(std::make_shared<Formatter>());
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + QUELT_VERSION);

    Globals& globals = options->get<Globals>();
    app.add_flag("--json", globals.json,
                 "Machine output: one JSON envelope (streams are NDJSON). Branch on the exit code");
    app.add_option("--api", globals.api, "Override the API base (else $QUELT_API, else the compiled default)")
        ->type_name("API");
    app.add_option("--project", globals.project,
                   "Override the project (else app.toml's `project`, else the saved context)")
        ->type_name("PROJECT");
    app.add_option("-a,--app", globals.app, "Override the app name (else app.toml's `app`)")->type_name("APP");

    std::map<std::string_view, CLI::App*> by_path;
    for (const Command& c : command_table()) {
      CLI::App* parent = &app;
      if (!c.top_level()) {
        parent = by_path.at(c.path.substr(0, c.path.rfind(' ')));
        // A command with subcommands takes at most one of them.
        parent->require_subcommand(0, 1);
      }
      CLI::App* sub = parent->add_subcommand(std::string(c.word()), std::string(c.summary));
      sub->formatter(parent->get_formatter());
      sub->footer(kGlobalsFooter);
      if (c.has(kHidden)) sub->group("");
      stray_version_flags.push_back(sub->add_flag("-V,--version")->group(""));
      nodes.push_back({&c, sub, c.registration(*sub, *options)});
      by_path[c.path] = sub;
    }

    help_cmd = app.add_subcommand("help", "Print this message or the help of the given command(s)");
    help_cmd->formatter(app.get_formatter());
    help_cmd->add_option("command", help_words, "The command (and subcommand) to describe")->type_name("COMMAND");
    stray_version_flags.push_back(help_cmd->add_flag("-V,--version")->group(""));
  }

  std::string help_text(const CLI::App* sub, const std::string& path) const {
    return app.get_formatter()->make_help(sub, path, CLI::AppFormatMode::Normal);
  }

  static std::string path_of(const CLI::App* sub) {
    std::string path;
    for (const CLI::App* a = sub; a; a = a->get_parent()) path = a->get_name() + (path.empty() ? "" : " ") + path;
    return path;
  }
};

CommandTree::CommandTree() : impl_(std::make_unique<Impl>()) {}
CommandTree::~CommandTree() = default;

CLI::App& CommandTree::app() { return impl_->app; }

CLI::App* CommandTree::app_of(const Command& command) {
  for (const Impl::Node& node : impl_->nodes) {
    if (node.command == &command) return node.app;
  }
  return nullptr;
}

bool CommandTree::runs(const Command& command) const {
  for (const Impl::Node& node : impl_->nodes) {
    if (node.command == &command) return node.run != nullptr;
  }
  return false;
}

CommandTree::Outcome CommandTree::parse(int argc, const char* const* argv) {
  Impl& t = *impl_;
  if (argc <= 1) {
    write_stderr(t.help_text(&t.app, kProgramName));
    return {std::nullopt, 2};
  }
  t.options->set_words(std::vector<std::string>(argv + 1, argv + argc));
  try {
    t.app.parse(argc, argv);
  } catch (const CLI::ExtrasError& e) {
    // The parser lists the unexpected arguments last first; they are reported as
    // typed (given reversed, its message reverses them back), with a suggestion
    // when one is near a command or flag known where it stands.
    std::vector<std::string> extras = t.app.remaining(true);
    std::ostringstream out, err;
    if (extras.empty()) {
      t.app.exit(e, out, err);
    } else {
      t.app.exit(CLI::ExtrasError(std::vector<std::string>(extras.rbegin(), extras.rend())), out, err);
    }
    write_stdout(out.str());
    write_stderr(err.str() + suggestion(*command_being_parsed(t.app), extras));
    return {std::nullopt, 2};
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int status = t.app.exit(e, out, err);
    write_stdout(out.str());
    write_stderr(err.str());
    // Help and version are successes; every parser complaint is a usage error.
    return {std::nullopt, status == 0 ? 0 : 2};
  }

  for (CLI::Option* v : t.stray_version_flags) {
    if (v->count() > 0) {
      write_stderr("error: -V/--version is accepted only before a command (`quelt --version`)\n");
      return {std::nullopt, 2};
    }
  }

  if (t.help_cmd->parsed()) {
    const CLI::App* target = &t.app;
    for (const std::string& word : t.help_words) {
      const CLI::App* next = nullptr;
      try {
        next = target->get_subcommand(word);
      } catch (const CLI::OptionNotFound&) {
      }
      if (!next || next == t.help_cmd) {
        write_stderr("error: no such command: " + word + "\n" + suggestion(*target, {word}));
        return {std::nullopt, 2};
      }
      target = next;
    }
    write_stdout(t.help_text(target, Impl::path_of(target)));
    return {std::nullopt, 0};
  }

  // The deepest command given decides; a command's subcommands come after it in the table.
  const Impl::Node* chosen = nullptr;
  for (const Impl::Node& node : t.nodes) {
    if (node.app->parsed()) chosen = &node;
  }
  if (!chosen) {
    write_stderr(t.help_text(&t.app, kProgramName));
    return {std::nullopt, 2};
  }
  // A group called without one of its subcommands shows what it offers.
  if (!chosen->run) {
    write_stderr(t.help_text(chosen->app, Impl::path_of(chosen->app)));
    return {std::nullopt, 2};
  }
  Invocation invocation;
  invocation.globals = t.options->get<Globals>();
  invocation.command = chosen->command;
  invocation.run = chosen->run;
  invocation.options = t.options;
  return {std::move(invocation), 0};
}

}  // namespace quelt

// Self-description for machines and shells: `docs`, `skill` and `completions`.
// All three work offline.
#include "docs.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.h"
#include "command_table.h"
#include "command_tree.h"
#include "completions.h"
#include "fd_io.h"
#include "mcp_tools.h"
#include "session.h"
#include "skill_document.h"
#include "text.h"

namespace quelt {
namespace {

// With full set, the human output adds the help text of the whole command tree after the document.
struct DocsOptions {
  bool full = false;
};

// When dir is set and not blank, it replaces the default directory under the home directory.
struct SkillOptions {
  bool install = false;
  std::optional<std::string> dir;
};

// An environment variable that is set, not empty and valid UTF-8.
std::optional<std::string> env_path(const Environment& env, const char* name) {
  // A value that is empty or not valid UTF-8 counts as unset, so cmd_skill goes on to the next
  // variable (USERPROFILE after HOME).
  std::optional<std::string> v = env.get(name);
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// The mode a new file gets from open(…, 0666): what the umask leaves of 0666.
mode_t new_file_mode() {
  // The umask can only be read by setting it, so it is set to 0 and restored straight away. For
  // example, umask 022 gives 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

json docs_document() {
  json exit_codes = json::object();
  // Each integer from 0 through Code::BudgetExhausted is mapped to its code's name, so the table
  // covers exactly the codes numbered up to that one.
  for (int c = 0; c <= static_cast<int>(Code::BudgetExhausted); ++c) {
    exit_codes[std::to_string(c)] = code_name(static_cast<Code>(c));
  }
  // The type strings are descriptive text for readers of the document and are not checked against
  // anything here.
  json app_toml = {
      {"app", "string"},
      {"project", "string?"},
      {"kind", "web|worker|cron|static"},
      {"deploy", {{"image", "string"}}},
      {"http", {{"port", "int"}, {"checks", {{"path", "string"}, {"interval", "dur"}, {"timeout", "dur"}}}}},
      {"env", "map"},
      {"scale", {{"replicas", "int"}, {"size", "string"}}},
      {"network", {{"network", "string"}, {"security_groups", "[string]"}}},
      {"cron", {{"schedule", "cron"}, {"command", "[string]"}}},
      {"static", {{"dir", "string"}, {"spa", "bool"}, {"not_found", "string"}, {"immutable", "[string]"}}},
  };
  return {
      {"cli", "quelt"},
      {"openapi", "/v1/openapi.json"},
      {"exitCodes", exit_codes},
      {"commands", listed_command_names()},
      {"appToml", app_toml},
      {"mcp", [] { CommandTree tree; return mcp_reference(tree); }()},
  };
}

namespace {

MaybeError cmd_docs(Session& s, const DocsOptions& c) {
  const Output& out = s.out();
  json doc = docs_document();
  // Human output prints the document, and the full help too when --full is given. JSON output gets
  // the document only through success().
  if (!out.is_json()) {
    out.print(dump_pretty(doc) + "\n");
    if (c.full) {
      CommandTree tree;
      out.print(tree.app().help());
    }
  }
  out.success(std::move(doc));
  return std::nullopt;
}

MaybeError cmd_skill(Session& s, const SkillOptions& c) {
  const Output& out = s.out();
  if (!c.install) {
    if (!out.is_json()) {
      std::string_view text = kSkillDocument;
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
      out.print(std::string(text) + "\n");
    }
    out.success({{"name", "quelt"}, {"action", "print"}, {"bytes", kSkillDocument.size()}});
    return std::nullopt;
  }

  std::string dir;
  // A blank --dir is ignored, and the home-directory default is used instead.
  if (c.dir && !is_blank(*c.dir)) {
    dir = *c.dir;
  } else {
    std::optional<std::string> home = env_path(s.env(), "HOME");
    if (!home) home = env_path(s.env(), "USERPROFILE");
    if (!home) return make_error(Code::Failure, "cannot locate home dir — set HOME or pass --dir");
    dir = *home + "/.claude/skills/quelt";
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error(Code::Failure, "cannot create " + dir + ": " + ec.message());

  const std::string file = (std::filesystem::path(dir) / "SKILL.md").string();
  // Symbolic links are followed, so a SKILL.md that is a link has its target replaced and the link
  // itself stays.
  FollowedPath target = follow_symlinks(file);
  if (!target.error.empty()) return make_error(Code::Failure, "cannot write " + file + ": " + target.error);
  mode_t mode = new_file_mode();
  struct stat st;
  // An existing file keeps its permission bits; a new one gets what open(…, 0666) would give under
  // the current umask.
  if (::stat(target.path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // replace_file returns an errno value, and 0 on success.
  if (int err = replace_file(target.path, kSkillDocument, mode)) {
    return make_error(Code::Failure, "cannot write " + file + ": " + std::strerror(err));
  }
  out.line("quelt: installed Claude Code skill -> " + file);
  out.success({{"name", "quelt"}, {"action", "install"}, {"path", file}});
  return std::nullopt;
}

MaybeError cmd_completions(Session& s, const CompletionsOptions& c) {
  const Output& out = s.out();
  const Shell shell = c.shell;
  CommandTree tree;
  std::string script = completion_script(shell, completion_model(tree.app()));
  // The script goes to descriptor 1 directly. If that fails, the message is written with a raw
  // write to descriptor 2 and _exit ends the process with kWriteFailedStatus, so no success output
  // follows.
  if (int err = write_all(1, script)) {
    std::string msg = std::string("quelt: failed to write completion file: ") + std::strerror(err) + "\n";
    ssize_t ignored = ::write(2, msg.data(), msg.size());
    (void)ignored;
    _exit(kWriteFailedStatus);
  }
  out.success({{"shell", shell_display_name(shell)}});
  return std::nullopt;
}

// Any name not listed gives Bash. The IsMember check on the option limits input to the five names,
// so only "bash" reaches the last line.
Shell shell_from(const std::string& name) {
  if (name == "elvish") return Shell::Elvish;
  if (name == "fish") return Shell::Fish;
  if (name == "powershell") return Shell::Powershell;
  if (name == "zsh") return Shell::Zsh;
  return Shell::Bash;
}

}  // namespace

Run docs_command(CLI::App& app, Options& options) {
  DocsOptions& o = options.get<DocsOptions>();
  app.add_flag("--full", o.full, "Also print the overview of every command (as `quelt --help` does)");
  return run_with(o, cmd_docs);
}

Run skill_command(CLI::App& app, Options& options) {
  SkillOptions& o = options.get<SkillOptions>();
  app.add_flag("--install", o.install, "Write the skill to the Claude Code skills dir instead of printing it");
  app.add_option("--dir", o.dir, "Target skill directory (default: ~/.claude/skills/quelt)")->type_name("DIR");
  return run_with(o, cmd_skill);
}

Run completions_command(CLI::App& app, Options& options) {
  CompletionsOptions& o = options.get<CompletionsOptions>();
  // The shell's name is kept as typed and turned into the enum once the parse is done.
  auto name = std::make_shared<std::string>();
  app.add_option("shell", *name, "bash, elvish, fish, powershell or zsh")
      ->type_name("SHELL")
      ->required()
      ->check(CLI::IsMember({"bash", "elvish", "fish", "powershell", "zsh"}));
  app.callback([&o, name] { o.shell = shell_from(*name); });
  return run_with(o, cmd_completions);
}

}  // namespace quelt

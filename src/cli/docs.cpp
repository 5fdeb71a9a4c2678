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
#include "command_tree.h"
#include "completions.h"
#include "fd_io.h"
#include "handlers.h"
#include "mcp_tools.h"
#include "skill_document.h"
#include "text.h"

namespace quelt {
namespace {

// An environment variable that is set, not empty and valid UTF-8.
std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The mode a new file gets from open(…, 0666): what the umask leaves of 0666.
mode_t new_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

json docs_document() {
  json exit_codes = json::object();
  for (int c = 0; c <= static_cast<int>(Code::BudgetExhausted); ++c) {
    exit_codes[std::to_string(c)] = code_name(static_cast<Code>(c));
  }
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
      {"commands",
       {"login", "logout", "whoami", "configure-docker", "init", "launch", "deploy", "status", "logs", "open",
        "releases", "rollback", "destroy", "validate", "diff", "events", "doctor", "docs", "sizes", "scale", "run",
        "runs", "secrets", "domains", "projects", "completions", "skill", "mcp"}},
      {"appToml", app_toml},
      {"mcp", mcp_reference(CommandTree().app())},
  };
}

MaybeError cmd_docs(bool full, const Output& out) {
  json doc = docs_document();
  if (!out.is_json()) {
    write_stdout(dump_pretty(doc) + "\n");
    if (full) {
      CommandTree tree;
      write_stdout(tree.app().help());
    }
  }
  out.success(std::move(doc));
  return std::nullopt;
}

MaybeError cmd_skill(const cmd::Skill& c, const Output& out) {
  if (!c.install) {
    if (!out.is_json()) {
      std::string_view text = kSkillDocument;
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
      write_stdout(std::string(text) + "\n");
    }
    out.success({{"name", "quelt"}, {"action", "print"}, {"bytes", kSkillDocument.size()}});
    return std::nullopt;
  }

  std::string dir;
  if (c.dir && !is_blank(*c.dir)) {
    dir = *c.dir;
  } else {
    std::optional<std::string> home = env_path("HOME");
    if (!home) home = env_path("USERPROFILE");
    if (!home) return make_error(Code::Failure, "cannot locate home dir — set HOME or pass --dir");
    dir = *home + "/.claude/skills/quelt";
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error(Code::Failure, "cannot create " + dir + ": " + ec.message());

  const std::string file = (std::filesystem::path(dir) / "SKILL.md").string();
  FollowedPath target = follow_symlinks(file);
  if (!target.error.empty()) return make_error(Code::Failure, "cannot write " + file + ": " + target.error);
  mode_t mode = new_file_mode();
  struct stat st;
  if (::stat(target.path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (int err = replace_file(target.path, kSkillDocument, mode)) {
    return make_error(Code::Failure, "cannot write " + file + ": " + std::strerror(err));
  }
  out.line("quelt: installed Claude Code skill -> " + file);
  out.success({{"name", "quelt"}, {"action", "install"}, {"path", file}});
  return std::nullopt;
}

MaybeError cmd_completions(cmd::Shell shell, const Output& out) {
  CommandTree tree;
  std::string script = completion_script(shell, completion_model(tree.app()));
  if (int err = write_all(1, script)) {
    std::string msg = std::string("quelt: failed to write completion file: ") + std::strerror(err) + "\n";
    ssize_t ignored = ::write(2, msg.data(), msg.size());
    (void)ignored;
    _exit(kWriteFailedStatus);
  }
  out.success({{"shell", shell_display_name(shell)}});
  return std::nullopt;
}

}  // namespace quelt

// Every command handler. Each reads its flags, does its work, prints through
// Output and returns nothing or its one CliError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "error.h"
#include "output.h"

namespace quelt {

// identity
MaybeError cmd_login(const Cli& cli, const cmd::Login& c, const Output& out);
MaybeError cmd_logout(const Output& out);
MaybeError cmd_whoami(const Cli& cli, const Output& out);
MaybeError cmd_doctor(const Cli& cli, const Output& out);

// manifest and context
// Writes a first app.toml; also the first step of `launch`.
MaybeError cmd_init(const std::optional<std::string>& name, const std::optional<std::string>& image,
                    std::optional<std::int64_t> port, const std::string& kind, const Output& out);
MaybeError cmd_validate(const Cli& cli, const Output& out);
MaybeError cmd_diff(const Cli& cli, const Output& out);
MaybeError cmd_projects(const Cli& cli, const cmd::Projects& c, const Output& out);

// deploy and convergence
MaybeError cmd_deploy(const Cli& cli, const std::optional<std::string>& image, bool detach,
                      const std::string& timeout, const Output& out);

// app lifecycle
MaybeError cmd_status(const Cli& cli, const Output& out);
MaybeError cmd_sizes(const Output& out);
MaybeError cmd_open(const Cli& cli, const Output& out);
MaybeError cmd_releases(const Cli& cli, const Output& out);
MaybeError cmd_rollback(const Cli& cli, const cmd::Rollback& c, const Output& out);
// Asks on the terminal first unless --yes; refuses in JSON mode without --yes.
MaybeError cmd_destroy(const Cli& cli, const cmd::Destroy& c, const Output& out);
// With --follow, polls until an error or an interrupt and prints no envelope.
MaybeError cmd_events(const Cli& cli, const cmd::Events& c, const Output& out);
MaybeError cmd_scale(const Cli& cli, const cmd::Scale& c, const Output& out);

// one-off runs
// The words of `run` after its leading "--" words; a later "--" is kept.
std::vector<std::string> run_command_words(const std::vector<std::string>& words);
MaybeError cmd_run(const Cli& cli, const cmd::Run& c, const Output& out);
MaybeError cmd_runs(const Cli& cli, const Output& out);

// project resources
MaybeError cmd_secrets(const Cli& cli, const cmd::Secrets& c, const Output& out);
MaybeError cmd_domains(const Cli& cli, const cmd::Domains& c, const Output& out);
MaybeError cmd_pg(const Cli& cli, const cmd::Pg& c, const Output& out);

// logs
MaybeError cmd_logs(const Cli& cli, const cmd::Logs& c, const Output& out);

// developer tooling
// The Docker/Podman credential-helper protocol; returns the process exit status.
int credential_helper(const std::string& verb);
MaybeError cmd_configure_docker(const std::string& registry, const Output& out);
MaybeError cmd_docs(bool full, const Output& out);
MaybeError cmd_skill(const cmd::Skill& c, const Output& out);
MaybeError cmd_completions(cmd::Shell shell, const Output& out);
// An MCP server on stdin/stdout until the client ends the session; or, with
// --print-config, the snippet a client's configuration takes to start it.
MaybeError cmd_mcp(const Cli& cli, const cmd::Mcp& c, const Output& out);

// Commands whose family is not built yet.
MaybeError not_available(const Output& out);

}  // namespace quelt

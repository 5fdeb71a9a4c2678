// Every command handler. Each reads its flags, does its work, prints through
// Output and returns nothing or its one CliError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli.h"
#include "error.h"
#include "output.h"

namespace quelt {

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

// logs
MaybeError cmd_logs(const Cli& cli, const cmd::Logs& c, const Output& out);

// developer tooling
int credential_helper(const std::string& verb);

// Commands whose family is not built yet.
MaybeError not_available(const Output& out);

}  // namespace quelt

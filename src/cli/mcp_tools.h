// The MCP tools of quelt's commands: the command tree gives each tool its words,
// parameters, help texts, types, choices and defaults; a short table here gives
// what the tree cannot tell: what the command does, which global options it
// honours, and what an agent must not be offered (a follow that never ends).
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "mcp/tools.h"

namespace quelt {

// Every tool, in the order of the command tree.
std::vector<mcp::Tool> mcp_tools(CLI::App& root);

// What `docs` says of the server: how to start it, its tiers, and each tool with
// its command, what it does and which flag offers it.
json mcp_reference(CLI::App& root);

// A command that is deliberately not a tool, and why.
struct NotATool {
  std::string path;  // "login", "skill"
  std::string why;
};
const std::vector<NotATool>& commands_not_offered();

}  // namespace quelt

// The MCP tools of quelt's commands, generated from the command table: each row
// gives a tool its words, what it does (reads, writes, destroys) and its marks (a
// secret answer, a command that never ends, one that needs a person); the parser's
// tree gives its parameters, help texts, types, choices and defaults. A short list
// here adds what neither says: which global options a command reads, whether a
// second identical call changes anything, and which flags only shape a terminal.
#pragma once

#include <string>
#include <vector>

#include "command_tree.h"
#include "json_util.h"
#include "mcp/tools.h"

namespace quelt {

// Every tool, in table order.
std::vector<mcp::Tool> mcp_tools(CommandTree& tree);

// A command of the table that is not a tool, and why.
struct NotATool {
  std::string path;  // "login", "skill"
  std::string why;
};
std::vector<NotATool> commands_not_offered(CommandTree& tree);

// What `docs` says of the server: how to start it, its tiers, and each tool with
// its command, what it does and which flags offer it.
json mcp_reference(CommandTree& tree);

}  // namespace quelt

// The machine-readable reference that `quelt docs` prints.
#pragma once

#include "json_util.h"

namespace quelt {

// {"cli", "openapi", "exitCodes", "commands", "appToml", "mcp"}: the commands an
// agent plans with, the exit-code table, the app.toml schema, whose leaves are type
// words ("string", "string?", "int", "bool", "dur", "map", "cron", "[string]") or
// a "|"-separated list of the accepted texts, and the MCP server's tools and tiers.
json docs_document();

}  // namespace quelt

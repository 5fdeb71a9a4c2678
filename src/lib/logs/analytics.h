// The analytical verbs over a log window: a histogram with facet counts
// (`logs stats`) and read-only SQL (`logs sql`), their requests and renderers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api.h"
#include "error.h"
#include "expected.h"
#include "json_util.h"
#include "logs/query.h"

namespace quelt::logs {

// The body of POST /v1/logs/query: the statement, the scope and the window;
// no other filter.
json sql_body(const Scope& scope, const Filters& filters, const std::string& statement);

// Sparkline with its caption (when any bucket has rows), "N rows", and one line
// per facet with its six largest values.
std::string render_stats(const json& answer);

// The SQL answer as a table: columns at most 60 characters wide, "—" for a
// missing or null cell, every line padded to the full width.
std::string render_table(const json& answer);

// "scanned F/L segments (B)" whenever the answer has "meta".
std::optional<std::string> analytic_cost_line(const json& answer);

}  // namespace quelt::logs

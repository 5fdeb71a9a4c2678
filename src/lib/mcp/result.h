// What a command run with --json printed, read back as MCP messages: its NDJSON
// event lines become progress notifications, and its envelope (success on
// standard output, failure on standard error) and exit status become the tool
// result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_util.h"

namespace quelt::mcp {

// How a command run ended and what it printed.
struct Outcome {
  std::string out;
  std::string err;
  int status = 0;  // the exit status, or 128 + the number of the signal that ended it
};

// The progress notification for one line of standard output when it is an event
// line ({"data":…,"event":command}) and the client asked for progress; `count`
// is the number of this event in the call, from 1. The message is the line as
// the command printed it.
std::optional<json> progress_notification(const json& token, std::int64_t count, std::string_view line);

// The tools/call result of a finished command. Success: structuredContent is the
// envelope's data (an object as it is, anything else under "data", since the
// protocol only carries objects there); a command that prints its answer without
// an envelope (`logs sql`) gives that answer. The text content is a one-line
// summary, the data as JSON, and whatever else the command printed. Failure:
// isError, with the failure envelope's error and the exit status.
json tool_result(const std::string& title, const Outcome& outcome);

}  // namespace quelt::mcp

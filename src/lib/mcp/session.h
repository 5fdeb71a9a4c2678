// One MCP session over standard input and output, as pure functions: a line the
// client sent goes in, the messages to send back and the work to start come out.
// The caller owns every side effect (reading, writing, running commands), so the
// whole protocol can be tested without a process.
//
// JSON-RPC 2.0, one message per line. The lifecycle is the one the protocol fixes:
// `initialize` first (the client's revision is kept when this server speaks it,
// else the newest it speaks is offered), then `tools/list` and `tools/call`; `ping`
// at any time; notifications never get an answer. A batch (a JSON array) is not
// part of the revisions spoken here and is refused as an invalid request.
//
// A call outside the server's tier, or with arguments the tool does not take, is
// answered at once with a tool result marked isError, so the model reads why; an
// unknown tool name is a protocol error, as the protocol asks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_util.h"
#include "mcp/tools.h"

namespace quelt::mcp {

// The revisions this server speaks, newest first.
const std::vector<std::string>& protocol_versions();

// A tool call to run: the command line and where its answer goes.
struct Call {
  json id;              // the request's id
  std::string tool;     // the tool's name
  std::string title;    // the command as typed: "quelt pg create"
  Invocation invocation;
  json progress_token;  // null when the client asked for no progress
};

// What the caller does after one incoming line.
struct Reaction {
  std::vector<json> send;       // messages to write, in this order
  std::optional<Call> start;    // a tool call to run; its answer comes from `answer`
  std::optional<json> cancel;   // the id of a call the client gave up: stop it and send nothing for it
};

struct ServerInfo {
  std::string name;
  std::string version;
};

class Session {
 public:
  // `tools` is every tool; the tier decides which are listed and callable.
  // `defaults` holds the server's own global options ("app", "project").
  Session(std::vector<Tool> tools, Tier tier, json defaults, ServerInfo info);

  Reaction receive(std::string_view line);

  bool initialized() const { return initialized_; }
  // The tools the tier offers, in catalog order.
  std::vector<const Tool*> listed() const;

 private:
  json initialize(const json& id, const json& params);
  Reaction call_tool(const json& id, const json& params);
  std::string instructions() const;

  std::vector<Tool> tools_;
  Tier tier_;
  json defaults_;
  ServerInfo info_;
  bool initialized_ = false;
};

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

json response(const json& id, json result);
json error_response(const json& id, int code, const std::string& message);

// A tool result that reports a failure before anything ran: isError, with `code`
// and `message` as a failure envelope carries them.
json refused_result(const std::string& code, const std::string& message);

}  // namespace quelt::mcp

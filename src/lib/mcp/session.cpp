/*
 * Implements the protocol side of a session: receive parses one line, checks it is a JSON-RPC 2.0
 * message and dispatches it by method. The only state carried across lines is whether initialize
 * has succeeded. A tools/call is checked in order, first its name, then that the tool exists, the
 * tier's refusal and the argument mapping, before a Call is handed back for the caller to run. A
 * bad name or unknown tool is a protocol error, while the later refusals are tool results marked
 * isError. The free helpers build every reply with "jsonrpc":"2.0" and the request's id.
 */
#include "mcp/session.h"

#include <algorithm>

namespace quelt::mcp {
namespace {

// Only a string or integer id can be echoed; anything else becomes null, so an error to a
// malformed message still goes out, with id null.
json message_id(const json& msg) {
  if (!msg.is_object() || !msg.contains("id")) return json();
  const json& id = msg["id"];
  return id.is_string() || id.is_number_integer() ? id : json();
}

// A request id is a string or an integer; JSON-RPC also allows null, which no
// client of this protocol sends.
bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

const std::vector<std::string>& protocol_versions() {
  // Newest first, because front() is what initialize offers when the client asks for a revision
  // not listed here.
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26"};
  return versions;
}

json response(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json error_response(const json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Shaped like the failures result.cpp builds, an error object with code and message, so the model
// reads a refusal as it reads a failed command.
json refused_result(const std::string& code, const std::string& message) {
  return {{"content", json::array({{{"type", "text"}, {"text", "error: " + message}}})},
          {"structuredContent", {{"error", {{"code", code}, {"message", message}}}}},
          {"isError", true}};
}

Session::Session(std::vector<Tool> tools, Tier tier, json defaults, ServerInfo info)
    : tools_(std::move(tools)), tier_(tier), defaults_(std::move(defaults)), info_(std::move(info)) {}

// The pointers point into tools_ and stay valid only while this Session lives and tools_ is not
// changed.
std::vector<const Tool*> Session::listed() const {
  std::vector<const Tool*> out;
  for (const Tool& t : tools_) {
    if (offered(t, tier_)) out.push_back(&t);
  }
  return out;
}

std::string Session::instructions() const {
  std::string offers = "read-only tools";
  if (tier_.writes) offers += ", tools that change things";
  if (tier_.destroy) offers += ", destructive tools (each needs `yes: true`; ask the user first)";
  if (tier_.secrets) offers += ", tools whose answer carries a secret value";
  return "Deploy and operate apps on the platform. Each tool runs the quelt command of the same name with "
         "--json in the directory the server was started in (where app.toml lives); its structured result is "
         "that command's JSON data. This server offers " +
         offers + ".";
}

// A missing or non-string protocolVersion leaves the session uninitialized. Any string succeeds:
// "2024-11-05" is answered with "2025-11-25". A second initialize is answered again.
json Session::initialize(const json& id, const json& params) {
  if (!params.is_object() || !params.contains("protocolVersion") || !params["protocolVersion"].is_string())
    return error_response(id, kInvalidParams, "initialize needs params.protocolVersion, a string");
  const std::string asked = params["protocolVersion"].get<std::string>();
  const auto& versions = protocol_versions();
  const bool spoken = std::find(versions.begin(), versions.end(), asked) != versions.end();
  initialized_ = true;
  return response(id, {{"protocolVersion", spoken ? asked : versions.front()},
                       {"capabilities", {{"tools", {{"listChanged", false}}}}},
                       {"serverInfo", {{"name", info_.name}, {"version", info_.version}}},
                       {"instructions", instructions()}});
}

Reaction Session::call_tool(const json& id, const json& params) {
  Reaction r;
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    r.send.push_back(error_response(id, kInvalidParams, "tools/call needs params.name, a string"));
    return r;
  }
  const std::string name = params["name"].get<std::string>();
  // Searched among all tools, not only the listed ones, so a tool outside the tier gets the
  // refusal's reason rather than "unknown tool".
  auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
  if (tool == tools_.end()) {
    r.send.push_back(error_response(id, kInvalidParams, "unknown tool: " + name));
    return r;
  }
  if (std::string why = refusal(*tool, tier_); !why.empty()) {
    r.send.push_back(response(id, refused_result("not_allowed", why)));
    return r;
  }
  // Absent arguments are passed as null, and invocation decides whether the tool accepts that.
  const json arguments = params.contains("arguments") ? params["arguments"] : json();
  Expected<Invocation, std::string> inv = invocation(*tool, arguments, defaults_);
  if (!inv) {
    r.send.push_back(response(id, refused_result("usage", inv.error())));
    return r;
  }
  json token;
  // A token of any other type is ignored, leaving it null so no progress notifications are sent
  // for the call.
  if (const json* meta = find(params, "/_meta/progressToken");
      meta && (meta->is_string() || meta->is_number_integer())) {
    token = *meta;
  }
  // Nothing is sent yet; the caller runs the Call and writes its response once the command ends.
  r.start = Call{id, tool->name, title(*tool), std::move(*inv), std::move(token)};
  return r;
}

Reaction Session::receive(std::string_view line) {
  Reaction r;
  json msg = json::parse(line, nullptr, false);
  if (msg.is_discarded()) {
    r.send.push_back(error_response(nullptr, kParseError, "not a JSON message"));
    return r;
  }
  if (!msg.is_object()) {
    r.send.push_back(error_response(nullptr, kInvalidRequest, "a message is one JSON-RPC object (batches are not supported)"));
    return r;
  }
  const bool has_method = msg.contains("method");
  const bool has_id = msg.contains("id");
  // Without a method the message is either a reply to us, which is ignored, or a broken request.
  if (!has_method) {
    // A response to a request of ours: this server sends none, so there is nothing to match.
    if (has_id && (msg.contains("result") || msg.contains("error"))) return r;
    r.send.push_back(error_response(message_id(msg), kInvalidRequest, "a request needs a method"));
    return r;
  }
  // A malformed message with no id counts as a notification and gets no reply, since a
  // notification is never answered.
  if (!msg["method"].is_string() || msg.value("jsonrpc", json()) != "2.0" || (has_id && !valid_id(msg["id"]))) {
    if (has_id) r.send.push_back(error_response(message_id(msg), kInvalidRequest, "not a JSON-RPC 2.0 request"));
    return r;
  }
  const std::string method = msg["method"].get<std::string>();
  // Absent params become an empty object so later lookups need no null check.
  const json params = msg.contains("params") ? msg["params"] : json::object();

  if (!has_id) {
    // Notifications: only a cancellation asks anything of us.
    if (method == "notifications/cancelled") {
      // Only a string or integer requestId is taken; the caller matches it against the calls it is
      // running.
      if (const json* target = find(params, "/requestId"); target && valid_id(*target)) r.cancel = *target;
    }
    return r;
  }

  const json id = msg["id"];
  // ping and initialize are served at any time; every other method is refused until initialize has
  // succeeded.
  if (method == "ping") {
    r.send.push_back(response(id, json::object()));
  } else if (method == "initialize") {
    r.send.push_back(initialize(id, params));
  } else if (!initialized_) {
    r.send.push_back(error_response(id, kInvalidRequest, "the session is not initialized: send initialize first"));
  } else if (method == "tools/list") {
    // Since every tool fits on one page, any cursor at all is one this server never handed out.
    if (params.is_object() && params.contains("cursor")) {
      // Every tool fits on the first page, so no cursor this server hands out exists.
      r.send.push_back(error_response(id, kInvalidParams, "unknown cursor"));
      return r;
    }
    json tools = json::array();
    for (const Tool* t : listed()) tools.push_back(definition(*t));
    r.send.push_back(response(id, {{"tools", std::move(tools)}}));
  } else if (method == "tools/call") {
    return call_tool(id, params);
  } else {
    r.send.push_back(error_response(id, kMethodNotFound, "method not found: " + method));
  }
  return r;
}

}  // namespace quelt::mcp

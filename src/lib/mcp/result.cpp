/*
 * Turns a finished command's captured output into MCP messages: event lines on standard output
 * become progress notifications, and tool_result chooses the success or failure path by exit
 * status. Both paths split output into non-empty lines and scan from the end for the last line
 * that parses as the expected envelope. They lift its data or error into structuredContent and
 * pass every other printed line through as text blocks. Without an envelope, success falls back to
 * the last JSON object that is not an event, and failure builds an error from the trimmed standard
 * error and the status.
 */
#include "mcp/result.h"

#include <vector>

#include "error.h"
#include "text.h"

namespace quelt::mcp {
namespace {

// A message taken from free text is cut here: enough for a parser's complaint.
constexpr std::size_t kMessageLimit = 4000;

// Empty lines, including the one after a trailing newline, are dropped, so "a\n\nb\n" gives two
// lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The non-throwing overload: bad JSON comes back as a discarded value that callers test with
// is_discarded.
json parsed(std::string_view line) { return json::parse(line, nullptr, false); }

// Exactly two keys are required, so an object carrying data and event plus anything else is not
// taken for an event.
bool is_event(const json& j) {
  return j.is_object() && j.size() == 2 && j.contains("data") && j.contains("event") && j["event"].is_string();
}

// The `ok` flag must match the wanted one; a success envelope also needs data, a failure envelope
// needs an object under error.
bool is_envelope(const json& j, bool ok) {
  if (!j.is_object() || !j.contains("ok") || j["ok"] != ok || !j.contains("command") || !j["command"].is_string())
    return false;
  return ok ? j.contains("data") : j.contains("error") && j["error"].is_object();
}

json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

// Every line but the one at `skip`, each ending in a newline.
std::string joined_except(const std::vector<std::string_view>& lines, std::optional<std::size_t> skip) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (skip && *skip == i) continue;
    text.append(lines[i]);
    text += '\n';
  }
  return text;
}

// The index of the last line for which `pick` holds for its JSON value.
template <class Pick>
std::optional<std::size_t> last_where(const std::vector<std::string_view>& lines, Pick pick, json& value) {
  // Counting down makes the last matching line win; the `i-- > 0` form stops at zero without the
  // unsigned index wrapping.
  for (std::size_t i = lines.size(); i-- > 0;) {
    json j = parsed(lines[i]);
    if (!j.is_discarded() && pick(j)) {
      value = std::move(j);
      return i;
    }
  }
  return std::nullopt;
}

std::string status_code_name(int status) {
  // Statuses from 0 up to BudgetExhausted map to their own Code names; any other value, such as a
  // negative one, is named as Failure.
  if (status >= 0 && status <= static_cast<int>(Code::BudgetExhausted)) return code_name(static_cast<Code>(status));
  return code_name(Code::Failure);
}

json success(const std::string& title, const Outcome& o) {
  const std::vector<std::string_view> lines = lines_of(o.out);
  json found;
  std::optional<std::size_t> at = last_where(lines, [](const json& j) { return is_envelope(j, true); }, found);
  json data;
  if (at) {
    data = std::move(found["data"]);
  } else {
    // The fallback for commands that print an answer with no envelope; event objects are skipped
    // so a progress line is never taken for the answer.
    at = last_where(lines, [](const json& j) { return j.is_object() && !is_event(j); }, found);
    if (at) data = std::move(found);
  }

  json result = json::object();
  json content = json::array({text_block(title + ": ok")});
  if (at) {
    content.push_back(text_block(dump_compact(data)));
    // structuredContent must be an object, so an array or a scalar such as 3 is wrapped as
    // {"data":3}.
    result["structuredContent"] = data.is_object() ? std::move(data) : json{{"data", std::move(data)}};
  }
  // When a line was used as the answer it is left out here; when none was, every output line is
  // kept as text.
  if (std::string rest = joined_except(lines, at); !rest.empty()) content.push_back(text_block(std::move(rest)));
  if (std::string err = joined_except(lines_of(o.err), std::nullopt); !err.empty())
    content.push_back(text_block(std::move(err)));
  result["content"] = std::move(content);
  return result;
}

json failure(const std::string& title, const Outcome& o) {
  const std::vector<std::string_view> err_lines = lines_of(o.err);
  json envelope;
  std::optional<std::size_t> at = last_where(err_lines, [](const json& j) { return is_envelope(j, false); }, envelope);
  json error;
  if (at) {
    error = std::move(envelope["error"]);
  } else {
    // Free text is cut at kMessageLimit bytes plus an ellipsis; empty standard error gets a
    // message from the status instead, so 137 gives "quelt ended by signal 9".
    std::string text(trim(o.err));
    if (text.size() > kMessageLimit) text = text.substr(0, kMessageLimit) + "…";
    if (text.empty()) {
      text = o.status > 128 ? "quelt ended by signal " + std::to_string(o.status - 128)
                            : "quelt exited with status " + std::to_string(o.status);
    }
    error = {{"code", status_code_name(o.status)}, {"message", to_valid_utf8(text)}};
  }
  // Read back from the error however it was built, so an envelope error without a code falls back
  // to the status's name.
  const std::string message = read_string(error, "/message", "");
  const std::string code = read_string(error, "/code", status_code_name(o.status));

  json content = json::array({text_block(title + " failed: " + message + " (" + code + ", exit status " +
                                         std::to_string(o.status) + ")")});
  if (std::string out = joined_except(lines_of(o.out), std::nullopt); !out.empty())
    content.push_back(text_block(std::move(out)));
  // Only with an envelope is the rest of standard error shown apart; without one, that text
  // already is the message.
  if (at) {
    if (std::string rest = joined_except(err_lines, at); !rest.empty()) content.push_back(text_block(std::move(rest)));
  }
  return {{"content", std::move(content)},
          {"structuredContent", {{"error", std::move(error)}, {"exitStatus", o.status}}},
          {"isError", true}};
}

}  // namespace

std::optional<json> progress_notification(const json& token, std::int64_t count, std::string_view line) {
  // A null token means the client asked for no progress; lines that are not events also give
  // nothing.
  if (token.is_null()) return std::nullopt;
  json event = parsed(line);
  if (!is_event(event)) return std::nullopt;
  return json{{"jsonrpc", "2.0"},
              {"method", "notifications/progress"},
              {"params", {{"progressToken", token}, {"progress", count}, {"message", std::string(line)}}}};
}

json tool_result(const std::string& title, const Outcome& outcome) {
  // The exit status alone decides the path; a zero status with a failure envelope still counts as
  // success.
  return outcome.status == 0 ? success(title, outcome) : failure(title, outcome);
}

}  // namespace quelt::mcp

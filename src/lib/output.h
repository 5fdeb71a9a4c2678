// The output sink: human lines, or JSON envelopes and NDJSON events with --json.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "json_util.h"

namespace quelt {

// Exit status of a process whose standard output or error could not be written.
// Deliberately outside the exit-code table so callers can tell it apart.
inline constexpr int kWriteFailedStatus = 74;

// Writes all of `bytes` to standard output (fd 1) or standard error (fd 2).
// A failed write ends the process at once with a one-line diagnostic naming the
// stream and the system error, and status kWriteFailedStatus.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

class Output {
 public:
  Output(std::string command, bool json) : command_(std::move(command)), json_(json) {}

  const std::string& command() const { return command_; }
  bool is_json() const { return json_; }

  // Human mode: `text` and a newline on stdout. JSON mode: nothing.
  void line(std::string text) const;
  // Human mode: `human` and a newline. JSON mode: {"data":…,"event":command}.
  void event(std::string human, json data) const;
  // JSON mode: the success envelope on stdout. Human mode: nothing.
  void success(json data) const;
  // The command's failure, on stderr: the failure envelope, or "error: " + message.
  void error(const CliError& err) const;

 private:
  std::string command_;
  bool json_;
};

}  // namespace quelt

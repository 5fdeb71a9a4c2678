// The output sink: human lines, or JSON envelopes and NDJSON events with --json.
// It is the one place that knows the standard streams: whether they are
// terminals, how a question is asked and its answer read. A test hands it
// CapturedStreams instead of the process's own.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "expected.h"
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

// The standard streams an Output writes to and reads from.
class Streams {
 public:
  virtual ~Streams() = default;
  // All of `bytes` to fd 1 or fd 2.
  virtual void write(int fd, std::string_view bytes) = 0;
  virtual bool is_terminal(int fd) const = 0;
  // One line of standard input without its line feed; the end of input ends the
  // line (nothing read at all gives an empty line). A read error gives its text.
  virtual Expected<std::string, std::string> read_line() = 0;

  // The process's streams: writes as write_stdout and write_stderr do.
  static Streams& process();
};

// Streams that keep what is written and read from a given text.
class CapturedStreams final : public Streams {
 public:
  std::string out;          // what went to fd 1
  std::string err;          // what went to fd 2
  std::string input;        // what read_line reads, consumed from the front
  bool terminal = false;    // what is_terminal answers for every stream

  void write(int fd, std::string_view bytes) override { (fd == 2 ? err : out).append(bytes); }
  bool is_terminal(int) const override { return terminal; }
  Expected<std::string, std::string> read_line() override;
};

class Output {
 public:
  Output(std::string command, bool json, Streams& streams = Streams::process())
      : command_(std::move(command)), json_(json), streams_(&streams) {}

  const std::string& command() const { return command_; }
  bool is_json() const { return json_; }
  bool is_terminal(int fd) const { return streams_->is_terminal(fd); }

  // Human mode: `text` and a newline on stdout. JSON mode: nothing.
  void line(std::string text) const;
  // Human mode: `human` and a newline. JSON mode: {"data":…,"event":command}.
  void event(std::string human, json data) const;
  // JSON mode: the success envelope on stdout. Human mode: nothing.
  void success(json data) const;
  // The command's failure, on stderr: the failure envelope, or "error: " + message.
  void error(const CliError& err) const;

  // Bytes as they are, in both modes: on stdout (rows, documents), on stderr (notes).
  void print(std::string_view bytes) const { streams_->write(1, bytes); }
  void note(std::string_view bytes) const { streams_->write(2, bytes); }

  // Asks on stdout, with nothing left buffered, and reads one line of answer.
  Expected<std::string, std::string> ask(std::string_view question) const;

 private:
  std::string command_;
  bool json_;
  Streams* streams_;
};

}  // namespace quelt

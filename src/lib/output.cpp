/*
 * Writes to the process's standard streams, ending the process when a write fails, and sends an
 * Output's text through a Streams object so that tests can use CapturedStreams instead. In JSON
 * mode, line prints nothing, event and success each print one compact JSON object per line on
 * stdout, and error puts its failure envelope on stderr.
 */
#include "output.h"

#include "fd_io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace quelt {
namespace {

[[noreturn]] void write_failed(const char* stream, int err) {
  std::string msg = "quelt: cannot write to ";
  msg += stream;
  msg += ": ";
  msg += std::strerror(err);
  msg += '\n';
  // Best effort: when stderr itself is the broken stream this write fails too.
  ssize_t ignored = ::write(2, msg.data(), msg.size());
  (void)ignored;
  // _exit skips exit handlers and stdio flushing, which could try to write to the broken stream
  // again.
  _exit(kWriteFailedStatus);
}

void write_fd(int fd, const char* stream, std::string_view bytes) {
  if (int err = write_all(fd, bytes)) write_failed(stream, err);
}

class ProcessStreams final : public Streams {
 public:
  void write(int fd, std::string_view bytes) override {
    // Every descriptor other than 2 goes to standard output.
    if (fd == 2) write_stderr(bytes);
    else write_stdout(bytes);
  }
  bool is_terminal(int fd) const override { return ::isatty(fd) == 1; }
  // Reads one byte at a time so that nothing after the line feed is taken from fd 0; EINTR is
  // retried, and end of input returns what was read so far.
  Expected<std::string, std::string> read_line() override {
    std::string line;
    while (true) {
      char c;
      ssize_t n = ::read(0, &c, 1);
      if (n == 0) return line;
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::string(std::strerror(errno)));
      }
      if (c == '\n') return line;
      line += c;
    }
  }
};

}  // namespace

void write_stdout(std::string_view bytes) { write_fd(1, "standard output", bytes); }
void write_stderr(std::string_view bytes) { write_fd(2, "standard error", bytes); }

Streams& Streams::process() {
  static ProcessStreams streams;
  return streams;
}

// Input "a\nb" gives "a" and then "b", and every later call gives ""; it never fails.
Expected<std::string, std::string> CapturedStreams::read_line() {
  std::size_t end = input.find('\n');
  std::string line = input.substr(0, end);
  input.erase(0, end == std::string::npos ? input.size() : end + 1);
  return line;
}

void Output::line(std::string text) const {
  if (json_) return;
  text += '\n';
  print(text);
}

void Output::event(std::string human, json data) const {
  if (!json_) {
    human += '\n';
    print(human);
    return;
  }
  json ev = json::object();
  ev["data"] = std::move(data);
  ev["event"] = command_;
  print(dump_compact(ev) + '\n');
}

void Output::success(json data) const {
  if (!json_) return;
  json env = json::object();
  env["command"] = command_;
  env["data"] = std::move(data);
  env["ok"] = true;
  print(dump_compact(env) + '\n');
}

void Output::error(const CliError& err) const {
  if (!json_) {
    note("error: " + err.message + '\n');
    return;
  }
  json env = json::object();
  env["command"] = command_;
  env["error"] = json{{"code", code_name(err.code)}, {"message", err.message}};
  // Facts sit beside code and message in the error object, and a fact with either of those names
  // replaces it.
  for (const auto& [key, value] : err.facts) env["error"][key] = value;
  env["ok"] = false;
  note(dump_compact(env) + '\n');
}

Expected<std::string, std::string> Output::ask(std::string_view question) const {
  // The question has no newline added; print writes it at once through Streams::write, so it is
  // shown before the read begins.
  print(question);
  return streams_->read_line();
}

}  // namespace quelt

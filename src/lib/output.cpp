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
  _exit(kWriteFailedStatus);
}

void write_fd(int fd, const char* stream, std::string_view bytes) {
  if (int err = write_all(fd, bytes)) write_failed(stream, err);
}

}  // namespace

void write_stdout(std::string_view bytes) { write_fd(1, "standard output", bytes); }
void write_stderr(std::string_view bytes) { write_fd(2, "standard error", bytes); }

void Output::line(std::string text) const {
  if (json_) return;
  text += '\n';
  write_stdout(text);
}

void Output::event(std::string human, json data) const {
  if (!json_) {
    human += '\n';
    write_stdout(human);
    return;
  }
  json ev = json::object();
  ev["data"] = std::move(data);
  ev["event"] = command_;
  write_stdout(dump_compact(ev) + '\n');
}

void Output::success(json data) const {
  if (!json_) return;
  json env = json::object();
  env["command"] = command_;
  env["data"] = std::move(data);
  env["ok"] = true;
  write_stdout(dump_compact(env) + '\n');
}

void Output::error(const CliError& err) const {
  if (!json_) {
    write_stderr("error: " + err.message + '\n');
    return;
  }
  json env = json::object();
  env["command"] = command_;
  env["error"] = json{{"code", code_name(err.code)}, {"message", err.message}};
  env["ok"] = false;
  write_stderr(dump_compact(env) + '\n');
}

}  // namespace quelt

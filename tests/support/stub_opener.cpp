/*
 * Puts a stub opener script, xdg-open or on Apple open, in its own directory; tests use path_env()
 * as PATH so the program under test runs the stub. Each call of the stub writes one record file
 * holding its arguments, its three standard streams as read from /proc, and a listing of its open
 * descriptors. The stub then prints noise on stdout and stderr. calls() parses every finished
 * record, and wait_for_call polls calls().
 */
#include "stub_opener.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "harness.h"

namespace quelt::test {
namespace {

#ifdef __APPLE__
constexpr const char* kOpenerName = "open";
#else
constexpr const char* kOpenerName = "xdg-open";
#endif

OpenerCall parse_record(const std::string& text) {
  std::istringstream in(text);
  OpenerCall call;
  std::string line;
  std::getline(in, line);
  int count = std::atoi(line.c_str());
  for (int i = 0; i < count && std::getline(in, line); ++i) call.args.push_back(line);
  for (int i = 0; i < 3 && std::getline(in, line); ++i) call.std_streams.push_back(line);
  std::ostringstream rest;
  rest << in.rdbuf();
  call.descriptors = rest.str();
  return call;
}

}  // namespace

// The script and the records are placed in two separate temp_dir() directories.
StubOpener::StubOpener() : dir_(temp_dir() + "/opener-bin"), records_(temp_dir() + "/opener-calls") {
  std::filesystem::create_directories(records_);
  // A record is written under a temporary name and renamed, so a reader never
  // sees half of it. Line 1: the argument count; then one argument per line; then
  // the three standard streams; then the descriptor listing.
  std::string script =
      "#!/bin/sh\n"
      "r='" + records_ + "'/call-$$\n"
      "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
      "{\n"
      "  printf '%s\\n' \"$#\"\n"
      "  for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
      "  printf '%s\\n' \"$streams\"\n"
      "  ls -l /proc/$$/fd\n"
      "} > \"$r.tmp\"\n"
      "mv \"$r.tmp\" \"$r\"\n"
      "echo 'opener noise on stdout'\n"
      "echo 'opener noise on stderr' >&2\n";
  // The stub is named after the platform's opener, so a PATH lookup for that name finds the stub.
  std::string path = dir_ + "/" + kOpenerName;
  write_file(path, script);
  chmod(path.c_str(), 0755);
}

std::string StubOpener::path_env() const {
  const char* path = std::getenv("PATH");
  // The stub directory comes first, so it shadows the real opener.
  return dir_ + ":" + (path ? path : "/usr/bin:/bin");
}

std::vector<OpenerCall> StubOpener::calls() const {
  std::vector<OpenerCall> out;
  std::error_code ec;
  // The error_code form means a missing records directory yields no calls instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(records_, ec)) {
    // Skips records that are still being written; the script renames each one when it is complete.
    if (entry.path().extension() == ".tmp") continue;
    out.push_back(parse_record(read_file(entry.path().string())));
  }
  return out;
}

std::optional<OpenerCall> StubOpener::wait_for_call(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::vector<OpenerCall> found = calls();
    // Returns the first record in directory order, which is not necessarily the earliest call.
    if (!found.empty()) return found.front();
    // The deadline is checked after a listing, so a zero limit still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quelt::test

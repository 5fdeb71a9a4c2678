// A stand-in for the system URL opener: an executable script with the opener's
// name in a directory of its own. Each time it runs it records, in a file of its
// own, its arguments,
// where its standard streams point and which descriptors it holds, then writes
// noise to its stdout and stderr (which must never reach quelt's output).
//
//   quelt::test::StubOpener opener;
//   options.env["PATH"] = opener.path_env();   // the stub first, then the usual PATH
//   ... run the code that opens a browser ...
//   std::optional<OpenerCall> call = opener.wait_for_call();
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quelt::test {

struct OpenerCall {
  std::vector<std::string> args;         // argv[1..]
  std::vector<std::string> std_streams;  // what fds 0, 1 and 2 point at
  std::string descriptors;               // `ls -l /proc/self/fd` of the opener's shell
};

class StubOpener {
 public:
  StubOpener();

  // The directory holding the stub.
  const std::string& dir() const { return dir_; }
  // The stub's directory followed by the current PATH.
  std::string path_env() const;

  // The opener is started without being waited for, so its record appears some
  // time after the call returns: polls up to `limit` for a first call and returns it.
  std::optional<OpenerCall> wait_for_call(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Every call recorded by now, in no particular order.
  std::vector<OpenerCall> calls() const;

 private:
  std::string dir_;
  std::string records_;
};

}  // namespace quelt::test

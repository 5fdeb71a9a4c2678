// A program started as a child with its standard output and error on pipes, for a
// caller that waits on many things at once (poll) and reads as output arrives.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "expected.h"

namespace quelt {

struct ChildProcess {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output: non-blocking, close-on-exec
  int err = -1;  // read end of its standard error, the same
};

// Starts `program` (a path; no shell, no PATH search) with `argv` (argv[0]
// included). Its standard input is `input` when given, else the null device; the
// descriptors made for it here never reach another child, and signals this
// process catches start with their default action there. On Linux it gets `parent_death_signal`
// (when not 0) if this process ends first. Fails with the system's message.
Expected<ChildProcess, std::string> start_child(const std::string& program, const std::vector<std::string>& argv,
                                                const std::optional<std::string>& input, int parent_death_signal);

// Reads what is available on a non-blocking `fd` into `sink`. Returns false at
// end of file (or on an error other than "try again"), true while it stays open.
bool drain(int fd, std::string& sink);

// Waits for `pid` to end; its status as a shell reports it (128 + signal number).
int wait_child(pid_t pid);

// Reaps `pid` when it has ended, without waiting; its status as wait_child gives it.
std::optional<int> reap_child(pid_t pid);

}  // namespace quelt

// Starting the database servers and their tools as children of devplane.
//
// A long-lived child is told to die with the thread that started it
// (PR_SET_PDEATHSIG), so every server is started from the one services thread that
// lives as long as devplane. The signal is set after the switch to another user
// (the kernel clears it on a change of credentials), then the parent is checked
// again, so a child whose parent died in between exits at once.
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "expected.h"

namespace devplane {

// The user a child runs as; nothing: devplane's own.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user PostgreSQL must run as: `postgres` when devplane runs as root (the server
// refuses root), else devplane's own user.
quelt::Expected<std::optional<RunAs>, std::string> postgres_user();

struct SpawnOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=VALUE added to a minimal environment (PATH, LANG=C)
  std::string log_path;          // stdout and stderr are appended here
  std::optional<RunAs> run_as;
  int death_signal = SIGTERM;
  std::string cwd;
};

// The started child's pid, or the reason it could not start.
quelt::Expected<pid_t, std::string> spawn(const SpawnOptions& options);

struct Finished {
  int status = -1;     // exit status, 128 + signal, or -1 when it had to be killed
  std::string output;  // stdout and stderr together
};

// Runs a short tool to its end, feeding `input` on stdin; killed after `timeout_s`.
quelt::Expected<Finished, std::string> run_tool(const SpawnOptions& options, const std::string& input = "",
                                                int timeout_s = 60);

// True while the child runs; reaps it once it has exited.
bool child_alive(pid_t& pid);
// `signal`, then waits up to `grace_s` seconds before SIGKILL; reaps.
void stop_child(pid_t& pid, int signal, int grace_s);

// The last `max` bytes of a log file, for error messages.
std::string log_tail(const std::string& path, std::size_t max = 400);

// Whether something can listen on address:port right now.
bool port_free(const std::string& address, int port);

}  // namespace devplane

// Runs the built executable as a user would and captures what it did.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quelt::test {

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal number
};

struct RunOptions {
  std::vector<std::string> args;                  // arguments after argv[0]
  std::string program;                            // executable to start; defaults to quelt
  std::optional<std::string> argv0;               // argv[0] as passed; defaults to `program`
  std::string cwd;                                // working directory; defaults to a fresh temp dir's
  std::map<std::string, std::string> env;         // added to (or replacing) the base environment
  std::vector<std::string> unset_env;             // removed from the base environment
  std::string stdin_data;                         // fed to standard input, then closed
  bool close_stdout = false;                      // start with fd 1 closed
  bool stdout_closed_pipe = false;                // stdout is a pipe whose reader has gone
  std::string stdout_file;                        // stdout goes to this file (read it while the run goes on)
  bool stderr_terminal = false;                   // stderr is a pseudo-terminal, in raw mode (bytes as written)
  // The command's job is to print a secret (revealing secrets, `pg uri`, the
  // credential helper's answer, `quelt-devplane env`): its output is not checked
  // for the secrets the fixtures issued (secret_scan.h). Say why at the call.
  bool prints_secret = false;
  // A run still going after this long is killed and fails the test, so that a
  // program that hangs shows up as its own failure instead of stalling the suite.
  std::chrono::seconds time_limit{240};
};

// The base environment is minimal: PATH, the sanitizer settings, and HOME pointing
// at a fresh directory unless `env` names HOME; no QUELT_* variables leak in from
// the test runner. Every run's output is checked: no secret a fixture issued may
// appear in it (see secret_scan.h and `prints_secret`), nor a sanitizer's report.
RunResult run(const RunOptions& options);

// The environment a run of `options` starts with.
std::map<std::string, std::string> run_environment(const RunOptions& options);

// The checks run() applies to what a finished run printed: the tokens its
// credentials file under `home` holds are watched from now on, and the output is
// scanned for secrets (unless `options.prints_secret`) and sanitizer reports.
void check_run_output(const std::string& what, const RunOptions& options, const std::string& home,
                      const std::string& out, const std::string& err);

// Convenience: quelt with these arguments in `cwd` (or a fresh temp dir).
RunResult run_quelt(std::vector<std::string> args, const std::string& cwd = "");

// `program` (quelt, a copy of it or a link to it) with these arguments, `env` added
// to the base environment and `unset` removed from it.
RunResult quelt_in(const std::string& program, std::vector<std::string> args,
                   std::map<std::string, std::string> env = {}, std::vector<std::string> unset = {});

// quelt itself, the same way.
RunResult quelt_with(std::vector<std::string> args, std::map<std::string, std::string> env,
                     std::vector<std::string> unset = {});

// A fresh directory that is removed at the end of the test process.
std::string temp_dir();

std::string quelt_path();

// The root of the source tree this build was configured from.
std::string source_dir();

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

}  // namespace quelt::test

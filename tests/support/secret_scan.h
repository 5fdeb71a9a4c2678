// No output of the program may show a secret that a test's fixtures issued.
//
// A test registers every token, refresh token, pairing secret or key its fixtures
// hand out with watch_secret(). Every run() of the harness reports its captured
// standard output and error here, and each is checked against every secret the
// current test registered, whether the secret was registered before or after that
// run. A match adds a test failure naming the run and the stream, never the secret.
#pragma once

#include <string>

namespace quelt::test {

// Secrets shorter than 8 characters are ignored (they would match by chance).
void watch_secret(const std::string& secret);

// Called by the harness for every captured run; `what` names the run in a failure.
void scan_output(const std::string& what, const std::string& out, const std::string& err);

}  // namespace quelt::test

// No output of the program may show a secret that a test's fixtures issued.
//
// The fixtures register every token, refresh token, pairing secret, service-account
// key, password or revealed secret value they hand out (watch_secret and the helpers
// below); the fake control plane does so for every answer it serves, devplane's
// fixture for its key and its answers, and the harness for the session a run left in
// its credentials file. Every run() of the harness reports its captured standard
// output and error here, and each is checked against every secret the current test
// registered, whether the secret was registered before or after that run. A match
// adds a test failure naming the run and the stream, never the secret.
//
// A run whose job is to print a secret (revealing secrets, `pg uri`, the credential
// helper's answer, `quelt-devplane env`) opts out with RunOptions::prints_secret.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quelt::test {

// Secrets shorter than 8 characters are ignored (they would match by chance).
void watch_secret(const std::string& secret);

// Every secret an answer of a server carries: the string values of its fields named
// like a credential (token, refresh_token, secret, password, …) at any depth and,
// when `revealed` (an answer to a reveal request), every string under its "data".
void watch_secrets_in(const nlohmann::json& answer, bool revealed = false);

// The session and refresh token of the credentials file under `home`, if any.
void watch_credentials_of(const std::string& home);

// Called by the harness for every captured run; `what` names the run in a failure.
void scan_output(const std::string& what, const std::string& out, const std::string& err);

}  // namespace quelt::test

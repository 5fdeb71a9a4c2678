/*
 * Keeps one process-wide ledger, guarded by a mutex, of the secrets and captured outputs of the
 * current gtest test. Every entry point first clears the ledger when the test name has changed.
 * Registering a secret checks it against every output captured so far, and capturing an output
 * checks it against every secret so far, so the order of the two does not matter. Server answers
 * and the credentials file feed secrets in through watch_secret.
 */
#include "secret_scan.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "url.h"

namespace quelt::test {
namespace {

struct Captured {
  std::string what;
  std::string out;
  std::string err;
};

// What the current test has registered and captured; reset when another test starts.
struct Ledger {
  std::mutex mu;
  std::string test;
  std::vector<std::string> secrets;
  std::vector<Captured> outputs;

  void switch_to_current_test() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a test the name is empty, so all such calls share one ledger.
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
    if (name == test) return;
    test = name;
    secrets.clear();
    outputs.clear();
  }
};

Ledger& ledger() {
  static Ledger l;
  return l;
}

// The secret as it may appear: as is, or percent-encoded inside a URL.
void check(const Captured& c, const std::string& secret) {
  // If urlencode changes the secret, the encoded form is searched for as well; otherwise only the
  // raw form is.
  std::vector<std::string> forms{secret};
  if (std::string encoded = urlencode(secret); encoded != secret) forms.push_back(std::move(encoded));
  for (const std::string& form : forms) {
    for (const auto& [stream, text] : {std::pair{"stdout", &c.out}, std::pair{"stderr", &c.err}}) {
      if (text->find(form) != std::string::npos) {
        // The message gives only the secret's length and its first four characters, never the
        // whole secret.
        ADD_FAILURE() << "a secret issued by the test (" << secret.size() << " characters, starting "
                      << secret.substr(0, 4) << "…) appears in the " << stream << " of " << c.what;
      }
    }
  }
}

}  // namespace

void watch_secret(const std::string& secret) {
  // A seven-character value is dropped here, so it is never stored or checked.
  if (secret.size() < 8) return;
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  l.switch_to_current_test();
  l.secrets.push_back(secret);
  // Catches a secret that a run printed before the fixture registered it.
  for (const Captured& c : l.outputs) check(c, secret);
}

namespace {

// Matches field names exactly, so a field named, for example, "api_token" is not counted as a
// credential.
bool names_a_credential(std::string_view field) {
  for (std::string_view name : {"token", "access_token", "refresh_token", "session_token", "id_token", "refresh",
                                "secret", "client_secret", "password"}) {
    if (field == name) return true;
  }
  return false;
}

// Walks arrays and objects and registers every string value; iterating over an object visits its
// values, not its keys.
void watch_strings(const nlohmann::json& value) {
  if (value.is_string()) {
    watch_secret(value.get<std::string>());
  } else if (value.is_structured()) {
    for (const auto& item : value) watch_strings(item);
  }
}

}  // namespace

void watch_secrets_in(const nlohmann::json& answer, bool revealed) {
  if (answer.is_object()) {
    for (const auto& [field, value] : answer.items()) {
      if (value.is_string() && names_a_credential(field)) watch_secret(value.get<std::string>());
      // Recursive calls pass false, so "data" is treated specially only at the top level of a
      // reveal answer.
      if (revealed && field == "data") watch_strings(value);
      // Recursing into every value is what finds credential-named fields at any depth.
      watch_secrets_in(value, false);
    }
  } else if (answer.is_array()) {
    for (const auto& item : answer) watch_secrets_in(item, false);
  }
}

void watch_credentials_of(const std::string& home) {
  std::ifstream f(home + "/.config/quelt/credentials.json", std::ios::binary);
  if (!f) return;
  std::stringstream text;
  text << f.rdbuf();
  // Parses without exceptions: a malformed file gives a discarded value, which fails the is_object
  // check and is skipped.
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return;
  for (const char* field : {"session_token", "refresh_token"}) {
    if (doc.contains(field) && doc[field].is_string()) watch_secret(doc[field].get<std::string>());
  }
}

void scan_output(const std::string& what, const std::string& out, const std::string& err) {
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  l.switch_to_current_test();
  // The output is kept so that secrets registered later in the same test are still checked against
  // it.
  l.outputs.push_back({what, out, err});
  for (const std::string& secret : l.secrets) check(l.outputs.back(), secret);
}

}  // namespace quelt::test

#include "secret_scan.h"

#include <mutex>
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
  for (const std::string& form : {secret, urlencode(secret)}) {
    for (const auto& [stream, text] : {std::pair{"stdout", &c.out}, std::pair{"stderr", &c.err}}) {
      if (text->find(form) != std::string::npos) {
        ADD_FAILURE() << "a secret issued by the test (" << secret.size() << " characters, starting "
                      << secret.substr(0, 4) << "…) appears in the " << stream << " of " << c.what;
      }
    }
  }
}

}  // namespace

void watch_secret(const std::string& secret) {
  if (secret.size() < 8) return;
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  l.switch_to_current_test();
  l.secrets.push_back(secret);
  for (const Captured& c : l.outputs) check(c, secret);
}

void scan_output(const std::string& what, const std::string& out, const std::string& err) {
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  l.switch_to_current_test();
  l.outputs.push_back({what, out, err});
  for (const std::string& secret : l.secrets) check(l.outputs.back(), secret);
}

}  // namespace quelt::test

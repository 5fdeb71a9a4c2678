// A busybox root file system for sandbox and runtime tests, made once per process.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace devplane::runtime::test {

// /bin/busybox with the applets the tests use, /etc/passwd and /etc/group with root
// and www (1000), and /www/index.html. Empty when busybox is not installed.
std::string busybox_root();

// Polls `done` every 20 ms until it holds or `seconds` pass; returns its last value.
inline bool eventually(const std::function<bool()>& done, int seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Whether any process's command line holds `marker`.
bool process_with(const std::string& marker);

}  // namespace devplane::runtime::test

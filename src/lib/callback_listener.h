// The one-shot loopback listener of the browser login: it waits for the broker's
// redirect to "GET /callback?…", answers every other request with 404 and keeps
// listening, and never lets one slow or silent connection hold up the others.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "expected.h"
#include "login_flow.h"

namespace quelt {

class CallbackListener {
 public:
  using Clock = std::chrono::steady_clock;

  // The most a request head may take (request line and headers).
  static constexpr std::size_t kMaxRequestHead = 16 * 1024;
  // How long one connection may take to send its request head.
  static constexpr std::chrono::seconds kConnectionTimeout{10};

  // Binds 127.0.0.1 with a port the system picks. The error is a message for the
  // user: "cannot bind loopback: …", or the system's text when the port cannot be
  // read back.
  static Expected<CallbackListener, std::string> bind();

  CallbackListener(CallbackListener&& other) noexcept;
  CallbackListener& operator=(CallbackListener&&) = delete;
  CallbackListener(const CallbackListener&) = delete;
  ~CallbackListener();

  int port() const { return port_; }

  // Serves connections until the callback arrives (answered with its page, then
  // every connection and the listener are closed) or `deadline` passes (nothing).
  // The error is "callback accept failed: …" for a listener that stops working.
  Expected<std::optional<CallbackParams>, std::string> wait(Clock::time_point deadline);

 private:
  CallbackListener(int fd, int port) : fd_(fd), port_(port) {}
  void close_listener();

  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quelt

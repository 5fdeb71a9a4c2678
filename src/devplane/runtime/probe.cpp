/*
 * Readiness probes over a non-blocking loopback TCP connection, where every wait goes through poll
 * against one steady-clock deadline that is fixed at the start. Connection owns the socket and
 * closes it on scope exit. port_accepts only checks that the connect completes. http_probe reuses
 * the same deadline for connect, send and receive, so all three together stay within the budget.
 */
#include "runtime/probe.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace devplane::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// What is left of the time until `deadline`, in whole milliseconds for poll().
int left_ms(Clock::time_point deadline) {
  // Truncates toward zero, so a deadline 0.9 ms away yields 0 and counts as already passed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ms = left_ms(deadline);
    if (ms == 0) return false;
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    // An interrupted poll retries with the time left at that moment, not the original amount.
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

class Connection {
 public:
  Connection(int port, Clock::time_point deadline) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      connected_ = true;
      return;
    }
    // A non-blocking connect normally reports EINPROGRESS. Writability then means it finished, and
    // SO_ERROR tells whether it succeeded or was refused.
    if (errno != EINPROGRESS || !wait_for(fd_, POLLOUT, deadline)) return;
    int error = 0;
    socklen_t len = sizeof error;
    connected_ = ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace

bool port_accepts(int port, std::chrono::milliseconds budget) {
  return Connection(port, Clock::now() + budget).connected();
}

int http_probe(int port, const std::string& path, std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  Connection c(port, deadline);
  if (!c.connected()) return 0;
  // A path without a leading slash gets one: "health" becomes "/health", and "" becomes "/".
  const std::string request = "GET " + (path.empty() || path.front() != '/' ? "/" + path : path) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUser-Agent: quelt-devplane-probe\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    if (!wait_for(c.fd(), POLLOUT, deadline)) return 0;
    const ssize_t n = ::send(c.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // EAGAIN after POLLOUT, or an interruption, loops back to wait again under the same deadline.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return 0;
    sent += static_cast<std::size_t>(n);
  }
  // Only the status line is read: "HTTP/1.x NNN ...".
  std::string line;
  // Stops once CRLF is seen or at least 256 bytes are buffered, so a server that never ends its
  // line cannot grow the buffer without bound. EOF also ends the read, and the check below
  // decides.
  while (line.find("\r\n") == std::string::npos && line.size() < 256) {
    if (!wait_for(c.fd(), POLLIN, deadline)) return 0;
    char buf[256];
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Needs at least "HTTP/1.x NNN": for "HTTP/1.1 200 OK", characters 9 to 11 are "200", giving
  // 200.
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ') return 0;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

}  // namespace devplane::runtime

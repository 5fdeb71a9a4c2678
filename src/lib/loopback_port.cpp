/*
 * Finds a loopback TCP port that is free at the moment of asking. unused_loopback_port draws
 * random ports from kLowest up to just below the kernel's ephemeral range and test-binds each one
 * through bind_loopback, falling back to a port the kernel picks. Each test socket is closed
 * before the port is returned, so the port is only free, not held.
 */
#include "loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

namespace quelt {
namespace {

constexpr int kLowest = 10000;  // below: ports that well-known services may expect
// Random ports tried before giving up on the range and asking the kernel.
constexpr int kTries = 64;

// The port bind_loopback(port) got, or 0.
int try_bind(int port) {
  const int fd = bind_loopback(port);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // getsockname reports the port actually bound, which is how a bind to port 0 learns the kernel's
  // choice.
  const int got = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port) : 0;
  ::close(fd);
  return got;
}

// The first port of the kernel's ephemeral range.
int ephemeral_low() {
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    // The defaults hold when the file cannot be opened. When it does not parse as two numbers, low
    // is reset, since fscanf may have filled it before failing.
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

}  // namespace

void exclusive_socket_options(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int bind_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  exclusive_socket_options(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved across close so the caller sees the error from bind.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int unused_loopback_port() {
  const int high = ephemeral_low() - 1;
  // The random pick runs only with at least 1000 ports of room; with the range starting at 32768
  // it draws from 10000 to 32767.
  if (high - kLowest >= 1000) {
    thread_local std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, high);
    for (int i = 0; i < kTries; ++i) {
      const int port = pick(rng);
      // A bind to a specific port can only report that port, so the comparison also rejects the 0
      // of a failed bind.
      if (try_bind(port) == port) return port;
    }
  }
  return try_bind(0);
}

}  // namespace quelt

/*
 * Holds a nonblocking loopback listener. It sets SO_REUSEADDR and SO_REUSEPORT before binding to
 * port 0, and reads back the port the kernel chose through getsockname. The destructor closes the
 * socket.
 */
#include "port_sharer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quelt::test {

PortSharer::PortSharer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr still has port 0 at bind, so the kernel picks a port. getsockname then writes that port
  // back into addr.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

PortSharer::~PortSharer() { ::close(fd_); }

int PortSharer::take_connections() {
  int n = 0;
  // Because the socket is nonblocking, accept4 fails once the queue is empty, which ends the loop
  // instead of blocking. Each connection is closed as soon as it is counted.
  for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
  return n;
}

}  // namespace quelt::test

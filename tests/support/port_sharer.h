// A listening socket on 127.0.0.1 that lets other sockets of the same user bind
// its port too (SO_REUSEPORT), as some servers do: a server that means to have a
// port to itself must fail to bind it, or move elsewhere.
#pragma once

namespace quelt::test {

class PortSharer {
 public:
  PortSharer();  // on a port the kernel picks
  ~PortSharer();
  PortSharer(const PortSharer&) = delete;
  PortSharer& operator=(const PortSharer&) = delete;

  int port() const { return port_; }
  // How many connections wait to be accepted here right now, accepting them.
  int take_connections();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quelt::test

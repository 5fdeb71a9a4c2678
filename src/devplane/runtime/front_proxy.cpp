/*
 * Accepts TCP connections on a loopback port and relays each one, on its own detached thread, to a
 * backend port picked in rotation from the list set_backends last stored, answering with a fixed
 * 503 when no backend accepts. mu_ guards the backend list, the per-port count of relayed
 * connections, the set of open sockets and the live-connection count, which serve() threads update
 * as they start and end. stop() relies on that shared state: it shuts down every open socket,
 * wakes the acceptor through the pipe, joins it, then waits for the live count to reach zero
 * before closing the listening socket and the pipe.
 */
#include "runtime/front_proxy.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_port.h"

namespace devplane::runtime {
namespace {

// Gives the listening socket or -1; a socket that binds but cannot listen is closed, so start()
// can fall back to another port.
int listen_on(int port) {
  int fd = quelt::bind_loopback(port);
  if (fd >= 0 && ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Loopback connects finish at once: refused or accepted.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // TCP_NODELAY sends small relayed writes at once instead of holding them back to coalesce.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops over partial sends; MSG_NOSIGNAL turns a send to a closed peer into an error instead of
// SIGPIPE. A send returning 0, or failing with anything but EINTR, gives false.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Written raw to the client when no backend accepts; sizeof minus one leaves out the array's
// terminating NUL.
constexpr char kUnavailable[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 27\r\n"
    "Connection: close\r\n\r\nno replica of this app is up";

}  // namespace

// A call while already listening returns the existing port. Listening on port 0 lets the kernel
// choose, so getsockname reads back the port actually bound.
quelt::Expected<int, std::string> FrontProxy::start(int port_hint) {
  if (listen_fd_ >= 0) return port_;
  int fd = port_hint > 0 ? listen_on(port_hint) : -1;
  if (fd < 0) fd = listen_on(0);
  if (fd < 0) return quelt::fail(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // accept_loop polls the read end beside the listening socket; the byte stop() writes ends that
  // loop.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return quelt::fail(std::string("pipe: ") + std::strerror(errno));
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return port_;
}

void FrontProxy::set_backends(std::vector<int> ports) {
  std::lock_guard lock(mu_);
  backends_ = std::move(ports);
}

void FrontProxy::stop() {
  {
    std::lock_guard lock(mu_);
    if (listen_fd_ < 0) return;
    stopping_ = true;
    // Shutting down instead of closing wakes every serve() thread from poll with end of stream,
    // while each descriptor stays valid until its own thread closes it.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  (void)!::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock lock(mu_);
  // Waiting for live_ to reach zero means no detached serve() thread still touches this object
  // when the destructor runs after stop().
  idle_.wait(lock, [this] { return live_ == 0; });
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_fd_ = -1;
  wake_[0] = wake_[1] = -1;
}

// Example: with backends {5001, 5002} and next_ at 3, the pick is index 1, port 5002, and next_
// becomes 4. attempt caps one connection's tries at the current backend count. The picked port's
// count rises here and serve() lowers it through done_with.
int FrontProxy::pick_backend(std::size_t attempt) {
  std::lock_guard lock(mu_);
  if (backends_.empty() || attempt >= backends_.size()) return -1;
  const int port = backends_[(next_++) % backends_.size()];
  ++in_use_[port];
  return port;
}

int FrontProxy::in_use(int port) {
  std::lock_guard lock(mu_);
  auto it = in_use_.find(port);
  return it == in_use_.end() ? 0 : it->second;
}

void FrontProxy::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // A readable wake pipe means stop() has been called.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    // stopping_ is checked under mu_, so no connection joins open_ after stop() has shut down the
    // sockets in it.
    if (stopping_) {
      ::close(client);
      return;
    }
    ++live_;
    open_.insert(client);
    // live_ rises before the thread starts, so stop() waits for this connection as well.
    std::thread([this, client] { serve(client); }).detach();
  }
}

void FrontProxy::serve(int client) {
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int upstream = -1;
  int port = -1;
  // Erasing a port whose count reaches zero makes in_use() report 0 for it.
  auto done_with = [this](int p) {
    std::lock_guard lock(mu_);
    if (--in_use_[p] <= 0) in_use_.erase(p);
  };
  // Each failed connect releases its pick at once, so only the backend that accepted keeps a
  // raised in_use count.
  for (std::size_t attempt = 0; upstream < 0; ++attempt) {
    port = pick_backend(attempt);
    if (port < 0) break;
    upstream = connect_to(port);
    if (upstream < 0) done_with(port);
  }
  if (upstream < 0) {
    write_all(client, kUnavailable, sizeof kUnavailable - 1);
  } else {
    {
      std::lock_guard lock(mu_);
      open_.insert(upstream);
      // stop() may have shut down open_ before upstream was added to it; shutting both here ends
      // the copy loop at once in that case.
      if (stopping_) {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(upstream, SHUT_RDWR);
      }
    }
    // Copy both ways; a side that ends its writing has its end passed on, and the
    // connection is over when both directions are.
    bool client_open = true, upstream_open = true;
    char buf[16384];
    while (client_open || upstream_open) {
      pollfd fds[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                       {upstream, static_cast<short>(upstream_open ? POLLIN : 0), 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool broken = false;
      for (int i = 0; i < 2 && !broken; ++i) {
        // POLLHUP and POLLERR also lead to recv, which then reports end of stream or the error.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = i == 0 ? client : upstream;
        int to = i == 0 ? upstream : client;
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n > 0) {
          if (!write_all(to, buf, static_cast<std::size_t>(n))) broken = true;
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::shutdown(to, SHUT_WR);
          (i == 0 ? client_open : upstream_open) = false;
          // A receive error, unlike a plain end of stream, abandons both directions.
          if (n < 0) broken = true;
        }
      }
      if (broken) break;
    }
  }
  // The backend's count drops before the sockets close; the connection that brings live_ to zero
  // wakes stop().
  if (upstream >= 0) done_with(port);
  std::lock_guard lock(mu_);
  open_.erase(client);
  ::close(client);
  if (upstream >= 0) {
    open_.erase(upstream);
    ::close(upstream);
  }
  if (--live_ == 0) idle_.notify_all();
}

}  // namespace devplane::runtime

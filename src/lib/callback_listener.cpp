/*
 * Serves the loopback login callback with one non-blocking listening socket and a single poll
 * loop. wait tracks up to 32 connections, each with its own deadline. A request line that is not
 * the callback gets a 404, after which the rest of that request is read and dropped. The first
 * callback line gets its page, a short drain, and then everything is closed. Because wait closes
 * the listener when it returns, and a moved-from listener holds -1, each listener serves one wait.
 */
#include "callback_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace quelt {
namespace {

using Clock = CallbackListener::Clock;

// At the cap, the listening socket is left out of poll, so new clients wait in the listen backlog.
constexpr std::size_t kMaxConnections = 32;
// After answering, how long the rest of a request is read and dropped, so that
// closing does not reset a connection whose answer the browser has yet to read.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);

std::string system_error(int err) { return std::strerror(err); }

// Rounding up by one millisecond keeps poll from waking just before the deadline and spinning. For
// example, 2.4 ms left gives 3. Past times give 0, and the value is capped at 60 s to fit an int.
int millis_until(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count() + 1;
  if (left < 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Sends all of `bytes` on a non-blocking socket, giving up after a short while.
void send_all(int fd, std::string_view bytes) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a vanished peer return EPIPE rather than raise SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Waiting for writability stops at the two-second limit; after that, or on any other error,
    // the rest is dropped.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < until) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, millis_until(until));
      continue;
    }
    return;  // the peer went away; nothing more to do for it
  }
}

struct Connection {
  int fd = -1;
  std::string head;             // what arrived of the request head
  // This starts as kConnectionTimeout after accept and is replaced by kDrainTime once answered.
  Clock::time_point deadline;
  bool answered = false;        // reading only to drop the rest, until EOF or the deadline
};

void answer(Connection& c, std::string_view response) {
  send_all(c.fd, response);
  ::shutdown(c.fd, SHUT_WR);
  c.answered = true;
  c.head.clear();
  c.deadline = Clock::now() + kDrainTime;
}

// Reads what is there. False when the connection is finished with (EOF or an error).
bool read_some(Connection& c) {
  // Reads until the socket would block, then returns true, meaning the connection is still open.
  char chunk[4096];
  while (true) {
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      if (!c.answered) c.head.append(chunk, static_cast<std::size_t>(n));
      // Returning once over the limit bounds the head to at most one chunk past kMaxRequestHead,
      // so wait can answer 414.
      if (!c.answered && c.head.size() > CallbackListener::kMaxRequestHead) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

Expected<CallbackListener, std::string> CallbackListener::bind() {
  // Non-blocking so that accept and read loops never stall; close-on-exec so spawned programs do
  // not inherit the socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("cannot bind loopback: " + system_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::string err = "cannot bind loopback: " + system_error(errno);
    ::close(fd);
    return fail(std::move(err));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string err = system_error(errno);
    ::close(fd);
    return fail(std::move(err));
  }
  return CallbackListener(fd, ntohs(addr.sin_port));
}

// The source gives up its descriptor so only one destructor closes it.
CallbackListener::CallbackListener(CallbackListener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  other.fd_ = -1;
}

CallbackListener::~CallbackListener() { close_listener(); }

void CallbackListener::close_listener() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Expected<std::optional<CallbackParams>, std::string> CallbackListener::wait(Clock::time_point deadline) {
  std::vector<Connection> conns;
  auto close_all = [&] {
    for (Connection& c : conns) ::close(c.fd);
    conns.clear();
    close_listener();
  };
  // A listener already used by a wait, or moved from, cannot wait again.
  if (fd_ < 0) return fail(std::string("callback accept failed: the listener is closed"));

  while (true) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      close_all();
      return std::optional<CallbackParams>();
    }
    Clock::time_point wake = deadline;
    for (std::size_t i = 0; i < conns.size();) {
      // Expired connections are dropped without an answer, whether still sending their head or
      // draining.
      if (conns[i].deadline <= now) {
        ::close(conns[i].fd);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      // poll must wake by the earliest connection deadline so that connection can be expired in
      // time.
      wake = std::min(wake, conns[i].deadline);
      ++i;
    }

    std::vector<pollfd> fds;
    for (const Connection& c : conns) fds.push_back({c.fd, POLLIN, 0});
    const bool accepting = conns.size() < kMaxConnections;
    if (accepting) fds.push_back({fd_, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), millis_until(wake));
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::string err = "callback accept failed: " + system_error(errno);
      close_all();
      return fail(std::move(err));
    }
    if (ready == 0) continue;

    // Connections first (their indices match `fds`), then new ones.
    std::vector<std::size_t> finished;
    // conns is unchanged since fds was built, so fds[i] belongs to conns[i].
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Connection& c = conns[i];
      bool open = read_some(c);
      if (c.answered) {
        if (!open) finished.push_back(i);
        continue;
      }
      std::size_t eol = c.head.find('\n');
      if (eol == std::string::npos) {
        if (c.head.size() > kMaxRequestHead) {
          answer(c, "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if (!open) {
          finished.push_back(i);  // gone before sending a whole request line
        }
        continue;
      }
      // Only the request line up to the first newline is examined; headers are ignored.
      std::optional<std::string> query = callback_query(std::string_view(c.head).substr(0, eol));
      if (!query) {
        answer(c, not_found_response());
        // A 404'd connection stays open to drain unless its peer already closed.
        if (!open) finished.push_back(i);
        continue;
      }
      CallbackParams params = parse_callback_query(*query);
      answer(c, callback_response(params));
      // Let the browser read its page before the connection goes away.
      for (bool more = open; more && Clock::now() < c.deadline;) {
        pollfd p{c.fd, POLLIN, 0};
        if (::poll(&p, 1, millis_until(c.deadline)) <= 0) break;
        more = read_some(c);
      }
      // Every other connection, and the listener, is closed too, so requests still pending are
      // dropped.
      close_all();
      return std::optional<CallbackParams>(std::move(params));
    }
    // Removal runs in reverse so that earlier indices stay valid.
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
      ::close(conns[*it].fd);
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(*it));
    }

    // fds.back() is the listener only when it was added, hence the accepting check.
    if (accepting && (fds.back().revents & POLLIN)) {
      while (conns.size() < kMaxConnections) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) {
          conns.push_back({c, {}, Clock::now() + kConnectionTimeout, false});
          continue;
        }
        // A backlog that is empty, an interrupted call, or a client that left before being
        // accepted just ends this round.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
        std::string err = "callback accept failed: " + system_error(errno);
        close_all();
        return fail(std::move(err));
      }
    }
  }
}

}  // namespace quelt

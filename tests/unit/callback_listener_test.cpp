/*
 * Tests for CallbackListener, which binds a loopback port and waits until a deadline for a
 * browser's GET /callback request. Raw-socket helpers connect, send a request in timed pieces and
 * read the answer until the listener closes the connection. Each test runs wait on a second thread
 * through std::async while the main thread plays the browser. Stray, malformed, slow or silent
 * connections are answered or ignored without ending the wait; a GET /callback with parameters,
 * even one that reports an error, ends it, and afterwards the listener closes everything.
 */
#include "callback_listener.h"

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quelt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With a 10-second receive timeout, read_all cannot hang if the listener never closes the
  // connection.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  // Reads until recv returns 0 at end of stream, or fails or times out with a negative value.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Sends `request` in pieces, then reads the whole answer.
std::string exchange(int port, const std::vector<std::string>& pieces) {
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  for (const std::string& piece : pieces) {
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    // The pause lets each piece tend to arrive as its own segment, which exercises how the
    // listener reassembles a request.
    std::this_thread::sleep_for(20ms);
  }
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

// Everything up to the first CRLF, or the whole answer if it has none.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(CallbackListener, StrayRequestsAndSilentConnectionsDoNotEndTheWait) {
  auto listener = CallbackListener::bind();
  ASSERT_TRUE(listener) << listener.error();
  const int port = listener->port();
  ASSERT_GT(port, 0);

  // std::async with launch::async runs wait on its own thread, and the future's destructor blocks
  // until that thread finishes.
  auto waited = std::async(std::launch::async, [&] { return listener->wait(Clock::now() + 30s); });

  // A connection that never sends anything stays open the whole time.
  int silent = connect_to(port);
  ASSERT_GE(silent, 0);
  // A request line that never ends, sent slowly: it must not hold up the others either.
  int partial = connect_to(port);
  ASSERT_GE(partial, 0);
  ::send(partial, "GET /callback?tok", 17, MSG_NOSIGNAL);

  EXPECT_EQ(status_line(exchange(port, {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"})), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(exchange(port, {"POST /callback?token=t&refresh=r&account=a HTTP/1.1\r\n\r\n"})),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(exchange(port, {"GET /callback HTTP/1.1\r\n\r\n"})), "HTTP/1.1 404 Not Found");
  // Ten bytes over kMaxRequestHead, so the listener answers 414 instead of reading on.
  std::string huge = "GET /callback?token=" + std::string(CallbackListener::kMaxRequestHead + 10, 'a');
  EXPECT_EQ(status_line(exchange(port, {huge})), "HTTP/1.1 414 URI Too Long");
  // A zero wait polls the future without blocking, proving the wait is still running.
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "a stray request ended the wait";

  // The real callback, its request line split across several packets.
  std::string page = exchange(port, {"GET /callback?token=t%2B1", "&refresh=r+1&account=acc HTTP/1.1\r\n",
                                     "Host: 127.0.0.1\r\nUser-Agent: test\r\n\r\n"});
  EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("You're signed in to quelt."), std::string::npos) << page;

  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  auto result = waited.get();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  // %2B decodes to '+' and a bare '+' to a space, so "t%2B1" is "t+1" and "r+1" is "r 1".
  EXPECT_EQ((*result)->token, "t+1");
  EXPECT_EQ((*result)->refresh, "r 1");
  EXPECT_EQ((*result)->account, "acc");
  // The listener and every connection are closed once the callback is answered.
  EXPECT_EQ(read_all(silent), "");
  // The listening socket is closed too, so a new connection is refused.
  EXPECT_LT(connect_to(port), 0);
  ::close(silent);
  ::close(partial);
}

TEST(CallbackListener, DeadlineWithoutCallbackEndsWithNothing) {
  auto listener = CallbackListener::bind();
  ASSERT_TRUE(listener) << listener.error();
  int silent = connect_to(listener->port());
  const auto start = Clock::now();
  // With a silent connection open, the deadline still ends the wait with success holding an empty
  // result.
  auto result = listener->wait(start + 300ms);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_LT(Clock::now() - start, 5s);
  ::close(silent);
}

TEST(CallbackListener, AnErrorCallbackStillEndsTheWait) {
  auto listener = CallbackListener::bind();
  ASSERT_TRUE(listener) << listener.error();
  auto waited = std::async(std::launch::async, [&] { return listener->wait(Clock::now() + 30s); });
  // The error parameter is reported even though a token is also present, and it still ends the
  // wait.
  std::string page = exchange(listener->port(), {"GET /callback?error=access_denied&token=t HTTP/1.1\r\n\r\n"});
  EXPECT_NE(page.find("Login failed. You can close this tab and try again."), std::string::npos) << page;
  auto result = waited.get();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->error, "access_denied");
}

}  // namespace
}  // namespace quelt

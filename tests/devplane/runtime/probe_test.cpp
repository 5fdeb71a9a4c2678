// Probes of a replica's port: the status of its health path, and one deadline for
// the whole exchange, so that an app answering a byte at a time cannot hold the
// prober.
#include "runtime/probe.h"

#include <atomic>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include "listen_thread.h"
#include "loopback_port.h"

namespace devplane::runtime {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 that accepts each connection and sends "HTTP/1.1 200 OK\r\n"
// one byte every 200 ms, until it is destroyed.
class Trickler {
 public:
  Trickler() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const std::string answer = "HTTP/1.1 200 OK\r\n";
      for (std::size_t i = 0; !stop_ && i < 1000; ++i) {
        ::send(c, &answer[i % answer.size()], 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(200ms);
      }
      ::close(c);
    });
  }
  ~Trickler() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(Probe, HealthPathStatusOrNothing) {
  httplib::Server server;
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.Get("/sick", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  quelt::ListenThread listening(server);
  EXPECT_TRUE(port_accepts(port, 2s));
  EXPECT_EQ(http_probe(port, "/health", 2s), 200);
  EXPECT_EQ(http_probe(port, "health", 2s), 200);
  EXPECT_EQ(http_probe(port, "/sick", 2s), 503);
  EXPECT_EQ(http_probe(port, "/missing", 2s), 404);

  const int closed = quelt::unused_loopback_port();
  EXPECT_FALSE(port_accepts(closed, 2s));
  EXPECT_EQ(http_probe(closed, "/health", 2s), 0);
}

TEST(Probe, ATricklingAnswerEndsAtTheDeadline) {
  Trickler slow;
  // Its status line would take 2.6 s to arrive; the probe gives up after 500 ms.
  auto probed = std::async(std::launch::async, [&] { return http_probe(slow.port(), "/health", 500ms); });
  ASSERT_EQ(probed.wait_for(10s), std::future_status::ready) << "the probe waited on the trickle";
  EXPECT_EQ(probed.get(), 0);
}

}  // namespace
}  // namespace devplane::runtime

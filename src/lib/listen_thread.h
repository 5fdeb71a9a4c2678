// Runs a server's accept loop (anything with listen_after_bind, is_running and
// stop, such as an httplib server) on a thread of its own, and stops it for sure.
//
// The server's stop() does nothing until the loop has started, so a stop that
// came too early would be lost and the join would wait for ever. stop() here
// first waits for the loop to start, or to have ended by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace quelt {

template <class Server>
class ListenThread {
 public:
  // `server` is bound already; it must outlive this object.
  explicit ListenThread(Server& server) : server_(server) {
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
  }
  ~ListenThread() { stop(); }
  ListenThread(const ListenThread&) = delete;
  ListenThread& operator=(const ListenThread&) = delete;

  // True once the loop accepts connections (connections made before wait in the
  // socket's backlog).
  bool running() const { return server_.is_running(); }

  void stop() {
    if (!thread_.joinable()) return;
    while (!server_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }

 private:
  Server& server_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace quelt

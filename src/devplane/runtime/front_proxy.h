// The one port in front of an app's replicas: its URL. Each accepted TCP connection
// goes to the next ready replica in turn (round robin) and bytes are copied both
// ways until either side closes. A replica that refuses the connection is skipped;
// when none is ready the client gets a short HTTP 503. The set of replicas changes
// while the port stays, so the URL survives restarts, scaling and new versions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "expected.h"

namespace devplane::runtime {

class FrontProxy {
 public:
  FrontProxy() = default;
  ~FrontProxy() { stop(); }
  FrontProxy(const FrontProxy&) = delete;
  FrontProxy& operator=(const FrontProxy&) = delete;

  // Listens on 127.0.0.1:`port_hint` when that is free, else on any free port.
  quelt::Expected<int, std::string> start(int port_hint);
  // The replicas' ports, in the order they take turns.
  void set_backends(std::vector<int> ports);
  // Closes the port and every connection through it.
  void stop();
  // Connections that were given `port` and have not ended: a replica taken out of
  // the turns stops once it has none, so no request it accepted is cut off.
  int in_use(int port);
  int port() const { return port_; }

 private:
  void accept_loop();
  void serve(int client);
  int pick_backend(std::size_t attempt);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<int> backends_;
  std::map<int, int> in_use_;
  std::uint64_t next_ = 0;
  std::set<int> open_;  // client and replica sockets of live connections
  std::size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace devplane::runtime

// One in-memory data server (Debian's redis-server) per instance, or two for a
// replica pair: bound to the instance's own loopback address, with a generated
// password, its files in state_dir/services/valkey/{id}/{node}. The configuration
// (it holds the password) is a 0600 file, never a command line.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expected.h"
#include "process/supervisor.h"

namespace devplane {

struct RedisNode {
  std::string dir;
  std::string address;
  int port = 0;
  std::string password;
  std::string persistence = "snapshot";  // none, snapshot, aof, aof+snapshot
  std::string fsync = "everysec";        // everysec, always, no
  std::optional<std::pair<std::string, int>> replica_of;
  std::string binary = "redis-server";
};

class RedisServer {
 public:
  RedisServer() = default;
  ~RedisServer() { stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Writes the configuration, starts the server and waits until it answers.
  quelt::Expected<bool, std::string> start(const RedisNode& node);
  bool alive() { return server_.alive(); }
  // Whether it exited and waits out its back-off before it may start again.
  bool backing_off() { return server_.backing_off(); }
  void stop();
  const RedisNode& node() const { return node_; }

 private:
  RedisNode node_;
  Supervisor server_{BackoffSettings{.crash_loop = 0}};  // restarted for as long as it is wanted
};

// Sends one command (as an array of bulk strings) after AUTH and returns the first
// reply line, e.g. "+PONG"; empty when the server does not answer.
std::string redis_command(const std::string& address, int port, const std::string& password,
                          const std::vector<std::string>& command);

}  // namespace devplane

/*
 * Runs one redis-server process for a RedisNode and talks to it over a raw socket. start writes
 * server.conf into the node's private directory and hands the binary and that file to the
 * Supervisor. It then polls PING through redis_command until the server answers or 20 seconds
 * pass. redis_command frames AUTH and one command as RESP arrays and sends both in one write. It
 * returns the first line of the second reply, so every caller must pass the node's password.
 */
#include "resources/redis_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "db/state_files.h"

namespace devplane {
namespace {

// A redis configuration string: double-quoted with backslash escapes.
std::string q(const std::string& s) {
  // Wraps the text in double quotes and backslash-escapes '"' and '\', so a directory or password
  // with spaces or quotes stays one configuration argument; a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Frames parts as a RESP array of bulk strings; {"AUTH","pw"} becomes
// *2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n, the lengths being byte counts.
std::string bulk(const std::vector<std::string>& parts) {
  std::string out = "*" + std::to_string(parts.size()) + "\r\n";
  for (const auto& p : parts) out += "$" + std::to_string(p.size()) + "\r\n" + p + "\r\n";
  return out;
}

}  // namespace

std::string redis_command(const std::string& address, int port, const std::string& password,
                          const std::vector<std::string>& command) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // Two-second send and receive timeouts keep a stalled server from blocking the caller; a
  // timed-out recv returns -1 and ends the read loop.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  // Only a dotted IPv4 literal is accepted; a hostname makes inet_pton fail and the result stays
  // empty without connecting.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string out = bulk({"AUTH", password}) + bulk(command);
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
      // Two replies: AUTH's, then the command's first line.
      std::string in;
      char buf[512];
      // Reads until two newlines have arrived, one per reply, or the peer closes or times out; a
      // multi-line reply is cut after its first line.
      while (std::count(in.begin(), in.end(), '\n') < 2) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      auto first = in.find("\r\n");
      // The command's reply counts only when AUTH answered +OK; a wrong password gives an error
      // line first and the result stays empty.
      if (first != std::string::npos && in.compare(0, 3, "+OK") == 0) {
        auto second = in.find("\r\n", first + 2);
        if (second != std::string::npos) reply = in.substr(first + 2, second - first - 2);
      }
    }
  }
  ::close(fd);
  return reply;
}

quelt::Expected<bool, std::string> RedisServer::start(const RedisNode& node) {
  // Stops any earlier process first, so calling start again restarts with the new node's settings.
  stop();
  node_ = node;
  if (auto made = make_private_dir(node.dir); !made) return made;
  const bool aof = node.persistence == "aof" || node.persistence == "aof+snapshot";
  const bool snapshot = node.persistence == "snapshot" || node.persistence == "aof+snapshot";
  std::string conf;
  conf += "bind " + node.address + "\n";
  conf += "port " + std::to_string(node.port) + "\n";
  conf += "protected-mode yes\ndaemonize no\nlogfile \"\"\n";
  conf += "dir " + q(node.dir) + "\n";
  conf += "requirepass " + q(node.password) + "\n";
  conf += "appendonly " + std::string(aof ? "yes" : "no") + "\n";
  conf += "appendfsync " + node.fsync + "\n";
  // Snapshot after 3600 s with at least 1 change, 300 s with 100, or 60 s with 10000; save ""
  // turns snapshots off.
  conf += snapshot ? "save 3600 1 300 100 60 10000\n" : "save \"\"\n";
  if (node.replica_of) {
    conf += "replicaof " + node.replica_of->first + " " + std::to_string(node.replica_of->second) + "\n";
    conf += "masterauth " + q(node.password) + "\n";
  }
  const std::string conf_path = node.dir + "/server.conf";
  if (auto w = write_file_atomic(conf_path, conf, 0600); !w) return w;

  SpawnOptions o;
  o.argv = {node.binary, conf_path};
  // A bare binary name is looked up in /usr/bin only, e.g. redis-server becomes
  // /usr/bin/redis-server.
  if (o.argv[0].find('/') == std::string::npos) o.argv[0] = "/usr/bin/" + o.argv[0];
  o.log_path = node.dir + "/server.log";
  if (auto started = server_.start(o); !started) return started;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 50 ms; a process that dies early fails at once with the log's tail instead of
  // waiting out the 20 s.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!alive()) return quelt::fail("the server exited at start: " + log_tail(o.log_path));
    if (redis_command(node.address, node.port, node.password, {"PING"}) == "+PONG") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  return quelt::fail("the server did not answer within 20 s: " + log_tail(o.log_path));
}

void RedisServer::stop() { server_.stop(SIGTERM, std::chrono::seconds(10)); }

}  // namespace devplane

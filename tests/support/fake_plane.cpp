#include "fake_plane.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "loopback_port.h"
#include "secret_scan.h"

namespace quelt::test {

// A linear scan in the order received, so when a header repeats, the first value wins; strcasecmp
// lets "content-type" find "Content-Type".
std::optional<std::string> Recorded::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

nlohmann::json Recorded::json() const { return nlohmann::json::parse(body); }

Reply Reply::json(const nlohmann::json& body, int status) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Clearing the content type leaves both body and type empty, so answer() sets no content and no
// Content-Type at all.
Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  r.content_type.clear();
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r = empty(status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// matches() only checks limits of 0 or more, so times(0) makes the route never match and a
// negative n leaves it unlimited.
FakePlane::Route& FakePlane::Route::times(int n) {
  limit = n;
  return *this;
}

struct FakePlane::Impl {
  Scheme scheme;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::string ca_file;

  mutable std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<int, int> connections;  // client port -> socket of that connection
  std::deque<Route> routes;  // deque: Route& handed out stay valid
  std::vector<Recorded> log;
  std::vector<std::string> unrouted;

  // Sleeps `d`, or less when the plane shuts down; false when shutting down.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value, so true means stopping was set and the negation
    // gives false; if stopping is already set it returns false at once.
    return !stopping_cv.wait_for(lock, d, [&] { return stopping; });
  }

  // The pair of ports of an IPv4 socket, or {-1, -1}.
  static std::pair<int, int> ports_of(int fd) {
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Returns {local, peer}. A descriptor that is not an IPv4 socket, or not connected, fails one
    // of the calls and gives {-1, -1}, which never equals a real pair.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
      return {-1, -1};
    }
    return {ntohs(local.sin_port), ntohs(peer.sin_port)};
  }

  // httplib keeps an idle kept-alive connection open for seconds and stop()
  // waits for it; so the plane notes each connection's socket (found by its
  // ports) and shuts them down itself when it stops.
  void note_connection(int remote_port) {
    {
      std::lock_guard lock(mu);
      // A port already noted skips the scan; the lock is released before scanning so other
      // requests are not held up meanwhile.
      if (connections.count(remote_port)) return;
    }
    // Tries every descriptor from 3 to 4095 for the socket whose local port is the plane's and
    // whose peer port is this client's; a connection on a descriptor of 4096 or above is not
    // noted.
    for (int fd = 3; fd < 4096; ++fd) {
      if (ports_of(fd) == std::make_pair(port, remote_port)) {
        std::lock_guard lock(mu);
        connections[remote_port] = fd;
        return;
      }
    }
  }

  void shut_connections() {
    std::lock_guard lock(mu);
    for (const auto& [remote_port, fd] : connections) {
      // Only if the number still names that connection, not a reused one.
      if (ports_of(fd) == std::make_pair(port, remote_port)) shutdown(fd, SHUT_RDWR);
    }
  }

  static bool matches(const Route& r, const Recorded& req) {
    // Example: a route for GET /v1/apps matches GET /v1/apps?page=2, but a route for GET
    // /v1/apps?page=2 matches only that exact target. A route whose hits reached its limit is
    // skipped, so a later route for the same target can take over.
    if (r.method != req.method) return false;
    if (r.limit >= 0 && r.hits >= r.limit) return false;
    if (r.target.find('?') != std::string::npos) return r.target == req.target;
    return r.target == req.path;
  }

  void answer(const httplib::Request& hreq, httplib::Response& hres) {
    Recorded rec;
    rec.method = hreq.method;
    rec.target = hreq.target;
    // With no "?", q is npos, so substr(0, npos) keeps the whole target as the path and the query
    // is empty.
    std::size_t q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
    for (const auto& [k, v] : hreq.headers) {
      // httplib adds these itself; they were not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = hreq.body;
    rec.remote_port = hreq.remote_port;
    note_connection(hreq.remote_port);

    Handler handler;
    {
      std::lock_guard lock(mu);
      log.push_back(rec);
      // The match and the hit count happen under the same lock, so two concurrent requests cannot
      // both take the last hit of a once() route.
      for (Route& r : routes) {
        if (matches(r, rec)) {
          ++r.hits;
          handler = r.handler;
          break;
        }
      }
      if (!handler) unrouted.push_back(rec.method + " " + rec.target);
    }
    // The handler runs after the lock is released, so a slow handler does not block other requests
    // and a handler that calls requests() does not deadlock.
    Reply reply = handler ? handler(rec)
                          : Reply::json({{"detail", "fake plane: no route for " + rec.method + " " + rec.target}}, 501);

    // Whatever credential this answer hands out must never show in quelt's output.
    static const std::string kReveal = "/reveal";
    // True when the path ends in "/reveal", e.g. "/v1/keys/k1/reveal".
    bool revealed = rec.path.size() >= kReveal.size() &&
                    rec.path.compare(rec.path.size() - kReveal.size(), kReveal.size(), kReveal) == 0;
    // The false argument makes a body that is not JSON parse to a discarded value instead of
    // throwing, so text and empty replies pass through as well.
    watch_secrets_in(nlohmann::json::parse(reply.body, nullptr, false), revealed);

    // If the plane stops during the head delay, the response is left untouched and the handler
    // returns.
    if (reply.delay.count() > 0 && !wait(reply.delay)) return;
    hres.status = reply.status;
    for (const auto& [k, v] : reply.headers) hres.set_header(k, v);
    if (reply.body_delay.count() > 0) {
      // The body is moved into a shared_ptr because the content provider runs after answer()
      // returns; the head goes out first, the first chunk waits for body_delay, and returning
      // false aborts the response when the plane stops meanwhile.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      auto delay = reply.body_delay;
      hres.set_content_provider(body->size(), reply.content_type,
                                [this, body, delay](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  if (offset == 0 && !wait(delay)) return false;
                                  sink.write(body->data() + offset, length);
                                  return true;
                                });
    } else if (!reply.body.empty() || !reply.content_type.empty()) {
      hres.set_content(reply.body, reply.content_type);
    }
  }
};

// HTTPS uses the process's test root; HTTP passes no CA, which leaves ca_file empty.
FakePlane::FakePlane(Scheme scheme) : FakePlane(scheme, scheme == Scheme::Https ? &test_ca() : nullptr) {}

FakePlane::FakePlane(const TestCa& ca) : FakePlane(Scheme::Https, &ca) {}

FakePlane::FakePlane(Scheme scheme, const TestCa* ca) : impl_(std::make_unique<Impl>()) {
  impl_->scheme = scheme;
  impl_->ca_file = ca ? ca->ca_cert : "";
  if (scheme == Scheme::Https) {
    // ca is non-null here, since both public constructors pass one whenever the scheme is Https.
    impl_->server = std::make_unique<httplib::SSLServer>(ca->server_cert.c_str(), ca->server_key.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("fake plane: server setup failed");
  // Lets one connection carry up to 1000 requests, so a client reusing its connection keeps the
  // same Recorded::remote_port throughout.
  impl_->server->set_keep_alive_max_count(1000);
  // Without it, a head and body written apart wait out the client's delayed ACK.
  impl_->server->set_tcp_nodelay(true);
  // The method handlers run once the body has been read; the pre-routing hook
  // runs before, so it only takes the body-less methods that have no handler.
  auto answer = [this](const httplib::Request& req, httplib::Response& res) { impl_->answer(req, res); };
  impl_->server->Get(".*", answer);
  impl_->server->Post(".*", answer);
  impl_->server->Put(".*", answer);
  impl_->server->Patch(".*", answer);
  impl_->server->Delete(".*", answer);
  impl_->server->Options(".*", answer);
  // CONNECT has no method handler, so it is answered here; every other method returns Unhandled
  // and goes on to the handlers above.
  impl_->server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "CONNECT") return httplib::Server::HandlerResponse::Unhandled;
    impl_->answer(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // A port of 0 or below means the bind failed.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake plane: cannot listen on 127.0.0.1");
  // The socket already listens, so connections made before the loop starts wait.
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // stop() does nothing until the loop runs, so a plane dropped at once would
  // never stop: wait for it.
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Order matters: stopping is set first so delayed replies return at once, then the loop stops,
// then the idle kept-alive sockets are shut, since otherwise join() would wait for httplib's
// keep-alive timeout.
FakePlane::~FakePlane() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server->stop();
  impl_->shut_connections();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakePlane::url() const {
  return std::string(impl_->scheme == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

int FakePlane::port() const { return impl_->port; }

std::string FakePlane::ca_file() const { return impl_->ca_file; }

std::map<std::string, std::string> FakePlane::env(const std::string& token) const {
  // The token is registered with watch_secret before it is handed out, just as answer() does for
  // reply bodies.
  watch_secret(token);
  return {{"QUELT_API", url()}, {"QUELT_API_TOKEN", token}, {"QUELT_EXTRA_CA_CERTS", ca_file()}};
}

FakePlane::Route& FakePlane::on(std::string method, std::string target, Reply reply) {
  // The Reply is copied into the lambda, so each hit returns the same status, body, headers and
  // delays.
  return on(std::move(method), std::move(target), [reply](const Recorded&) { return reply; });
}

// Appending at the back gives earlier routes priority; deque::emplace_back leaves references to
// existing routes valid.
FakePlane::Route& FakePlane::on(std::string method, std::string target, Handler handler) {
  std::lock_guard lock(impl_->mu);
  Route& r = impl_->routes.emplace_back();
  r.method = std::move(method);
  r.target = std::move(target);
  r.handler = std::move(handler);
  return r;
}

// A copy taken under the lock, so the caller can read it while the server goes on recording.
std::vector<Recorded> FakePlane::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<Recorded> FakePlane::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Recorded> out;
  for (const Recorded& r : impl_->log) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakePlane::unhit_routes() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const Route& r : impl_->routes) {
    if (r.hits == 0) out.push_back(r.method + " " + r.target);
  }
  return out;
}

std::vector<std::string> FakePlane::unrouted_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->unrouted;
}

// Route lines come first, then unrouted requests, each ending in a newline; both lists are empty
// exactly when the result is "".
std::string FakePlane::surprises() const {
  std::string out;
  for (const std::string& r : unhit_routes()) out += "route never hit: " + r + "\n";
  for (const std::string& r : unrouted_requests()) out += "request with no route: " + r + "\n";
  return out;
}

void FakePlane::expect_no_surprises() const {
  std::string s = surprises();
  if (!s.empty()) ADD_FAILURE() << "fake plane surprises:\n" << s;
}

// unused_loopback_port reports failure as 0, turned here into an exception.
int unused_port() {
  const int port = quelt::unused_loopback_port();
  if (port == 0) throw std::runtime_error("unused_port: cannot bind");
  return port;
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
  for (const auto& [name, value] : vars) set(name, value);
}

ScopedEnv::~ScopedEnv() {
  // Restore in reverse, so a variable set twice gets its first saved value back.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  // Saves the current value on every call, even for a name already saved, which the destructor's
  // reverse walk relies on.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

// Both cases are cleared, because different HTTP clients read one spelling or the other.
std::unique_ptr<ScopedEnv> without_proxies() {
  auto env = std::make_unique<ScopedEnv>();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    env->set(name, std::nullopt);
  }
  return env;
}

}  // namespace quelt::test

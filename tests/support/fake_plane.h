// An in-process stand-in for the control plane (or any HTTP peer) that a test
// scripts with routes and canned answers, and that records every request.
//
//   quelt::test::FakePlane plane;                       // HTTPS on 127.0.0.1
//   plane.on("GET", "/v1/me", Reply::json({{"id", "u1"}}));
//   plane.on("POST", "/v1/projects/p/apps", Reply::json({}, 201)).once();
//   ... run the code under test against plane.url() ...
//   plane.expect_no_surprises();   // every route hit, every request routed
//
// A request is answered by the first route, in the order registered, that
// matches its method and target and still has hits left; a request no route
// answers gets 501 with a "detail" naming it, and is reported as a surprise. A route's target with a "?"
// must equal the request target exactly; one without matches the path alone,
// whatever the query.
//
// The TLS mode serves a certificate of the process's test root (test_ca.h), so a
// client trusts it through QUELT_EXTRA_CA_CERTS=plane.ca_file().
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_ca.h"

namespace quelt::test {

// One request as it arrived.
struct Recorded {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // target up to "?"
  std::string query;   // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // the client's port: equal ports mean a reused connection

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(const std::string& name) const;
  // The body parsed as JSON; a parse failure throws (and so fails the test).
  nlohmann::json json() const;
};

// A canned answer.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};       // wait before sending the head
  std::chrono::milliseconds body_delay{0};  // send the head, wait, then the body

  static Reply json(const nlohmann::json& body, int status = 200);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply empty(int status = 204);
  // A redirect to `location` (absolute or relative).
  static Reply redirect(std::string location, int status = 302);

  Reply& with_header(std::string name, std::string value);
  Reply& after(std::chrono::milliseconds d) { delay = d; return *this; }
  Reply& body_after(std::chrono::milliseconds d) { body_delay = d; return *this; }
};

class FakePlane {
 public:
  enum class Scheme { Https, Http };
  using Handler = std::function<Reply(const Recorded&)>;

  class Route {
   public:
    // The route answers only this many requests, then no longer matches.
    Route& times(int n);
    Route& once() { return times(1); }

   private:
    friend class FakePlane;
    std::string method, target;
    Handler handler;
    int limit = -1;  // -1: unlimited
    int hits = 0;
  };

  explicit FakePlane(Scheme scheme = Scheme::Https);
  // HTTPS with a server certificate of another root than the process's.
  explicit FakePlane(const TestCa& ca);
  ~FakePlane();
  FakePlane(const FakePlane&) = delete;
  FakePlane& operator=(const FakePlane&) = delete;

  // "https://127.0.0.1:PORT" (or http://), no trailing slash.
  std::string url() const;
  int port() const;
  // The root certificate to trust for this server (PEM file); empty for HTTP.
  std::string ca_file() const;

  // The environment that points quelt at this plane with a service-account key:
  // QUELT_API, QUELT_API_TOKEN and QUELT_EXTRA_CA_CERTS.
  std::map<std::string, std::string> env(const std::string& token = "test-key") const;

  Route& on(std::string method, std::string target, Reply reply);
  Route& on(std::string method, std::string target, Handler handler);

  // Everything received so far, in arrival order.
  std::vector<Recorded> requests() const;
  // Those with this method and path (query ignored).
  std::vector<Recorded> requests(const std::string& method, const std::string& path) const;

  // "GET /v1/me" for every route that never answered.
  std::vector<std::string> unhit_routes() const;
  // "GET /v1/other?x=1" for every request that no route answered.
  std::vector<std::string> unrouted_requests() const;
  // Both lists as one text, empty when there is nothing to report.
  std::string surprises() const;
  // Adds a test failure naming the surprises, if any.
  void expect_no_surprises() const;

 private:
  FakePlane(Scheme scheme, const TestCa* ca);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback TCP port that nothing listens on (see loopback_port.h).
int unused_port();

// Sets environment variables for the life of the object, then restores them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // `value` nullopt unsets the variable.
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Unsets every proxy variable (either case) for the life of the returned guard,
// so that a test talks to 127.0.0.1 directly whatever the runner's environment.
std::unique_ptr<ScopedEnv> without_proxies();

}  // namespace quelt::test

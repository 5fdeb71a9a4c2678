// Serves each static site on its own loopback port from its unpacked directory.
//
// Static sites honour the app's staticConfig:
//   spa        unknown paths answer index.html (200), for client-side routing;
//   notFound   the page (a path inside the site) served with 404 for unknown paths;
//   immutable  paths served with a one-year immutable cache header. Each entry is a
//              path relative to the site root, matched as an exact file, as a
//              directory prefix ("assets" or "assets/"), or as a shell pattern
//              where "*" also crosses "/" ("*.js", "static/*").
// A request path is split into components and any ".." refuses it, whether it was
// written plainly or percent-encoded; links never exist in a site directory.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "expected.h"
#include "json_util.h"

namespace httplib {
class Server;
}

namespace devplane {

struct SiteContent {
  std::string root;         // unpacked site directory
  bool spa = false;
  std::string not_found;    // path inside the site, or empty
  std::vector<std::string> immutable;
};

// Reads staticConfig members (any of them may be missing or of another type).
SiteContent static_content(const std::string& root, const quelt::json& spec);

// What a request for `path` answers from `content` (no network; tests use it too).
struct SiteAnswer {
  int status = 404;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::string cache_control = "no-cache";
  std::string location;  // for redirects
};
SiteAnswer answer_site_request(const SiteContent& content, const std::string& path);

// One request a site answered, for its request log.
struct SiteRequest {
  std::string method;
  std::string path;
  int status = 0;
  std::size_t bytes = 0;   // body bytes sent
  double duration_ms = 0;  // from the request's arrival to its answer
};

class SiteServers {
 public:
  SiteServers() = default;
  ~SiteServers() { stop_all(); }
  SiteServers(const SiteServers&) = delete;
  SiteServers& operator=(const SiteServers&) = delete;

  // Serves `content` for the app, on its existing server when it has one (a new
  // version replaces the old one between two requests), else on a new server bound
  // to `port_hint` when that port is free, or any free port. Returns the port.
  quelt::Expected<int, std::string> serve(const std::string& app_id, int port_hint, SiteContent content);
  bool serving(const std::string& app_id);
  void stop(const std::string& app_id);
  void stop_all();

  // Called after every request a site answers (on the site's own threads). Set
  // it before the first serve().
  void on_request(std::function<void(const std::string& app_id, const SiteRequest&)> listener) {
    request_listener_ = std::move(listener);
  }

 private:
  std::function<void(const std::string& app_id, const SiteRequest&)> request_listener_;
  struct Site;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Site>> sites_;
};

}  // namespace devplane

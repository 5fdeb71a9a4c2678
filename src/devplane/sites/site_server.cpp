#include "sites/site_server.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "api/http_reply.h"
#include "listen_thread.h"
#include "loopback_port.h"
#include "sites/site_unpack.h"
#include "url.h"

namespace devplane {
namespace {

// The extension after the last dot of the last component is lowercased and looked up:
// "img/Logo.PNG" gives image/png, while "v1.2/readme" (the dot before the slash) and unknown
// extensions give application/octet-stream.
std::string content_type_for(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"map", "application/json"},          {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},           {"svg", "image/svg+xml"},
      {"png", "image/png"},                 {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
      {"webp", "image/webp"},               {"avif", "image/avif"},
      {"ico", "image/x-icon"},              {"wasm", "application/wasm"},
      {"woff", "font/woff"},                {"woff2", "font/woff2"},
      {"pdf", "application/pdf"},           {"webmanifest", "application/manifest+json"},
  };
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  std::string ext = path.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

enum class Kind { Missing, File, Dir };

// lstat, so a link at the last component counts as Missing and is never served.
Kind kind_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Kind::Missing;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Dir;
  return Kind::Missing;  // links and special files are never served
}

// Reads a regular file without following a link at its last component; anything
// else (a FIFO would block the open) is opened without waiting and refused.
bool read_regular(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The type is checked on what was actually opened, not on the path, so a file swapped after
  // kind_of() is still refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// True when `resolved` (a real path) lies inside `root`.
bool inside(const std::string& root, const std::string& file) {
  char real_root[PATH_MAX];
  char real_file[PATH_MAX];
  if (!::realpath(root.c_str(), real_root) || !::realpath(file.c_str(), real_file)) return false;
  std::string r = real_root;
  std::string f = real_file;
  return f.size() > r.size() && f.compare(0, r.size(), r) == 0 && f[r.size()] == '/';
}

// Leading slashes are dropped from each pattern. A match is exact, a directory prefix ("assets"
// matches "assets/app.js") or an fnmatch without FNM_PATHNAME, where "*" crosses "/" ("*.js"
// matches "js/app.js").
bool is_immutable(const SiteContent& c, const std::string& rel) {
  for (std::string pattern : c.immutable) {
    while (!pattern.empty() && pattern.front() == '/') pattern.erase(0, 1);
    if (pattern.empty()) continue;
    std::string dir = pattern.back() == '/' ? pattern : pattern + "/";
    if (rel == pattern || rel.compare(0, dir.size(), dir) == 0) return true;
    if (::fnmatch(pattern.c_str(), rel.c_str(), 0) == 0) return true;
  }
  return false;
}

// Serves the file at `rel` (components already checked) when it exists inside the root.
bool serve_file(const SiteContent& c, const std::string& rel, int status, SiteAnswer& a) {
  std::string path = c.root + "/" + rel;
  if (kind_of(path) != Kind::File || !inside(c.root, path) || !read_regular(path, a.body)) return false;
  a.status = status;
  a.content_type = content_type_for(rel);
  a.cache_control = is_immutable(c, rel) ? "public, max-age=31536000, immutable" : "no-cache";
  return true;
}

}  // namespace

// Each member is read only when present with the right JSON type; anything else keeps the
// SiteContent default.
SiteContent static_content(const std::string& root, const quelt::json& spec) {
  SiteContent c;
  c.root = root;
  const quelt::json* cfg = quelt::find(spec, "/staticConfig");
  if (!cfg || !cfg->is_object()) return c;
  if (auto it = cfg->find("spa"); it != cfg->end() && it->is_boolean()) c.spa = it->get<bool>();
  if (auto it = cfg->find("notFound"); it != cfg->end() && it->is_string()) c.not_found = it->get<std::string>();
  if (auto it = cfg->find("immutable"); it != cfg->end() && it->is_array()) {
    for (const auto& p : *it)
      if (p.is_string()) c.immutable.push_back(p.get<std::string>());
  }
  return c;
}

SiteAnswer answer_site_request(const SiteContent& c, const std::string& path) {
  SiteAnswer a;
  // A path without a leading '/', or with a ".." or NUL component, gets 400.
  auto parts = path.empty() || path.front() != '/' ? std::nullopt : safe_components(path);
  if (!parts) {
    a.status = 400;
    a.body = "400 Bad Request\n";
    return a;
  }
  std::string rel;
  // Empty and "." components are gone: "/a//./b/" gives rel "a/b".
  for (const auto& p : *parts) rel += (rel.empty() ? "" : "/") + p;

  // The site root ("/" or "/./") has an empty rel and is treated as a directory.
  Kind k = rel.empty() ? Kind::Dir : kind_of(c.root + "/" + rel);
  if (k == Kind::Dir) {
    // Example: "/docs" naming a directory redirects to "/docs/", with each component URL-encoded.
    if (!rel.empty() && path.back() != '/') {
      // Relative links in the directory's index resolve against the trailing slash.
      a.status = 301;
      a.location = "/";
      for (const auto& p : *parts) a.location += quelt::urlencode(p) + "/";
      a.body = "moved\n";
      return a;
    }
    // A directory without index.html falls through to the spa and notFound fallbacks.
    if (serve_file(c, rel.empty() ? "index.html" : rel + "/index.html", 200, a)) return a;
  } else if (k == Kind::File && serve_file(c, rel, 200, a)) {
    return a;
  }
  // The spa fallback also covers directories without an index. No-cache is forced because
  // serve_file would make index.html immutable if a pattern matched it.
  if (c.spa && serve_file(c, "index.html", 200, a)) {
    a.cache_control = "no-cache";
    return a;
  }
  if (!c.not_found.empty()) {
    // The notFound path is split with the same checks; a value with no components at all is
    // skipped.
    if (auto nf = safe_components(c.not_found); nf && !nf->empty()) {
      std::string nf_rel;
      for (const auto& p : *nf) nf_rel += (nf_rel.empty() ? "" : "/") + p;
      if (serve_file(c, nf_rel, 404, a)) {
        a.cache_control = "no-cache";
        return a;
      }
    }
  }
  // A fresh answer restores the defaults: 404, text/plain and no-cache.
  a = SiteAnswer{};
  a.body = "404 Not Found\n";
  return a;
}

struct SiteServers::Site {
  httplib::Server server;
  std::unique_ptr<quelt::ListenThread<httplib::Server>> listener;  // after the server: stopped first
  int port = 0;
  std::mutex mu;
  std::shared_ptr<const SiteContent> content;
};

// Both the registry and a site's content are guarded by mu_. For an app already served, only the
// content is swapped, the port hint is ignored and the existing port is returned.
quelt::Expected<int, std::string> SiteServers::serve(const std::string& app_id, int port_hint, SiteContent content) {
  std::lock_guard lock(mu_);
  auto shared = std::make_shared<const SiteContent>(std::move(content));
  if (auto it = sites_.find(app_id); it != sites_.end()) {
    std::lock_guard site_lock(it->second->mu);
    it->second->content = shared;
    return it->second->port;
  }
  auto site = std::make_shared<Site>();
  site->content = shared;
  // Each site answers with two worker threads.
  site->server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  Site* raw = site.get();
  // The listener is copied at this point, so on_request set later never reaches a site that
  // already exists.
  auto handler = [raw, app_id, listener = request_listener_](const httplib::Request& req, httplib::Response& res) {
    const auto started = std::chrono::steady_clock::now();
    // Only the shared_ptr copy is made under the lock; the answer is built outside it, so a
    // serve() swapping content waits only for that copy.
    std::shared_ptr<const SiteContent> c;
    {
      std::lock_guard l(raw->mu);
      c = raw->content;
    }
    SiteAnswer a = answer_site_request(*c, req.path);
    res.status = a.status;
    res.set_header("Cache-Control", a.cache_control);
    res.set_header("X-Content-Type-Options", "nosniff");
    if (!a.location.empty()) res.set_header("Location", a.location);
    // HEAD answers report 0 body bytes to the listener.
    const std::size_t bytes = req.method == "HEAD" ? 0 : a.body.size();
    res.set_content(std::move(a.body), a.content_type.c_str());
    if (listener) {
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
      listener(app_id, SiteRequest{req.method, req.path, a.status, bytes, took.count()});
    }
  };
  // One handler for every path; httplib also routes HEAD requests through Get handlers.
  site->server.Get(".*", handler);
  // A port another server listens on is never shared: the hint then gives way.
  site->server.set_socket_options(quelt::exclusive_socket_options);
  int port = 0;
  if (port_hint > 0 && site->server.bind_to_port("127.0.0.1", port_hint)) {
    port = port_hint;
  } else {
    port = site->server.bind_to_any_port("127.0.0.1");
  }
  if (port <= 0) return quelt::fail(std::string("cannot bind a port on 127.0.0.1 for the site"));
  site->port = port;
  site->listener = std::make_unique<quelt::ListenThread<httplib::Server>>(site->server);
  // The site is registered only after a port was bound, so a failed serve leaves no entry.
  sites_[app_id] = site;
  return port;
}

bool SiteServers::serving(const std::string& app_id) {
  std::lock_guard lock(mu_);
  return sites_.count(app_id) > 0;
}

// The entry is removed under the lock, but the listener is stopped outside it, so stopping one
// site does not block serve() or serving() for others.
void SiteServers::stop(const std::string& app_id) {
  std::shared_ptr<Site> site;
  {
    std::lock_guard lock(mu_);
    auto it = sites_.find(app_id);
    if (it == sites_.end()) return;
    site = it->second;
    sites_.erase(it);
  }
  site->listener->stop();
}

// The swap empties the registry at once; every site is then stopped outside the lock.
void SiteServers::stop_all() {
  std::map<std::string, std::shared_ptr<Site>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(sites_);
  }
  for (auto& [id, site] : all) site->listener->stop();
}

}  // namespace devplane

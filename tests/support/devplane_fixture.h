// A real quelt-devplane for end-to-end tests: started on free loopback ports with
// its own state directory, stopped (and its registry with it) when the test ends.
// Every wait has a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "site_pack.h"  // sha256_digest

namespace quelt::test {

struct HttpResult {
  int status = 0;  // 0: no response
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  nlohmann::json json() const;                 // null when the body is not JSON
};

class Devplane {
 public:
  // Starts `serve` on state_dir (a fresh one when empty); the registry port is kept
  // when given so that a restart finds the same registry host. `extra_args` go to
  // `serve` after the fixture's own.
  static std::unique_ptr<Devplane> start(std::string state_dir = "", int registry_port = 0,
                                         std::vector<std::string> extra_args = {});
  // Starts `serve` as a user whose home is `home` would, without --state: the
  // state goes to its default place under that home.
  static std::unique_ptr<Devplane> start_in_home(const std::string& home, std::vector<std::string> extra_args = {});
  Devplane() = default;
  ~Devplane();

  // SIGTERM, then waits (10 s) for the exit; returns the exit status (-1: killed).
  // A directory of PostgreSQL's own that it recorded is removed when the test
  // process ends.
  int stop();

  // Where this devplane's PostgreSQL clusters live: the directory its state
  // records, else the state directory's services folder.
  std::string postgres_dir() const;

  HttpResult request(const std::string& method, const std::string& path, const std::string& body = "",
                     std::optional<std::string> bearer = std::nullopt) const;  // bearer defaults to the key
  HttpResult get(const std::string& path) const { return request("GET", path); }
  HttpResult post(const std::string& path, const nlohmann::json& body) const { return request("POST", path, body.dump()); }

  // The environment that points quelt at this devplane with its service-account
  // key: QUELT_API, QUELT_API_TOKEN and QUELT_EXTRA_CA_CERTS.
  std::map<std::string, std::string> env() const {
    return {{"QUELT_API", api}, {"QUELT_API_TOKEN", key}, {"QUELT_EXTRA_CA_CERTS", ca_path}};
  }

  // Polls the app until `done` holds for its status document or the deadline passes.
  nlohmann::json wait_for_app(const std::string& id, const std::function<bool(const nlohmann::json&)>& done,
                              std::chrono::seconds deadline = std::chrono::seconds(30)) const;

  std::string state_dir;
  std::string api;       // http://127.0.0.1:PORT
  int api_port = 0;
  std::string registry;  // 127.0.0.1:PORT
  int registry_port = 0;
  std::string key;
  std::string ca_path;
  std::string log_path;
  std::string home;  // HOME of a start_in_home devplane
  pid_t pid = -1;

 private:
  static std::unique_ptr<Devplane> launch(const std::string& state_dir, int registry_port,
                                          const std::vector<std::string>& extra_args, const std::string& home = "");
};

// quelt in `cwd` (a fresh directory when empty) with these arguments, pointed at
// `d`; `options` carries what else the run needs (standard input, `prints_secret`).
RunResult quelt_at(const Devplane& d, const std::string& cwd, std::vector<std::string> args, RunOptions options = {});

// The quelt-devplane executable of this build.
std::string devplane_path();

// A registry client speaking TLS with devplane's CA.
class RegistryClient {
 public:
  RegistryClient(const Devplane& d, std::string token) : d_(d), token_(std::move(token)) {}
  HttpResult request(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& content_type = "") const;
  // The blob-upload protocol; returns the final PUT status.
  int push_blob(const std::string& repo, const std::string& blob) const;
  // Pushes layer, empty config and manifest; returns the manifest digest, or "" on failure.
  std::string push_site(const std::string& repo, const std::string& layer, std::size_t files,
                        const std::string& tag = "latest") const;

 private:
  const Devplane& d_;
  std::string token_;
};

// A registry token from the devplane's realm for `scope`.
HttpResult registry_token(const Devplane& d, const std::string& scope, const std::string& user,
                          const std::string& password);

// Tar building for artifacts, including ones a client should never be able to use.
struct TarEntry {
  TarEntry(std::string n, std::string c, char t = '0', std::string l = "")
      : name(std::move(n)), content(std::move(c)), type(t), link(std::move(l)) {}
  std::string name;
  std::string content;
  char type = '0';  // '0' file, '2' symlink, '1' hard link, '3' char device, '5' directory, '6' FIFO
  std::string link;
};
std::string tar_bytes(const std::vector<TarEntry>& entries);
std::string zstd_bytes(const std::string& data);

// A raw HTTP/1.1 GET of `target` exactly as written (no normalisation).
HttpResult raw_get(int port, const std::string& target);

// ---- apps on a devplane ----

// Whether an app's status document shows `phase`; settled: Running or Failed.
bool phase_is(const nlohmann::json& doc, const char* phase);
bool settled(const nlohmann::json& doc);

// The body that deploys `image` as the web app `name` of project demo.
nlohmann::json web_spec(const std::string& name, const std::string& image, int replicas = 1);

// The port of an app's URL ("http://127.0.0.1:PORT/").
int port_of(const std::string& url);

// The control API's path of app `id` in project demo.
std::string app_path(const std::string& id);

// Deploys `image` as the web app `name` and waits until it settles; returns its id.
std::string deploy_web(const Devplane& d, const std::string& name, const std::string& image, int replicas = 1);

// Polls `fetch` every 100 ms until `done` holds for its value or 30 s pass; the last value.
template <class F, class P>
auto poll_until(F fetch, P done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto last = fetch();
  while (!done(last) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    last = fetch();
  }
  return last;
}

// The JSON envelope on the last line of `out`; null when there is none.
nlohmann::json last_envelope(const std::string& out);

// Pushes a site of `files` to demo/<app> and deploys it with `static_config`,
// expecting `expect_status` (201: a new app); returns the app's id.
std::string deploy_site(const Devplane& d, const std::string& app, const std::vector<TarEntry>& files,
                        const nlohmann::json& static_config, int expect_status = 201);

}  // namespace quelt::test

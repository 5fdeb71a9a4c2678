/*
 * Starts quelt-devplane as a child process for end-to-end tests and talks to it through its HTTP
 * API, its TLS registry and raw sockets. launch forks the server, then polls serve.json in the
 * state directory until it names the child's pid, and reads the API address, registry address,
 * service-account key and CA path from there. Every httplib answer passes through from(), which
 * lowercases header names and gives JSON bodies to the secret watcher. stop() ends the server;
 * however the server exits, stop() checks its log for sanitizer reports and records any PostgreSQL
 * directory outside the state tree for removal at process exit. Helpers build tar and zstd layers,
 * push static-site artifacts and deploy apps in project demo.
 */
#include "devplane_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <set>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <zstd.h>

#include "fake_plane.h"
#include "harness.h"
#include "sanitizer_report.h"
#include "secret_scan.h"

namespace quelt::test {
namespace {

using Clock = std::chrono::steady_clock;

// Every credential devplane hands out in an answer (a session, a registry token, a
// revealed secret) is watched for in quelt's output.
HttpResult from(const httplib::Result& r, const std::string& path = "") {
  // When the request got no response, the result stays default-constructed and nothing is watched.
  HttpResult out;
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  // A path ending in the 7 characters "/reveal" marks the body as a deliberately revealed secret.
  // For example, "/v1/x/reveal" gives true.
  const bool revealed = path.size() >= 7 && path.compare(path.size() - 7, 7, "/reveal") == 0;
  // Parsing with exceptions off yields a discarded value for a non-JSON body instead of throwing.
  watch_secrets_in(nlohmann::json::parse(out.body, nullptr, false), revealed);
  for (const auto& [k, v] : r->headers) {
    std::string name = k;
    // Header names are lowercased so callers can look up "location" whatever casing the server
    // used. When a header repeats, its last value is kept.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = v;
  }
  return out;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void octal(char* field, std::size_t width, unsigned long long value) {
  // Writes width-1 zero-padded octal digits and then the NUL that snprintf adds. For example,
  // width 8 and 0644 give "0000644" and a NUL.
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), value);
}

// PostgreSQL's own directories that devplanes of this process recorded, removed
// when the process ends (after every devplane, and so every server, has stopped).
struct PostgresDirs {
  // This is a function-local static, so its destructor removes the directories only at process
  // exit. Removal errors are ignored.
  std::set<std::string> dirs;
  ~PostgresDirs() {
    for (const auto& dir : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

PostgresDirs& postgres_dirs() {
  static PostgresDirs dirs;
  return dirs;
}

}  // namespace

std::string devplane_path() {
#ifdef QUELT_DEVPLANE_BIN
  return QUELT_DEVPLANE_BIN;
#else
  throw std::runtime_error("quelt-devplane is not built");
#endif
}

nlohmann::json HttpResult::json() const {
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

std::unique_ptr<Devplane> Devplane::start(std::string state_dir, int registry_port,
                                          std::vector<std::string> extra_args) {
  // With no state directory given, each call gets a fresh "state" directory under temp_dir().
  if (state_dir.empty()) state_dir = temp_dir() + "/state";
  // A free port found here may be taken by a parallel test before the registry binds
  // it; with a port of our own choosing, another one is tried.
  for (int attempt = 1;; ++attempt) {
    try {
      // unused_port() picks a new port on each attempt. With a port of 0 the launch is tried up to
      // three times; with a fixed port, only once.
      return launch(state_dir, registry_port ? registry_port : unused_port(), extra_args);
    } catch (const std::runtime_error&) {
      if (registry_port || attempt == 3) throw;
    }
  }
}

std::unique_ptr<Devplane> Devplane::start_in_home(const std::string& home, std::vector<std::string> extra_args) {
  for (int attempt = 1;; ++attempt) {
    try {
      // No --state is passed in this mode, so the state, serve.json included, is looked for under
      // home's .local/state/quelt-devplane.
      return launch(home + "/.local/state/quelt-devplane", unused_port(), extra_args, home);
    } catch (const std::runtime_error&) {
      if (attempt == 3) throw;
    }
  }
}

std::unique_ptr<Devplane> Devplane::launch(const std::string& state_dir, int registry_port,
                                           const std::vector<std::string>& extra_args, const std::string& home) {
  const std::string bin = devplane_path();
  auto d = std::make_unique<Devplane>();
  d->state_dir = state_dir;
  d->registry_port = registry_port;
  d->home = home;
  // Under a home, the state directory is devplane's to make.
  d->log_path = home.empty() ? d->state_dir + ".log" : home + ".devplane.log";
  if (home.empty()) std::filesystem::create_directories(d->state_dir);
  // Removing an old serve.json keeps the readiness loop from reading an earlier server's file. The
  // pid comparison below guards against that as well.
  std::filesystem::remove(d->state_dir + "/serve.json");

  const std::string reg = std::to_string(d->registry_port);
  // The API port is given as 0, and the real one is read back from serve.json.
  std::vector<const char*> argv = {bin.c_str(), "serve", "--port", "0", "--registry-port", reg.c_str()};
  if (home.empty()) {
    argv.push_back("--state");
    argv.push_back(d->state_dir.c_str());
  }
  for (const auto& a : extra_args) argv.push_back(a.c_str());
  // argv holds c_str pointers into bin, reg, d->state_dir and extra_args, all of which stay alive
  // through fork and execv.
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!home.empty()) {
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("XDG_STATE_HOME");
    }
    // O_APPEND keeps the logs of earlier launches that used the same path.
    int log = ::open(d->log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes devplane with it
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  d->pid = pid;

  // Ready once serve.json names this process.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    int status = 0;
    // A child that already exited is reaped here and reported with its log, instead of waiting out
    // the full 60 s.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      d->pid = -1;
      throw std::runtime_error("quelt-devplane exited at start: " + read_file(d->log_path));
    }
    auto info = nlohmann::json::parse(read_file(d->state_dir + "/serve.json"), nullptr, false);
    // Only a file whose pid matches this child counts as ready. A half-written file fails to parse
    // and is read again 50 ms later.
    if (info.is_object() && info.value("pid", 0) == pid) {
      d->api = info.value("api", "");
      d->api_port = std::stoi(d->api.substr(d->api.rfind(':') + 1));
      d->registry = info.value("registry", "");
      // The key is trimmed of its trailing newline and registered with the secret watcher before
      // any output is checked.
      d->key = trim(read_file(d->state_dir + "/service-account.key"));
      watch_secret(d->key);
      d->ca_path = d->state_dir + "/pki/ca.crt";
      return d;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("quelt-devplane did not start within 60 s: " + read_file(d->log_path));
}

std::string Devplane::postgres_dir() const {
  std::string recorded = trim(read_file(state_dir + "/services/postgres.dir"));
  // When postgres.dir is missing or empty, the directory is assumed to be state_dir/services.
  return recorded.empty() ? state_dir + "/services" : recorded;
}

Devplane::~Devplane() { stop(); }

// Returns the exit code, or -1 if the server died by a signal, needed SIGKILL or was not running.
// Setting pid to -1 makes a second call, such as the one in the destructor, return -1 at once.
int Devplane::stop() {
  if (pid <= 0) return -1;
  // Both guards act in their destructors, so they run on every return path, the SIGKILL path
  // included. Being declared later, check_log is destroyed before forget.
  struct ForgetPostgres {
    const Devplane& d;
    ~ForgetPostgres() {
      // Only a directory outside state_dir/services is recorded for removal at process exit.
      if (std::string dir = d.postgres_dir(); dir != d.state_dir + "/services") postgres_dirs().dirs.insert(dir);
    }
  } forget{*this};
  // Checked however the process ends: its log holds any sanitizer report.
  struct CheckLog {
    const std::string& path;
    ~CheckLog() { expect_no_sanitizer_report("quelt-devplane (log " + path + ")", read_file(path)); }
  } check_log{log_path};
  ::kill(pid, SIGTERM);
  int status = 0;
  // The server gets 15 s after SIGTERM, polled every 20 ms, before it is killed.
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
  return -1;
}

HttpResult Devplane::request(const std::string& method, const std::string& path, const std::string& body,
                             std::optional<std::string> bearer) const {
  // Each call makes a new client for the loopback API port, with a 5 s connect timeout and a 30 s
  // read timeout.
  httplib::Client c("127.0.0.1", api_port);
  c.set_connection_timeout(5);
  c.set_read_timeout(30);
  // With no bearer given, the service-account key is used. An empty bearer sends no Authorization
  // header at all.
  std::string token = bearer.value_or(key);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  if (method == "GET") return from(c.Get(path.c_str(), headers), path);
  if (method == "DELETE") return from(c.Delete(path.c_str(), headers), path);
  if (method == "PATCH") return from(c.Patch(path.c_str(), headers, body, "application/json"), path);
  // Any method other than GET, DELETE or PATCH, "PUT" included, is sent as a POST with a JSON
  // body.
  return from(c.Post(path.c_str(), headers, body, "application/json"), path);
}

nlohmann::json Devplane::wait_for_app(const std::string& id, const std::function<bool(const nlohmann::json&)>& done,
                                      std::chrono::seconds limit) const {
  const auto deadline = Clock::now() + limit;
  nlohmann::json last;
  // The last document is returned even after a timeout, so callers test it again themselves, as
  // deploy_web does with settled.
  while (Clock::now() < deadline) {
    last = get("/v1/projects/demo/apps/" + id).json();
    if (done(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

HttpResult registry_token(const Devplane& d, const std::string& scope, const std::string& user,
                          const std::string& password) {
  httplib::Client c("127.0.0.1", d.api_port);
  c.set_connection_timeout(5);
  c.set_read_timeout(30);
  // Basic auth is set only when a user or a password is given. No path is passed to from(), so a
  // token is never treated as revealed.
  if (!user.empty() || !password.empty()) c.set_basic_auth(user.c_str(), password.c_str());
  httplib::Params params{{"service", "quelt-registry"}};
  if (!scope.empty()) params.emplace("scope", scope);
  return from(c.Get("/v1/registry/token", params, httplib::Headers{}));
}

HttpResult RegistryClient::request(const std::string& method, const std::string& path, const std::string& body,
                                   const std::string& content_type) const {
  // Connects with TLS and verifies the server certificate against the devplane's CA file.
  httplib::SSLClient c("127.0.0.1", d_.registry_port);
  c.set_ca_cert_path(d_.ca_path.c_str());
  c.enable_server_certificate_verification(true);
  c.set_connection_timeout(5);
  c.set_read_timeout(30);
  httplib::Headers headers{{"Authorization", "Bearer " + token_}};
  if (method == "HEAD") return from(c.Head(path.c_str(), headers));
  if (method == "GET") {
    // GET asks for the OCI manifest media type. Any method other than HEAD, GET or PUT goes out as
    // a POST.
    headers.emplace("Accept", "application/vnd.oci.image.manifest.v1+json");
    return from(c.Get(path.c_str(), headers));
  }
  if (method == "PUT") return from(c.Put(path.c_str(), headers, body, content_type.c_str()));
  return from(c.Post(path.c_str(), headers, body, content_type.c_str()));
}

int RegistryClient::push_blob(const std::string& repo, const std::string& blob) const {
  auto start = request("POST", "/v2/" + repo + "/blobs/uploads/", "", "application/octet-stream");
  if (start.status != 202) return start.status;
  // The upload location comes from the 202 answer. from() lowercased the header name, which is why
  // "location" matches.
  std::string location = start.headers["location"];
  if (location.rfind("https://", 0) == 0) location = location.substr(location.find('/', 8));
  location += (location.find('?') == std::string::npos ? "?" : "&");
  std::string digest = sha256_digest(blob);
  // The digest goes in the query with its colon percent-encoded, joined with "?" or "&" depending
  // on whether a query already exists.
  location += "digest=sha256%3A" + digest.substr(7);
  return request("PUT", location, blob, "application/octet-stream").status;
}

std::string RegistryClient::push_site(const std::string& repo, const std::string& layer, std::size_t files,
                                      const std::string& tag) const {
  // The config blob is the two bytes "{}", which is why the manifest lists its size as 2.
  if (push_blob(repo, layer) != 201 || push_blob(repo, "{}") != 201) return "";
  // The created annotation is fixed, so the same layer and file count always give the same
  // manifest bytes and the same digest.
  nlohmann::json manifest = {
      {"annotations",
       {{"dev.quelt.site.files", std::to_string(files)}, {"org.opencontainers.image.created", "1970-01-01T00:00:00Z"}}},
      {"artifactType", "application/vnd.quelt.static-site.v1"},
      {"config", {{"digest", sha256_digest("{}")}, {"mediaType", "application/vnd.oci.empty.v1+json"}, {"size", 2}}},
      {"layers", nlohmann::json::array({{{"digest", sha256_digest(layer)},
                                         {"mediaType", "application/vnd.oci.image.layer.v1.tar+zstd"},
                                         {"size", layer.size()}}})},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"schemaVersion", 2}};
  std::string bytes = manifest.dump();
  std::string digest = sha256_digest(bytes);
  // The manifest is stored under the tag and under its own digest. The digest is returned for
  // references of the form "@sha256:…".
  for (const std::string& ref : {tag, digest}) {
    if (request("PUT", "/v2/" + repo + "/manifests/" + ref, bytes, "application/vnd.oci.image.manifest.v1+json")
            .status != 201)
      return "";
  }
  return digest;
}

std::string tar_bytes(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // Each entry starts with a 512-byte ustar header zeroed in advance, so every unset field is
    // NUL. Names longer than 99 characters are truncated.
    char h[512] = {};
    std::snprintf(h, 100, "%s", e.name.c_str());
    octal(h + 100, 8, e.type == '3' ? 0620 : 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    // Only regular files (type '0') carry a size and content. Every other type records size 0.
    octal(h + 124, 12, e.type == '0' ? e.content.size() : 0);
    octal(h + 136, 12, 0);
    h[156] = e.type;
    std::snprintf(h + 157, 100, "%s", e.link.c_str());
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    if (e.type == '3') {
      octal(h + 329, 8, 1);  // /dev/null's numbers
      octal(h + 337, 8, 3);
    }
    // The checksum is summed with its own field set to eight spaces. It is then written as six
    // octal digits and a NUL, and the eighth byte stays a space.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    if (e.type == '0') {
      out += e.content;
      // Content is padded to a multiple of 512 bytes. For example, 700 bytes get 324 NUL bytes,
      // and 1024 bytes get none.
      out.append((512 - e.content.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks end the archive.
  out.append(1024, '\0');
  return out;
}

std::string zstd_bytes(const std::string& data) {
  // The buffer is sized to zstd's worst case, then shrunk to the compressed size. The compression
  // level is 3.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd failed");
  out.resize(n);
  return out;
}

// Sends a plain HTTP/1.1 GET over a socket, so the response is seen as sent. There is no chunk
// decoding and no secret watching, and a failed connect or send returns a default result.
HttpResult raw_get(int port, const std::string& target) {
  HttpResult out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 10 s receive timeout ends the read loop the same way end of stream does.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  // Connection: close makes the server end the stream, and the end of the stream marks the end of
  // the body.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return out;
  }
  std::string resp;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The status code is read from after the 9 characters "HTTP/1.1 ". For example, "HTTP/1.1 404
  // Not Found" gives 404.
  if (resp.size() > 12 && resp.compare(0, 5, "HTTP/") == 0) out.status = std::atoi(resp.c_str() + 9);
  auto end = resp.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  out.body = resp.substr(end + 4);
  // Header lines start after the status line and stop at the blank line. Each name is lowercased,
  // its leading spaces are skipped, and a repeated name keeps its last value.
  std::size_t line = resp.find("\r\n") + 2;
  while (line < end) {
    std::size_t next = resp.find("\r\n", line);
    std::string h = resp.substr(line, next - line);
    if (auto colon = h.find(':'); colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t v = h.find_first_not_of(' ', colon + 1);
      out.headers[name] = v == std::string::npos ? "" : h.substr(v);
    }
    line = next + 2;
  }
  return out;
}

bool phase_is(const nlohmann::json& doc, const char* phase) {
  // A document without /status/phase reads as the empty string, so it never matches a named phase.
  return doc.is_object() && doc.value("/status/phase"_json_pointer, std::string()) == phase;
}

bool settled(const nlohmann::json& doc) { return phase_is(doc, "Running") || phase_is(doc, "Failed"); }

nlohmann::json web_spec(const std::string& name, const std::string& image, int replicas) {
  return {{"spec", {{"name", name}, {"kind", "web"}, {"image", image}, {"replicas", replicas}}}};
}

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

std::string deploy_site(const Devplane& d, const std::string& app, const std::vector<TarEntry>& files,
                        const nlohmann::json& static_config, int expect_status) {
  const std::string repo = "demo/" + app;
  // If no token is obtained, it is "", and the push is then expected to fail and trip the check
  // below.
  auto token = registry_token(d, "repository:" + repo + ":push,pull", "_token", d.key).json().value("token", "");
  // The files annotation counts every entry, directories and links included.
  std::string digest = RegistryClient(d, token).push_site(repo, zstd_bytes(tar_bytes(files)), files.size());
  EXPECT_FALSE(digest.empty()) << "push failed";
  nlohmann::json spec = {{"spec",
                          {{"name", app},
                           {"kind", "static"},
                           {"image", d.registry + "/" + repo + "@" + digest},
                           {"replicas", 1},
                           {"staticConfig", static_config}}}};
  auto created = d.post("/v1/projects/demo/apps", spec);
  EXPECT_EQ(created.status, expect_status) << created.body;
  // If the answer has no /metadata/id, for example when a rejection was expected, the function
  // returns "".
  return created.json().value("/metadata/id"_json_pointer, std::string());
}

std::string app_path(const std::string& id) { return "/v1/projects/demo/apps/" + id; }

std::string deploy_web(const Devplane& d, const std::string& name, const std::string& image, int replicas) {
  auto created = d.post("/v1/projects/demo/apps", web_spec(name, image, replicas));
  // Accepts 200 or 201, then waits until the app is Running or Failed and expects that state to be
  // reached.
  EXPECT_TRUE(created.status == 200 || created.status == 201) << created.body;
  const std::string id = created.json().value("/metadata/id"_json_pointer, std::string());
  EXPECT_TRUE(settled(d.wait_for_app(id, settled)));
  return id;
}

nlohmann::json last_envelope(const std::string& out) {
  // Parses only the last non-empty line, so "a\n{…}\n\n" yields the {…} document. A missing or
  // unparsable line gives null.
  auto end = out.find_last_not_of('\n');
  if (end == std::string::npos) return nlohmann::json();
  auto start = out.rfind('\n', end);
  auto j = nlohmann::json::parse(out.substr(start == std::string::npos ? 0 : start + 1, end + 1), nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

RunResult quelt_at(const Devplane& d, const std::string& cwd, std::vector<std::string> args, RunOptions options) {
  options.args = std::move(args);
  options.cwd = cwd;
  // The devplane's variables overwrite same-named entries in options.env, while other entries are
  // kept.
  for (const auto& [name, value] : d.env()) options.env[name] = value;
  return run(options);
}

}  // namespace quelt::test

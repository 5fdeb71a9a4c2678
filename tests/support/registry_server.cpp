/*
 * Runs a docker-registry child process next to an in-process httplib token endpoint. start makes a
 * temporary directory and registers kToken with the secret scanner. It serves a token endpoint
 * that records each request under mutex_, writes a config whose auth realm is that endpoint, forks
 * the registry with its output going to registry.log, and polls both ports. Any early return
 * destroys the half-built object, and its destructor stops whatever was started and removes the
 * directory. The destructor stops the child first, with SIGTERM and then SIGKILL, and then stops
 * the token listener.
 */
#include "registry_server.h"

#include "loopback_port.h"
#include "secret_scan.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

namespace quelt::test {
namespace {

// Readiness probe: true only when a blocking connect to this loopback port succeeds right now.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Returns "" when the file cannot be opened, so an error message still forms before the log
// exists.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::unique_ptr<RegistryServer> RegistryServer::start(const std::string& cert_file, const std::string& key_file,
                                                      std::string* error) {
  std::unique_ptr<RegistryServer> s(new RegistryServer());
  watch_secret(kToken);  // what its token endpoint hands out
  char tmpl[] = "/tmp/quelt-registry-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *error = "mkdtemp failed";
    return nullptr;
  }
  s->dir_ = tmpl;

  s->token_server_ = std::make_unique<httplib::Server>();
  RegistryServer* self = s.get();
  // A single handler for every path. self stays valid because the server and its listener belong
  // to the same object, and the destructor stops the listener.
  s->token_server_->Get(".*", [self](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // target keeps the query string, which TokenRequest::path promises. path is used only when
      // target is empty.
      std::string target = req.target.empty() ? req.path : req.target;
      self->token_requests_.push_back({target, req.get_header_value("Authorization")});
    }
    res.set_content(std::string("{\"token\":\"") + kToken + "\",\"expires_in\":300}", "application/json");
  });
  // A result of zero or less means no port could be bound.
  s->token_port_ = s->token_server_->bind_to_any_port("127.0.0.1");
  if (s->token_port_ <= 0) {
    *error = "the token endpoint could not bind";
    return nullptr;
  }
  s->token_listener_ = std::make_unique<quelt::ListenThread<httplib::Server>>(*s->token_server_);

  // The registry binds this port itself, as told by the http addr line of the config.
  s->port_ = quelt::unused_loopback_port();
  std::string config = s->dir_ + "/config.yml";
  // The realm is token_base() + "/token" and the service is host(), so the Bearer challenge sends
  // clients to the endpoint above.
  std::ofstream(config) << "version: 0.1\n"
                           "log:\n  level: info\n  accesslog:\n    disabled: true\n"
                           "storage:\n  filesystem:\n    rootdirectory: "
                        << s->dir_ << "/storage\n  delete:\n    enabled: true\n"
                        << "http:\n  addr: 127.0.0.1:" << s->port_ << "\n  secret: quelt-test-secret\n"
                        << "  tls:\n    certificate: " << cert_file << "\n    key: " << key_file << "\n"
                        << "auth:\n  silly:\n    realm: " << s->token_base() << "/token\n    service: " << s->host()
                        << "\n";

  std::string log = s->dir_ + "/registry.log";
  pid_t pid = fork();
  if (pid < 0) {
    *error = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    // The registry must not outlive a test that crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // stdout and stderr both go to registry.log, which log() and the error messages from start
    // quote. stdin comes from /dev/null.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // execlp searches PATH. If it fails, the child exits with 127, which the wait loop reports as
    // "exited at start" together with the log.
    execlp("docker-registry", "docker-registry", "serve", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  s->pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts(s->port_) || !accepts(s->token_port_)) {
    int status = 0;
    // The child has already been reaped here, so pid_ is cleared so that the destructor does not
    // signal or wait on it again.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      s->pid_ = -1;
      *error = "the registry exited at start: " + slurp(log);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      *error = "the registry did not come up in 20 seconds: " + slurp(log);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return s;
}

RegistryServer::~RegistryServer() {
  if (pid_ > 0) {
    // Asks the child to stop, polls every 20 ms for up to 5 seconds, then kills it and waits for
    // it without WNOHANG.
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (token_listener_) token_listener_->stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string RegistryServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string RegistryServer::token_base() const { return "http://127.0.0.1:" + std::to_string(token_port_); }

// Returns a copy taken under the lock, because the handler appends from the listener's thread.
std::vector<TokenRequest> RegistryServer::token_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_requests_;
}

// Reads the file again on each call, so it shows the log as it stands now.
std::string RegistryServer::log() const { return slurp(dir_ + "/registry.log"); }

}  // namespace quelt::test

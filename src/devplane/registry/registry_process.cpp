#include "registry/registry_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "identity/crypto.h"
#include "db/state_files.h"

namespace devplane {
namespace {

// A YAML double-quoted scalar.
std::string yq(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string tail(const std::string& path) {
  auto text = read_text(path);
  if (!text) return {};
  std::string t = *text;
  if (t.size() > 600) t = t.substr(t.size() - 600);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

}  // namespace

quelt::Expected<bool, std::string> RegistryProcess::start(const RegistryConfig& config, const Pki& pki) {
  const std::string dir = config.state_dir + "/registry";
  auto made = make_private_dir(dir + "/data");
  if (!made) return made;
  made = make_private_dir(dir);
  if (!made) return made;
  std::string secret = random_hex(16);
  if (secret.empty()) return quelt::fail(std::string("the random generator failed"));
  std::string yaml;
  yaml += "version: 0.1\n";
  yaml += "log:\n  level: warn\n  accesslog:\n    disabled: false\n";
  yaml += "storage:\n  filesystem:\n    rootdirectory: " + yq(dir + "/data") + "\n  delete:\n    enabled: true\n";
  yaml += "http:\n  addr: " + yq("127.0.0.1:" + std::to_string(config.port)) + "\n";
  yaml += "  secret: " + yq(secret) + "\n";
  yaml += "  tls:\n    certificate: " + yq(pki.server_cert_path) + "\n    key: " + yq(pki.server_key_path) + "\n";
  yaml += "auth:\n  token:\n";
  yaml += "    realm: " + yq(config.token_realm) + "\n";
  yaml += "    service: " + yq("quelt-registry") + "\n";
  yaml += "    issuer: " + yq("quelt-devplane") + "\n";
  yaml += "    rootcertbundle: " + yq(pki.token_cert_path) + "\n";
  const std::string config_path = dir + "/config.yml";
  auto written = write_file_atomic(config_path, yaml, 0600);
  if (!written) return written;

  log_path_ = dir + "/registry.log";
  int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return quelt::fail("cannot open " + log_path_ + ": " + std::strerror(errno));
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return quelt::fail(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::close_range(3, ~0U, 0);  // the API's listening socket and the database stay ours
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const char* argv[] = {config.binary.c_str(), "serve", config_path.c_str(), nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::dprintf(2, "cannot start %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(log_fd);
  if (null_fd >= 0) ::close(null_fd);
  pid_ = pid;
  port_ = config.port;

  // Ready when a TLS request to /v2/ is answered (401: it wants a token).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!alive()) return quelt::fail("the registry exited at start: " + tail(log_path_));
    httplib::SSLClient probe("127.0.0.1", port_);
    probe.set_ca_cert_path(pki.ca_cert_path.c_str());
    probe.enable_server_certificate_verification(true);
    probe.set_connection_timeout(1);
    probe.set_read_timeout(2);
    if (auto res = probe.Get("/v2/"); res && (res->status == 401 || res->status == 200)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop();
  return quelt::fail("the registry did not answer on 127.0.0.1:" + std::to_string(port_) + " within 20 s: " +
                     tail(log_path_));
}

bool RegistryProcess::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;
  return false;
}

void RegistryProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace devplane

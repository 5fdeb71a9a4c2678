/*
 * Runs the registry as a supervised child. start() writes a config.yml with TLS, token auth and a
 * random HTTP secret, then spawns the binary through Supervisor. It polls /v2/ over TLS until the
 * registry answers or 20 s pass, and stops the child on a timeout. The other methods forward to
 * the supervisor.
 */
#include "registry/registry_process.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <httplib.h>

#include "identity/crypto.h"
#include "db/state_files.h"

namespace devplane {
namespace {

// A YAML double-quoted scalar.
std::string yq(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Escapes quotes and backslashes, so a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

quelt::Expected<bool, std::string> RegistryProcess::start(const RegistryConfig& config, const Pki& pki) {
  const std::string dir = config.state_dir + "/registry";
  auto made = make_private_dir(dir + "/data");
  if (!made) return made;
  made = make_private_dir(dir);
  if (!made) return made;
  // An empty string is how a failure of random_hex shows up.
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
  // Mode 0600, because the file holds the HTTP secret.
  auto written = write_file_atomic(config_path, yaml, 0600);
  if (!written) return written;

  log_path_ = dir + "/registry.log";
  SpawnOptions o;
  o.argv = {config.binary, "serve", config_path};
  o.base = BaseEnvironment::Inherited;
  o.log_path = log_path_;
  auto started = server_.start(o);
  if (!started) return started;
  // The port is recorded only once the child has been spawned.
  port_ = config.port;

  // Ready when a TLS request to /v2/ is answered (401: it wants a token).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // An exit during startup is reported at once, with the end of the log, rather than after the
    // deadline.
    if (!alive()) return quelt::fail("the registry exited at start: " + log_tail(log_path_, 600));
    httplib::SSLClient probe("127.0.0.1", port_);
    probe.set_ca_cert_path(pki.ca_cert_path.c_str());
    probe.enable_server_certificate_verification(true);
    probe.set_connection_timeout(1);
    probe.set_read_timeout(2);
    // 401 counts as ready: the registry is up and wants a token.
    if (auto res = probe.Get("/v2/"); res && (res->status == 401 || res->status == 200)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Stopping the child keeps it from running on after a failed start.
  stop();
  return quelt::fail("the registry did not answer on 127.0.0.1:" + std::to_string(port_) + " within 20 s: " +
                     log_tail(log_path_, 600));
}

// SIGTERM first, then the whole process tree is killed if it has not exited within 5 s.
void RegistryProcess::stop() { server_.stop(SIGTERM, std::chrono::seconds(5)); }

}  // namespace devplane

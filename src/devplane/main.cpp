// quelt-devplane: the platform's control plane and OCI registry on one machine,
// for trying quelt without an account and for end-to-end tests.
//
//   quelt-devplane serve [--port N] [--registry-port N] [--state DIR]
//   quelt-devplane env [--state DIR]
//
// serve, step by step: make the state directory and its secrets, the certificates
// and the database; bind the API port (the registry needs it for its token realm);
// start the registry child; restore the apps that were running; then serve until
// SIGINT or SIGTERM, restarting the registry after a back-off should it die (and
// stopping when it keeps dying soon after every start).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <malloc.h>
#include <sqlite3.h>

#include "api/surfaces.h"
#include "duration.h"
#include "identity/identity.h"
#include "identity/login_flows.h"
#include "listen_thread.h"
#include "loopback_port.h"
#include "logs/log_store.h"
#include "logs/log_writers.h"
#include "identity/pki.h"
#include "runtime/reconciler.h"
#include "registry/registry_api.h"
#include "registry/registry_process.h"
#include "resources/app_env.h"
#include "resources/resource_api.h"
#include "runtime/container_apps.h"
#include "runtime/sandbox.h"
#include "sites/site_server.h"
#include "db/state_files.h"
#include "db/store.h"

namespace devplane {
namespace {

constexpr int kDefaultPort = 8470;

struct StateSecrets {
  std::string key;
  std::string session_secret;
};

quelt::Expected<StateSecrets, std::string> prepare_state(const std::string& dir) {
  auto made = make_private_dir(dir);
  if (!made) return quelt::fail(made.error());
  auto key = load_or_create_secret(dir + "/service-account.key", "qdp_", 32);
  if (!key) return quelt::fail(key.error());
  auto secret = load_or_create_secret(dir + "/session.secret", "", 32);
  if (!secret) return quelt::fail(secret.error());
  return StateSecrets{*key, *secret};
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// "7d", "12h", "30m", "90s": a positive duration in seconds, unsigned and short.
std::optional<std::int64_t> retention_secs(const std::string& text) {
  auto d = quelt::parse_duration(text);
  if (!d || d->signed_text || d->count <= 0 || text.size() > 9) return std::nullopt;
  return d->seconds();
}

int die(const std::string& message) {
  std::cerr << "quelt-devplane: " << message << "\n";
  return 1;
}

// Why 127.0.0.1:port cannot be listened on; nothing when it can, right now.
// Binding is exclusive, so a port another server listens on is refused here, by
// the same rule as every server of devplane.
std::optional<std::string> port_problem(int port) {
  const int fd = quelt::bind_loopback(port);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (errno != EADDRINUSE)
    return "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
  return "port " + std::to_string(port) + " is in use (is another quelt-devplane running?)";
}

struct ServeOptions {
  std::string bwrap = "bwrap";
  int restart_backoff_ms = 1000;
  int stop_grace_ms = 10000;
  int pg_failover_grace_s = 20;
  std::string postgres_base = kPostgresBase;
};

int serve(const std::string& state_dir, int port, int registry_port, const std::string& registry_bin,
          const ServeOptions& options, const LogStoreConfig& log_config) {
  // Signals are taken by the main thread alone (sigtimedwait); every thread started
  // below inherits this mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto secrets = prepare_state(state_dir);
  if (!secrets) return die(secrets.error());
  // One devplane per state directory: two would share the database, the registry's
  // storage and the sites. The lock goes with the process, however it ends.
  int lock_fd = ::open((state_dir + "/serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0)
    return die("another quelt-devplane is serving " + state_dir);
  auto pki = ensure_pki(state_dir + "/pki");
  if (!pki) return die("certificates: " + pki.error());
  Store store;
  if (auto opened = store.open(state_dir + "/devplane.db"); !opened) return die(opened.error());
  Identity identity(secrets->key, secrets->session_secret, store, *pki);
  LogStore logs;
  if (auto opened = logs.open(state_dir + "/logs.db", log_config); !opened) return die(opened.error());
  logs.prune(now_ns());

  httplib::Server api;
  api.new_task_queue = [] { return new httplib::ThreadPool(4); };
  api.set_payload_max_length(16u << 20);
  api.set_socket_options(quelt::exclusive_socket_options);
  int api_port = port == 0 ? api.bind_to_any_port("127.0.0.1") : (api.bind_to_port("127.0.0.1", port) ? port : -1);
  if (api_port <= 0)
    return die(port_problem(port).value_or("cannot listen on 127.0.0.1:" + std::to_string(port)));

  if (registry_port < 0) registry_port = api_port + 1;
  if (registry_port == 0) registry_port = quelt::unused_loopback_port();
  // The registry binds its port itself, later: a busy one ends the start here,
  // before anything else is started.
  if (auto problem = port_problem(registry_port)) return die(*problem);
  RegistryConfig registry_config{state_dir, registry_port,
                                 "http://127.0.0.1:" + std::to_string(api_port) + "/v1/registry/token", registry_bin};

  // The registry names the API's token endpoint as its auth realm, so the API's
  // port is bound first; requests wait in its backlog until it listens below.
  SiteServers sites;
  ReconcilerConfig rc{state_dir + "/sites", "127.0.0.1:" + std::to_string(registry_port), pki->ca_cert_path, {}, {}};
  if (auto made = make_private_dir(rc.sites_dir); !made) return die(made.error());
  auto resources = open_resources(state_dir, options.pg_failover_grace_s, options.postgres_base);
  if (!resources) return die(resources.error());
  // Said once, with its remedy; databases ordered meanwhile fail with the same reason.
  if (const auto problem = (*resources)->services->postgres_problem())
    std::cerr << "quelt-devplane: managed PostgreSQL cannot work here: " << *problem << std::endl;
  // Every process of a deployment (replica or one-off run) gets that deployment's
  // environment, its secrets as they stood when it was made.
  auto environment = [&store, &res = **resources](const AppRow& app) {
    return deployment_environment(store, res.store, app);
  };
  rc.env_check = [environment](const AppRow& app) -> std::optional<std::string> {
    auto env = environment(app);
    if (!env) return env.error();
    return std::nullopt;
  };
  rc.on_removed = [&res = **resources](const AppRow& app) { res.store.remove_domains_of(app.id); };
  for (const auto& app_id : (*resources)->store.domain_app_ids())  // apps removed by an older devplane
    if (!store.app_by_id(app_id)) (*resources)->store.remove_domains_of(app_id);

  // Container images run in bubblewrap sandboxes; when that cannot work here, say so
  // once, and container apps fail with the reason instead of pretending to run.
  const std::string bwrap = find_executable(options.bwrap);
  const std::string unavailable = runtime::probe_bubblewrap(options.bwrap);
  if (!unavailable.empty()) std::cerr << "quelt-devplane: container images cannot run: " << unavailable << std::endl;
  runtime::ImageStore images(state_dir + "/images");
  runtime::RuntimeSettings settings;
  settings.bwrap = bwrap;
  settings.work_dir = state_dir + "/runtime";
  settings.restarts.first = std::chrono::milliseconds(options.restart_backoff_ms);
  settings.stop_grace_ms = options.stop_grace_ms;
  if (auto made = make_private_dir(settings.work_dir); !made) return die(made.error());
  runtime::ContainerRuntime containers_runtime(
      settings,
      [&logs, &store](std::vector<runtime::OutputLine>&& lines) { append_container_output(logs, store, lines); },
      [&images](const std::string& digest) { images.release(digest); });
  runtime::ContainerApps containers({rc.registry_host, pki->ca_cert_path, settings.work_dir, unavailable}, store,
                                    identity, images, containers_runtime, environment);
  Reconciler reconciler(rc, store, identity, sites, containers);
  // What the runtime sees change (a replica ready, exited, a run ended) is acted on at once.
  containers_runtime.on_change([&reconciler] { reconciler.poke(); });
  containers_runtime.start();  // its thread forks every sandbox and lives as long as devplane
  connect_log_writers(logs, store, sites);
  RegistryStatus registry_status{rc.registry_host, false};
  PairingBook pairings;
  install_api(api, {store, identity, pairings, reconciler, registry_status, logs, **resources});
  (*resources)->services->start();

  RegistryProcess registry;
  if (auto started = registry.start(registry_config, *pki); !started) return die(started.error());
  registry_status.ready = true;

  quelt::ListenThread api_listener(api);
  reconciler.start();

  const std::string api_url = "http://127.0.0.1:" + std::to_string(api_port);
  quelt::json info = {{"api", api_url}, {"registry", rc.registry_host}, {"pid", ::getpid()}};
  if (auto w = write_file_atomic(state_dir + "/serve.json", quelt::dump_pretty(info) + "\n", 0600); !w)
    std::cerr << "quelt-devplane: " << w.error() << "\n";
  std::cout << "quelt-devplane: API " << api_url << ", registry " << rc.registry_host << ", state " << state_dir
            << std::endl;
  std::cout << "quelt-devplane: run `eval \"$(quelt-devplane env"
            << (state_dir == default_state_dir() ? "" : " --state " + shell_quote(state_dir))
            << ")\"` to point quelt here" << std::endl;

  int status = 0;
  for (;;) {
    timespec tick{1, 0};
    int sig = sigtimedwait(&stop_signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (registry.alive()) continue;
    registry_status.ready = false;
    if (registry.crash_loop()) {
      std::cerr << "quelt-devplane: the registry keeps exiting soon after it starts (last: " << registry.last_exit()
                << "; log: " << registry.log_path() << ")" << std::endl;
      status = 1;
      break;
    }
    if (registry.backing_off()) continue;
    std::cerr << "quelt-devplane: the registry exited (" << registry.last_exit() << "); starting it again (log: "
              << registry.log_path() << ")" << std::endl;
    if (auto again = registry.start(registry_config, *pki); !again) {
      std::cerr << "quelt-devplane: " << again.error() << std::endl;
      status = 1;
      break;
    }
    registry_status.ready = true;
  }

  std::cout << "quelt-devplane: stopping" << std::endl;
  api_listener.stop();
  reconciler.stop();
  containers_runtime.shutdown();
  (*resources)->services->stop();
  sites.stop_all();
  registry.stop();
  ::unlink((state_dir + "/serve.json").c_str());
  return status;
}

int env(const std::string& state_dir) {
  // A directory no devplane has served from has no key yet: making one here would
  // print a key and a port that nothing answers to.
  if (!file_exists(state_dir + "/service-account.key"))
    return die("no devplane state in " + state_dir + " (start `quelt-devplane serve` first, or pass --state)");
  auto secrets = prepare_state(state_dir);
  if (!secrets) return die(secrets.error());
  auto pki = ensure_pki(state_dir + "/pki");
  if (!pki) return die("certificates: " + pki.error());
  std::string api = "http://127.0.0.1:" + std::to_string(kDefaultPort);
  if (auto text = read_text(state_dir + "/serve.json")) {
    quelt::json info;
    std::string error;
    if (quelt::parse_strict(*text, info, error) && quelt::has_string(info, "/api")) api = quelt::read_string(info, "/api");
  }
  std::cout << "export QUELT_API=" << shell_quote(api) << "\n"
            << "export QUELT_API_TOKEN=" << shell_quote(secrets->key) << "\n"
            << "export QUELT_EXTRA_CA_CERTS=" << shell_quote(pki->ca_cert_path) << "\n";
  std::cout.flush();
  return std::cout ? 0 : 74;
}

}  // namespace
}  // namespace devplane

int main(int argc, char** argv) {
  using namespace devplane;
  // No memory statistics: they would put a global lock around every SQLite allocation.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // A log statement's private copy and its sorts take megabytes for a moment.
  // Freed memory is kept for the next one rather than handed back to the kernel,
  // which would map and zero it again (about 4 ms of system time a statement).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  CLI::App app{"quelt-devplane: the quelt platform's control plane and registry on 127.0.0.1, for development"};
  app.set_version_flag("-V,--version", QUELT_VERSION);
  app.require_subcommand(1);
  std::string state_dir = default_state_dir();

  auto* serve_cmd = app.add_subcommand("serve", "Run the control plane, the registry and the apps' sites");
  int port = kDefaultPort;
  int registry_port = -1;
  std::string registry_bin = "docker-registry";
  serve_cmd->add_option("--port", port, "API port on 127.0.0.1 (0: any free port)")->check(CLI::Range(0, 65535));
  serve_cmd->add_option("--registry-port", registry_port, "registry port (default: API port + 1; 0: any free port)")
      ->check(CLI::Range(0, 65535));
  serve_cmd->add_option("--state", state_dir, "state directory");
  serve_cmd->add_option("--registry-bin", registry_bin, "the registry executable")->group("");
  ServeOptions options;
  serve_cmd->add_option("--bwrap-bin", options.bwrap, "the bubblewrap executable")->group("");
  serve_cmd->add_option("--postgres-base", options.postgres_base,
                        "where PostgreSQL gets a directory of its own when devplane runs as root")
      ->group("");
  serve_cmd->add_option("--restart-backoff-ms", options.restart_backoff_ms, "first delay before a replica restarts")
      ->check(CLI::Range(10, 60000))
      ->group("");
  serve_cmd->add_option("--stop-grace-ms", options.stop_grace_ms, "time between SIGTERM and SIGKILL")
      ->check(CLI::Range(0, 600000))
      ->group("");
  serve_cmd
      ->add_option("--pg-failover-grace", options.pg_failover_grace_s,
                   "seconds a replicated database's primary may be down before its standby is promoted, when the "
                   "database sets no grace period of its own")
      ->check(CLI::Range(0, 3600))
      ->capture_default_str();

  LogStoreConfig log_config;
  std::string retention = "7d";
  serve_cmd->add_option("--log-retention", retention, "how long log rows are kept: N followed by s, m, h or d")
      ->check([](const std::string& t) { return retention_secs(t) ? std::string() : "expected N followed by s, m, h or d"; })
      ->capture_default_str();
  serve_cmd->add_option("--log-query-rows", log_config.sql_row_budget, "rows of a window one SQL query reads at most")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{100'000'000}))
      ->capture_default_str();
  serve_cmd->add_option("--log-query-ms", log_config.sql_time_budget_ms, "time one SQL query may run, in milliseconds")
      ->check(CLI::Range(std::int64_t{10}, std::int64_t{600'000}))
      ->capture_default_str();

  auto* env_cmd = app.add_subcommand("env", "Print the export lines that point quelt at this devplane");
  env_cmd->add_option("--state", state_dir, "state directory");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (state_dir.empty()) return die("no state directory: set HOME or XDG_STATE_HOME, or pass --state");
  log_config.retention_secs = retention_secs(retention).value_or(log_config.retention_secs);
  if (serve_cmd->parsed()) return serve(state_dir, port, registry_port, registry_bin, options, log_config);
  return env(state_dir);
}

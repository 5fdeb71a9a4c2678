// Runs container apps for real: every replica of an app version is one sandbox
// (sandbox.h) on a root copied from the cached image, listening on a loopback port
// devplane assigned ($PORT); the app's front port (front_proxy.h) takes turns among
// the ready replicas. One-off runs are sandboxes too, without a port.
//
// Lifecycle of a version ("generation"):
//   deploy    its replicas start beside the version that is serving now; a replica
//             is ready when its port accepts a connection (or its health path answers
//             2xx). When all are ready the front switches to them and the old
//             replicas stop: there is no gap in serving.
//   failure   a replica that exits, or is not ready in time, before the switch fails
//             the new version (exit status and last stderr line in the message); the
//             old version goes on serving.
//   restarts  a serving replica that exits is started again on a fresh root after a
//             back-off that doubles with every quick failure (an exit soon after its
//             start; Backoff, process/supervisor.h); after five quick failures in a
//             row the app is failed as a crash loop and its replicas stop.
//   stop      SIGTERM to every process of the sandbox, SIGKILL after the grace time.
//
// One thread owns every process: the public calls queue commands for it and read
// the snapshot it publishes. Every sandbox is forked by that thread, which lives as
// long as devplane, so the kernel's parent-death signal ties each one to devplane.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/supervisor.h"
#include "runtime/image_store.h"
#include "runtime/sandbox.h"

namespace devplane::runtime {

class FrontProxy;

struct RuntimeSettings {
  std::string bwrap;             // absolute path of bwrap
  std::string work_dir;          // replica roots: work_dir/<app id>/<replica>
  int stop_grace_ms = 10000;     // SIGTERM, then SIGKILL after this
  // A serving replica's restarts: the first delay doubles per quick failure (an exit
  // soon after its start); so many quick failures in a row fail the app.
  BackoffSettings restarts;
  int start_timeout_ms = 120000; // a replica not ready by then has failed to start
  int probe_interval_ms = 100;
  int drain_ms = 5000;           // longest wait for a replica's connections before it stops
};

// Everything every replica of one app version runs.
struct AppVersion {
  std::string app_id;
  std::string app_name;
  std::int64_t version = 0;
  CachedImage image;              // held; the runtime releases it when done
  std::vector<std::string> env;   // "NAME=value", over the image's Env
  std::string health_path;        // empty: ready when the port accepts a connection
  int replicas = 1;
};

struct AppObservation {
  std::int64_t version = 0;  // the newest version given to deploy()
  std::string phase;         // "Starting", "Running" or "Failed"
  std::string message;       // why it failed, or what a running app is going through
  int desired = 0;
  int ready = 0;
  int port = 0;              // the front port
  std::string image_digest;  // of the version serving now
  std::int64_t serving_version = 0;
  std::uint64_t restarts = 0;
  bool operator==(const AppObservation&) const = default;
};

struct RunSpec {
  std::string name;   // also the instance name of its output
  std::string app_id;
  CachedImage image;  // held; released when the run ends
  std::vector<std::string> env;
  std::vector<std::string> command;  // replaces the image's Entrypoint and Cmd when not empty
};

struct RunObservation {
  std::string status;  // "Running", "Succeeded" or "Failed"
  int exit_code = -1;
  std::int64_t started_ms = 0;
  std::int64_t finished_ms = 0;
  std::string message;
  bool operator==(const RunObservation&) const = default;
};

struct OutputLine {
  std::string app_id;
  std::string instance;  // replica or run name
  Stream stream = Stream::Stdout;
  std::string text;
  std::int64_t at_ns = 0;  // Unix time
};

class ContainerRuntime {
 public:
  // Receives the output of one turn of the loop, in order.
  using Sink = std::function<void(std::vector<OutputLine>&&)>;
  using Release = std::function<void(const std::string& digest)>;

  ContainerRuntime(RuntimeSettings settings, Sink sink, Release release);
  ~ContainerRuntime();
  ContainerRuntime(const ContainerRuntime&) = delete;
  ContainerRuntime& operator=(const ContainerRuntime&) = delete;

  // Called on the runtime's thread after a turn that changed what observe() or
  // observe_run() answer. Set before start().
  void on_change(std::function<void()> changed) { changed_ = std::move(changed); }
  // Starts the thread that owns the processes; call from a thread that lives as long
  // as devplane (the main thread).
  void start();
  // Stops every process (SIGTERM, SIGKILL after the grace time) and the thread.
  void shutdown();

  // Starts `version` of its app (replacing a version still starting); the front
  // keeps its port, or binds `port_hint` (else any free port) for a new app.
  void deploy(AppVersion version, int port_hint);
  void scale(const std::string& app_id, int replicas);
  // Stops every process of the app (its runs included) and closes its front port.
  void remove(const std::string& app_id);
  void start_run(RunSpec run);

  std::optional<AppObservation> observe(const std::string& app_id) const;
  std::optional<RunObservation> observe_run(const std::string& name) const;

  // Waits until every queued command has been handled (for tests and shutdown).
  void sync();

 private:
  struct Replica;
  struct Generation;
  struct App;
  struct Run;
  using Clock = std::chrono::steady_clock;

  void loop();
  void post(std::function<void()> command);
  void handle_deploy(AppVersion version, int port_hint);
  void handle_scale(const std::string& app_id, int replicas);
  void handle_remove(const std::string& app_id);
  void handle_run(RunSpec run);

  bool start_replica(App& app, Generation& gen, Replica& r);
  void add_replicas(App& app, Generation& gen, int count);
  // Stops a replica; with `drain`, once the front has no connection to it left.
  void retire(std::unique_ptr<Replica> r, const std::shared_ptr<FrontProxy>& drain = nullptr);
  void stop_run(Run& run);
  void retire_generation(std::unique_ptr<Generation> gen, const std::shared_ptr<FrontProxy>& drain = nullptr);
  void fail_generation(App& app, std::unique_ptr<Generation>& gen, const std::string& message);
  void tick(App& app);
  void on_exit(App& app, Generation& gen, Replica& r, bool serving);
  void update_backends(App& app);
  void pump_all();
  // Publishes the observations; true when they changed.
  bool publish();
  // How long the loop may sleep before a probe, restart or stop falls due.
  int sleep_ms() const;
  std::string replica_dir(const std::string& app_id, const std::string& name) const;

  RuntimeSettings settings_;
  Sink sink_;
  Release release_;
  std::function<void()> changed_;

  std::thread thread_;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;  // commands_, apps_seen_, runs_seen_, stopping_flag_
  std::condition_variable synced_;
  std::deque<std::function<void()>> commands_;
  std::uint64_t posted_ = 0;
  std::uint64_t handled_ = 0;
  bool quit_ = false;
  std::map<std::string, AppObservation> apps_seen_;
  std::map<std::string, RunObservation> runs_seen_;
  std::map<std::string, RunObservation> runs_published_;  // runs_seen_ as of the last publish()

  // Owned by the runtime thread alone.
  std::map<std::string, std::unique_ptr<App>> apps_;
  std::vector<std::unique_ptr<Replica>> retiring_;
  std::map<std::string, std::unique_ptr<Run>> runs_;
  std::vector<OutputLine> output_;  // collected during one turn
  bool stopping_all_ = false;
};

}  // namespace devplane::runtime

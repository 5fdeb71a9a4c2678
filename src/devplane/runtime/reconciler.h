// Moves each app's newest deployment to Running as fast as the work allows, and
// records every observed change (status, deployment outcome, timeline event). The
// loop sleeps until something happens: a deploy, rollback, scale or teardown pokes
// it, and so does the container runtime whenever what it observes changes. Each
// phase message names the step under way, written as it begins:
//
//   Pending                       recorded by the deploy; taken up at once
//   Starting — pulling …          a static site's artifact, or an image's
//                                 manifest and layers (when not cached)
//   Starting — unpacking …        the site's files, or an image's layers
//   Starting — starting N …       the replicas handed to the runtime
//   Starting — waiting for …      replicas started, not all ready yet
//   Running                       replicasReady = replicas, url = the app's port
//   Failed                        with the reason in the message
//
// A static site (kind "static") is served from its unpacked layer in one pass:
// fetched, unpacked, served. A container image runs for real
// (runtime/container_apps.h): pulled from devplane's registry, unpacked, and
// started in bubblewrap sandboxes behind the app's port.
//
// An app asked to go away (phase "Deleting") is torn down on the next pass: its
// site stops being served, its port closes, its files go, and then its record.
// Asking twice changes nothing. One-off runs move on through a RunExecutor.
//
// The state lives in the store, so a restarted devplane carries on where it
// stopped and serves every Running app again on its old port when that is free.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "identity/identity.h"
#include "runtime/run_executor.h"
#include "runtime/container_apps.h"
#include "sites/site_server.h"
#include "db/store.h"

namespace devplane {

struct ReconcilerConfig {
  std::string sites_dir;      // state_dir/sites; one directory per app id
  std::string registry_host;  // 127.0.0.1:PORT
  std::string ca_path;
  // Checks that the deployment's environment resolves (its secrets and keys exist);
  // the reason it does not, which fails the deployment.
  std::function<std::optional<std::string>(const AppRow&)> env_check;
  // Told when an app is gone for good, to release what other stores hold for it
  // (its domain records).
  std::function<void(const AppRow&)> on_removed;
};

class Reconciler {
 public:
  Reconciler(ReconcilerConfig config, Store& store, Identity& identity, SiteServers& sites,
             runtime::ContainerApps& containers)
      : config_(std::move(config)),
        store_(store),
        identity_(identity),
        sites_(sites),
        containers_(containers),
        runs_(std::make_unique<runtime::SandboxRuns>(containers)) {}
  ~Reconciler() { stop(); }

  void start();
  void stop();
  // Wakes the loop now (after a deploy, or a change the runtime observed).
  void poke();

 private:
  void run();
  void restore();
  void step(const AppRow& app);
  void fail(const AppRow& app, const std::string& message);
  // Fetches, unpacks and serves a static site, saying so at each step.
  void deploy_site(const AppRow& app);
  // Fetches and unpacks the site into its version directory (`root`, holding
  // `files` files). `unpacking` is told between the two and answers false when a
  // newer deployment took over.
  bool prepare_site(const AppRow& app, const std::function<bool()>& unpacking, std::string& root, std::size_t& files,
                    std::string& error);
  void prune_versions(const std::string& app_id, std::int64_t keep);
  // Stops serving the app, deletes its files, then its record.
  void tear_down(const AppRow& app);
  void advance_runs();

  ReconcilerConfig config_;
  Store& store_;
  Identity& identity_;
  SiteServers& sites_;
  runtime::ContainerApps& containers_;
  std::unique_ptr<RunExecutor> runs_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool poked_ = false;
};

}  // namespace devplane

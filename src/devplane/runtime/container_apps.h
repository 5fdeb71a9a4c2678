// What the reconciler does for an app whose image is a container image: pull it
// from devplane's registry, start its replicas in the runtime, follow them to Running
// or Failed, keep a running app's replica count and status current, start it again
// after a devplane restart, and tear it down. Every observed change is written to
// the store (status, deployment outcome, timeline event).
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "expected.h"
#include "identity/identity.h"
#include "runtime/run_executor.h"
#include "runtime/container_runtime.h"
#include "runtime/image_store.h"
#include "db/store.h"

namespace devplane::runtime {

struct ContainerAppsConfig {
  std::string registry_host;  // 127.0.0.1:PORT
  std::string ca_path;
  std::string work_dir;       // the runtime's; devplane keeps a small record per app there
  std::string unavailable;    // why sandboxes cannot run here; empty when they can
};

// The environment an app version's processes get on top of the image's Env, as
// "NAME=value"; an error fails the deployment.
using EnvResolver = std::function<quelt::Expected<std::vector<std::string>, std::string>(const AppRow&)>;

// The spec's "env" object with text values. A value of another shape (a secret
// reference) is an error until a resolver that understands it is installed.
quelt::Expected<std::vector<std::string>, std::string> plain_environment(const AppRow& app);

class ContainerApps {
 public:
  ContainerApps(ContainerAppsConfig config, Store& store, Identity& identity, ImageStore& images,
                ContainerRuntime& runtime, EnvResolver environment = plain_environment)
      : config_(std::move(config)),
        store_(store),
        identity_(identity),
        images_(images),
        runtime_(runtime),
        environment_(std::move(environment)) {}

  const std::string& unavailable() const { return config_.unavailable; }

  // A Pending deployment: pulls the image (unless cached) and unpacks it, then
  // hands the replicas to the runtime, recording phase Starting with each step's
  // message. Returns the reason the deployment failed, or "" when it goes on.
  std::string pull_and_start(const AppRow& app);
  // Phase Starting, once handed to the runtime: follows it to Running or Failed,
  // saying how many replicas are ready and what they are waited for.
  void follow_start(const AppRow& app);
  // A Running app: ready count, restarts, crash loop, and the replica count of its spec.
  void watch(const AppRow& app);
  // At devplane's start, for each container app in the store; then restored().
  void restore(const AppRow& app);
  void restored();
  // The app is gone: stop its processes and free its port.
  void forget(const std::string& app_id);
  // Moves a one-off run on: started in a sandbox of its image, then ended with its
  // exit status; nothing while it is still going.
  std::optional<RunState> advance_run(const RunRow& run, std::int64_t now_ms);

 private:
  // `digest`, when given, is pulled instead of the reference's tag.
  quelt::Expected<CachedImage, std::string> pull(const AppRow& app, const std::string& image,
                                                 const std::string& digest = "", const PullProgress& progress = {});
  std::string rollback_digest(const AppRow& app);
  void fail(const AppRow& app, const std::string& message);
  void remember(const AppRow& app, const std::string& digest);
  // The version that last reached Running and its image digest.
  std::optional<std::pair<std::int64_t, std::string>> remembered(const std::string& app_id);
  void restore_serving(const AppRow& app);

  ContainerAppsConfig config_;
  Store& store_;
  Identity& identity_;
  ImageStore& images_;
  ContainerRuntime& runtime_;
  EnvResolver environment_;
};

// One-off runs executed for real, in sandboxes.
class SandboxRuns : public RunExecutor {
 public:
  explicit SandboxRuns(ContainerApps& apps) : apps_(apps) {}
  std::optional<RunState> advance(const RunRow& run, std::int64_t now_ms) override {
    return apps_.advance_run(run, now_ms);
  }

 private:
  ContainerApps& apps_;
};

}  // namespace devplane::runtime

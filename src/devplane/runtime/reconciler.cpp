/*
 * One background loop wakes on a poke or every 200 ms, walks every app in the store and drives
 * each one a step. Deleting apps are torn down. Static sites are fetched and served here, while
 * container apps go through the container runtime. An exception fails only that app. start() runs
 * restore() before the loop so Running sites are served again. stop() sets a flag under the mutex
 * and joins the thread. Active one-off runs are advanced after each pass.
 */
#include "runtime/reconciler.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "registry/artifact.h"
#include "sites/site_unpack.h"

namespace devplane {

namespace fs = std::filesystem;

namespace {

// 4 GiB (4 × 2^30 bytes), passed to the layer fetch as its size limit.
constexpr std::uint64_t kMaxLayerBytes = 4ull << 30;  // compressed, as for an image layer

// A missing or non-integer /replicas means 1. Anything else is clamped to 0..100, so 250 becomes
// 100 and -3 becomes 0.
std::int64_t desired_replicas(const quelt::json& spec) {
  const quelt::json* r = quelt::find(spec, "/replicas");
  if (!r || !r->is_number_integer()) return 1;
  return std::clamp<std::int64_t>(r->get<std::int64_t>(), 0, 100);
}

bool is_static(const AppRow& app) { return quelt::read_string(app.spec, "/kind") == "static"; }

std::string url_for(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Accepts only "app-" followed by at least one lowercase hex digit, so the id joined into a path
// under sites_dir contains no slash or dot.
bool safe_id(const std::string& id) {
  if (id.size() < 5 || id.compare(0, 4, "app-") != 0) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void Reconciler::start() {
  restore();
  thread_ = std::thread([this] { run(); });
}

void Reconciler::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Reconciler::poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  cv_.notify_all();
}

void Reconciler::tear_down(const AppRow& app) {
  sites_.stop(app.id);
  containers_.forget(app.id);
  // An id failing the check skips the file removal, but the record is still removed and on_removed
  // still called.
  if (safe_id(app.id)) {
    std::error_code ec;
    fs::remove_all(config_.sites_dir + "/" + app.id, ec);
  }
  store_.remove(app.project, app.id);
  if (config_.on_removed) config_.on_removed(app);
}

void Reconciler::advance_runs() {
  for (const RunRow& run : store_.active_runs()) {
    // A run gets a new state only when the executor reports one; nullopt leaves it as it is.
    if (std::optional<RunState> next = runs_->advance(run, now_ms()))
      store_.set_run_state(run, next->status, next->message, next->outcome);
  }
}

void Reconciler::run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Pokes say when there is work; the timeout is a backstop for one-off runs
      // and anything else that does not announce itself.
      cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_ || poked_; });
      if (stopping_) return;
      poked_ = false;
    }
    for (const AppRow& app : store_.all_apps()) {
      // Running container apps are handed to watch on every pass even though no step is taken for
      // them.
      if (app.phase == "Running" && !is_static(app)) containers_.watch(app);
      if (app.phase == "Running" || app.phase == "Failed") continue;
      try {
        if (app.phase == "Deleting") tear_down(app);
        else step(app);
      } catch (const std::exception& e) {
        fail(app, std::string("internal error: ") + e.what());
      }
    }
    advance_runs();
  }
}

// The newest complete version directory of a site ("v3" beats "v2"), or "".
static std::string newest_site_dir(const std::string& app_dir) {
  std::int64_t best = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(app_dir, ec)) {
    const std::string name = entry.path().filename();
    // Only 'v' followed by digits counts, so "v3.partial" and "v3.layer" leftovers are ignored;
    // atoll then gives the number to compare.
    if (name.size() < 2 || name[0] != 'v' || name.find_first_not_of("0123456789", 1) != std::string::npos) continue;
    best = std::max<std::int64_t>(best, std::atoll(name.c_str() + 1));
  }
  return best > 0 ? app_dir + "/v" + std::to_string(best) : "";
}

void Reconciler::restore() {
  for (const AppRow& app : store_.all_apps()) {
    if (!safe_id(app.id)) continue;
    // Container apps are restored by the runtime whatever their phase; the rest of the loop deals
    // only with static sites.
    if (!is_static(app)) {
      containers_.restore(app);
      continue;
    }
    if (app.phase == "Failed" && is_static(app) && app.port > 0) {
      // A failed deploy left the previous version serving; it goes on serving.
      std::string root = newest_site_dir(config_.sites_dir + "/" + app.id);
      if (!root.empty()) (void)sites_.serve(app.id, app.port, static_content(root, app.spec));
      continue;
    }
    if (app.phase != "Running") continue;
    std::string root = config_.sites_dir + "/" + app.id + "/v" + std::to_string(app.version);
    if (!fs::is_directory(root)) {
      // The files are gone: fetch the artifact again.
      store_.set_status(app.id, app.version, {"Pending", "", 0, app.url, app.port, "Restoring", "site files missing; pulling again", ""});
      continue;
    }
    SiteContent content = static_content(root, app.spec);
    auto port = sites_.serve(app.id, app.port, std::move(content));
    if (!port) {
      store_.set_status(app.id, app.version, {"Failed", port.error(), 0, "", 0, "Failed", port.error(), "Failed"});
    } else if (*port != app.port) {
      store_.set_status(app.id, app.version,
                        {"Running", "", app.replicas_ready, url_for(*port), *port, "Moved",
                         "port " + std::to_string(app.port) + " was taken; now at " + url_for(*port), ""});
    }
  }
  containers_.restored();
}

void Reconciler::fail(const AppRow& app, const std::string& message) {
  store_.set_status(app.id, app.version, {"Failed", message, 0, app.url, app.port, "Failed", message, "Failed"});
}

bool Reconciler::prepare_site(const AppRow& app, const std::function<bool()>& unpacking, std::string& root,
                              std::size_t& files, std::string& error) {
  const std::string image = quelt::read_string(app.spec, "/image");
  auto ref = parse_image_ref(image);
  if (!ref) {
    error = "image " + image + " is not an artifact reference of the form host:port/project/app@sha256:…";
    return false;
  }
  // Every loopback host names this registry: its port may differ between runs.
  const bool loopback = ref->host.rfind("127.0.0.1:", 0) == 0 || ref->host.rfind("localhost:", 0) == 0;
  if (ref->host != config_.registry_host && !loopback) {
    error = "the artifact " + image + " is not in this platform's registry (" + config_.registry_host + ")";
    return false;
  }
  // The repository must begin with the project name and a slash: project "web" accepts "web/site"
  // but not "webapp/site".
  if (ref->repository.compare(0, app.project.size() + 1, app.project + "/") != 0) {
    error = "the artifact " + image + " belongs to another project";
    return false;
  }
  if (!safe_id(app.id)) {
    error = "bad app id";
    return false;
  }
  RegistryEndpoint endpoint{config_.registry_host, config_.ca_path,
                            identity_.registry_token({{"repository", ref->repository, {"pull"}}})};
  const std::string app_dir = config_.sites_dir + "/" + app.id;
  root = app_dir + "/v" + std::to_string(app.version);
  const std::string staging = root + ".partial";
  const std::string layer_path = root + ".layer";
  std::error_code ec;
  fs::create_directories(app_dir, ec);
  // Leftovers of an earlier attempt at the same version are cleared first, so unpacking starts
  // into an empty staging directory and the final rename has nothing in its way.
  fs::remove_all(staging, ec);
  fs::remove_all(root, ec);
  fs::remove(layer_path, ec);
  // The layer goes to a file and is unpacked from there: a big site never sits in memory.
  auto layer = fetch_site_layer(endpoint, *ref, kMaxLayerBytes, layer_path);
  if (!layer) {
    fs::remove(layer_path, ec);
    error = layer.error();
    return false;
  }
  // Called after the download but before unpacking. A false answer means a newer deployment owns
  // the status, so error stays empty and the caller writes nothing.
  if (!unpacking()) {
    fs::remove(layer_path, ec);
    return false;
  }
  auto unpacked = unpack_site_file(layer_path, staging);
  fs::remove(layer_path, ec);
  if (!unpacked) {
    fs::remove_all(staging, ec);
    error = "site artifact refused: " + unpacked.error();
    return false;
  }
  files = *unpacked;
  // Unpacking into .partial and then renaming means a version directory appears only once
  // complete, which newest_site_dir and restore rely on.
  fs::rename(staging, root, ec);
  if (ec) {
    error = "cannot place the site: " + ec.message();
    return false;
  }
  return true;
}

void Reconciler::prune_versions(const std::string& app_id, std::int64_t keep) {
  const std::string app_dir = config_.sites_dir + "/" + app_id;
  const std::string kept = "v" + std::to_string(keep);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(app_dir, ec)) {
    // Deletes every other entry in the app directory, including older versions and leftover
    // .partial or .layer files.
    if (entry.path().filename() != kept) fs::remove_all(entry.path(), ec);
  }
}

void Reconciler::deploy_site(const AppRow& app) {
  const std::string image = quelt::read_string(app.spec, "/image");
  // Each status write's result decides whether to go on; a false result stops the deployment
  // without failing it.
  auto at = [&](const std::string& message, const std::string& kind, const std::string& event) {
    return store_.set_status(app.id, app.version, {"Starting", message, 0, app.url, app.port, kind, event, ""});
  };
  if (!at("pulling site artifact", "Pulling", "pulling image " + image)) return;
  std::string root, error;
  std::size_t files = 0;
  bool superseded = false;
  auto unpacking = [&] {
    superseded = !at("unpacking site", "", "");
    return !superseded;
  };
  if (!prepare_site(app, unpacking, root, files, error)) {
    // A superseded deploy leaves the status to the newer one instead of marking it Failed.
    if (!superseded) fail(app, error);
    return;
  }
  if (!at("starting the site server", "Pulled", "pulled " + image + " (" + std::to_string(files) + " files)")) return;
  auto port = sites_.serve(app.id, app.port, static_content(root, app.spec));
  if (!port) return fail(app, port.error());
  const std::string url = url_for(*port);
  if (store_.set_status(app.id, app.version,
                        {"Running", "", desired_replicas(app.spec), url, *port, "Running",
                         "v" + std::to_string(app.version) + " is running at " + url, "Running"}))
    prune_versions(app.id, app.version);
}

void Reconciler::step(const AppRow& app) {
  if (app.phase != "Pending" && app.phase != "Starting") {
    // A state written by an older devplane starts over.
    store_.set_status(app.id, app.version, {"Pending", "", 0, app.url, app.port, "", "", ""});
    return;
  }
  // A container app in Starting has been handed to the runtime: follow it there.
  if (app.phase == "Starting" && !is_static(app)) return containers_.follow_start(app);
  if (config_.env_check) {
    if (auto problem = config_.env_check(app)) return fail(app, *problem);
  }
  if (is_static(app)) return deploy_site(app);
  if (std::string error = containers_.pull_and_start(app); !error.empty()) fail(app, error);
}

}  // namespace devplane

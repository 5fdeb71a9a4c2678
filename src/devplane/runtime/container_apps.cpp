/*
 * Turns app rows into work for the container runtime and turns what the runtime reports back into
 * app statuses in the store. A deployment checks the image location, pulls the image (by digest
 * when it is a rollback), records the digest and hands an AppVersion to the runtime. follow_start
 * and watch then copy observed phases, ready counts and ports into the store. After a devplane
 * restart, restore, restore_serving and restored rebuild the runtime from the rows and from a
 * serving.json per app under work_dir, which holds the version and digest that last ran.
 * advance_run drives one-off runs in the same way.
 */
#include "runtime/container_apps.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include "registry/artifact.h"
#include "runtime/root_fs.h"
#include "db/state_files.h"

namespace devplane::runtime {
namespace {

// A missing or non-integer value means one replica; others are clamped to 0..100, so 250 gives 100
// and -3 gives 0.
int desired_replicas(const quelt::json& spec) {
  const quelt::json* r = quelt::find(spec, "/replicas");
  if (!r || !r->is_number_integer()) return 1;
  return static_cast<int>(std::clamp<std::int64_t>(r->get<std::int64_t>(), 0, 100));
}

std::string url_for(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Needs "app-" followed by at least one lowercase hex digit: "app-3f" passes, "app-" and "app-3F"
// do not. The id therefore holds no slash or dot when it is joined into a path under work_dir.
bool safe_id(const std::string& id) {
  if (id.size() < 5 || id.compare(0, 4, "app-") != 0) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What the runtime runs for `app`: the version `deployed` names (its image,
// environment and health path) at the app's current scale.
AppVersion version_of(const AppRow& app, const AppRow& deployed, CachedImage image, std::vector<std::string> env) {
  AppVersion v;
  v.app_id = app.id;
  v.app_name = app.name;
  v.version = deployed.version;
  v.image = std::move(image);
  v.env = std::move(env);
  v.health_path = quelt::read_string(deployed.spec, "/healthPath");
  v.replicas = desired_replicas(app.spec);
  return v;
}

// The first character must be a letter or underscore and the rest letters, digits or underscores:
// "_A1" passes, "1A" and "A-B" do not.
bool env_name(const std::string& name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

}  // namespace

// A missing or null env gives an empty list, and each entry becomes "NAME=value". The first entry
// with a bad name or a non-string value fails the whole call.
quelt::Expected<std::vector<std::string>, std::string> plain_environment(const AppRow& app) {
  std::vector<std::string> out;
  const quelt::json* env = quelt::find(app.spec, "/env");
  if (!env || env->is_null()) return out;
  if (!env->is_object()) return quelt::fail(std::string("spec.env is not an object"));
  for (const auto& [name, value] : env->items()) {
    if (!env_name(name)) return quelt::fail("env " + name + " is not a variable name");
    if (!value.is_string())
      return quelt::fail("env " + name + " is not a text value (secret references cannot be resolved by this devplane)");
    out.push_back(name + "=" + value.get<std::string>());
  }
  return out;
}

// The location is checked before the reference is parsed. A non-empty digest replaces the tag as
// the reference, so exactly that image is fetched, with a registry token limited to pulling that
// one repository.
quelt::Expected<CachedImage, std::string> ContainerApps::pull(const AppRow& app, const std::string& image,
                                                               const std::string& digest,
                                                               const PullProgress& progress) {
  if (std::string wrong = image_location_error(image, config_.registry_host, app.project); !wrong.empty())
    return quelt::fail(wrong);
  auto ref = parse_image_ref(image);
  if (!ref) return quelt::fail("image " + image + " is not a reference of the form host:port/project/name:tag");
  if (!digest.empty()) {
    ref->reference = digest;
    ref->by_digest = true;
  }
  // A loopback host of another port names this registry from an earlier run.
  RegistryEndpoint endpoint{config_.registry_host, config_.ca_path,
                            identity_.registry_token({{"repository", ref->repository, {"pull"}}})};
  auto pulled = images_.acquire(endpoint, *ref, progress);
  if (!pulled) return quelt::fail("pulling " + image + ": " + pulled.error());
  return pulled;
}

// Returns an empty string on success or when a newer version superseded this one, and otherwise
// the reason the deployment cannot go on.
std::string ContainerApps::pull_and_start(const AppRow& app) {
  const std::string image_name = quelt::read_string(app.spec, "/image");
  if (std::string wrong = image_location_error(image_name, config_.registry_host, app.project); !wrong.empty())
    return wrong;
  if (!config_.unavailable.empty()) return config_.unavailable;
  if (!safe_id(app.id)) return "bad app id";
  auto env = environment_(app);
  if (!env) return env.error();
  auto starting = [&](const std::string& message, const std::string& kind = "", const std::string& event = "") {
    return store_.set_status(app.id, app.version, {"Starting", message, 0, app.url, app.port, kind, event, ""});
  };
  // set_status refuses when the row has moved to a newer version; ending here with no error leaves
  // that newer deployment to run.
  if (!starting("pulling image", "Pulling", "pulling image " + image_name)) return {};  // a newer one came
  // Each pull step becomes the status message, with no event kind, so progress does not fill the
  // event log.
  auto image = pull(app, image_name, rollback_digest(app), [&](const std::string& step) { starting(step); });
  if (!image) return image.error();
  const std::string digest = image->digest;
  const bool pulled = image->pulled;
  const int replicas = desired_replicas(app.spec);
  // Recorded per version so that rollback_digest can later run the very image this version pulled.
  store_.set_image_digest(app.id, app.version, digest);
  // Said before the hand-over: the runtime may report the replicas ready at once.
  // Ignored when a newer deployment came meanwhile: the runtime replaces this one then.
  starting(replicas == 1 ? "starting the replica" : "starting " + std::to_string(replicas) + " replicas", "Pulled",
           "pulled " + image_name + " (" + digest.substr(0, 19) + (pulled ? ", unpacked" : ", cached") + ")");
  runtime_.deploy(version_of(app, app, std::move(*image), std::move(*env)), app.port);
  return {};
}

// Finds this version's deployment record and, when it names rollbackOf > 0, returns the digest
// stored for that target. For example, v5 with rollbackOf 3 gives v3's digest. An empty result
// means pull by tag.
std::string ContainerApps::rollback_digest(const AppRow& app) {
  // A rollback runs the image its target ran, even when the tag names another now.
  for (const quelt::json& d : store_.deployments(app.id)) {
    if (quelt::read_int(d, "/version") != app.version) continue;
    const std::int64_t target = quelt::read_int(d, "/rollbackOf", 0);
    return target > 0 ? store_.image_digest(app.id, target) : std::string();
  }
  return {};
}

// Does nothing until the runtime has taken up this version or a later one. The digest is
// remembered only if the store accepted Running for this version. While replicas come up, the
// store is written only when the ready count or the message changes. For example, healthPath
// "/healthz" with 1 of 3 ready gives "waiting for health check /healthz (1 of 3 ready)".
void ContainerApps::follow_start(const AppRow& app) {
  auto seen = runtime_.observe(app.id);
  if (!seen || seen->version < app.version) return;  // not taken up yet
  if (seen->phase == "Failed") return fail(app, seen->message);
  if (seen->phase == "Running") {
    const std::string url = url_for(seen->port);
    if (store_.set_status(app.id, app.version,
                          {"Running", "", seen->ready, url, seen->port, "Running",
                           "v" + std::to_string(app.version) + " is running at " + url, "Running"}))
      remember(app, seen->image_digest);
    return;
  }
  if (seen->desired <= 0) return;  // still being handed over
  const std::string health = quelt::read_string(app.spec, "/healthPath");
  const std::string message =
      (health.empty() ? "waiting for replicas to accept connections (" : "waiting for health check " + health + " (") +
      std::to_string(seen->ready) + " of " + std::to_string(seen->desired) + " ready)";
  if (seen->ready != app.replicas_ready || message != app.message)
    store_.set_status(app.id, app.version, {"Starting", message, seen->ready, app.url, app.port, "", "", ""});
}

// Only an exact version match counts, because a different version is still handled by the
// deployment path.
void ContainerApps::watch(const AppRow& app) {
  auto seen = runtime_.observe(app.id);
  if (!seen || seen->version != app.version) return;
  if (seen->phase == "Failed") {
    store_.set_status(app.id, app.version, {"Failed", seen->message, 0, app.url, app.port, "Failed", seen->message, ""});
    return;
  }
  if (seen->phase != "Running") return;  // starting again after a restart of devplane
  const int desired = desired_replicas(app.spec);
  // A scale change in the spec reaches the runtime here, with no new deployment.
  if (seen->desired != desired) runtime_.scale(app.id, desired);
  if (seen->ready == app.replicas_ready && seen->message == app.message && seen->port == app.port) return;
  const std::string url = url_for(seen->port);
  // A new non-empty runtime message is also logged as a Restarting event; an unchanged one updates
  // the status only.
  const bool news = !seen->message.empty() && seen->message != app.message;
  store_.set_status(app.id, app.version,
                    {"Running", seen->message, seen->ready, url, seen->port, news ? "Restarting" : "",
                     news ? seen->message : "", ""});
}

// Statuses written before the restart decide what happens to the app. Starting or Pending go back
// to Pending so that the deployment path runs again from the start. Failed may bring back the
// version before it. Running starts the same version again.
void ContainerApps::restore(const AppRow& app) {
  if (!safe_id(app.id)) return;
  if (app.phase == "Starting" || app.phase == "Pending") {
    // Whatever was under way starts over.
    store_.set_status(app.id, app.version, {"Pending", "", 0, app.url, app.port, "", "", ""});
    return;
  }
  if (app.phase == "Failed") return restore_serving(app);
  if (app.phase != "Running") return;
  if (!config_.unavailable.empty()) return fail(app, config_.unavailable);
  auto env = environment_(app);
  if (!env) return fail(app, env.error());
  // The image this version ran, even when its tag has moved since.
  auto serving = remembered(app.id);
  // A remembered digest is used only if it belongs to this version; otherwise the image is pulled
  // by tag.
  const std::string digest = serving && serving->first == app.version ? serving->second : "";
  const std::string image_name = quelt::read_string(app.spec, "/image");
  auto image = digest.empty() ? pull(app, image_name) : images_.acquire_cached(digest);
  // When the cached digest is gone, the tag is pulled as a last resort, even if it now names
  // another image.
  if (!image && !digest.empty()) image = pull(app, image_name);
  if (!image) return fail(app, "cannot start again: " + image.error());
  remember(app, image->digest);
  runtime_.deploy(version_of(app, app, std::move(*image), std::move(*env)), app.port);
  store_.set_status(app.id, app.version, {"Running", "starting again", 0, app.url, app.port, "Restoring",
                                          "devplane started; starting the replicas again", ""});
}

// Runs only when serving.json names a version earlier than the failed one. That version's spec
// comes from its deployment record, and the last matching record wins. The app's phase and message
// stay as they were, and only a Restoring event is added.
void ContainerApps::restore_serving(const AppRow& app) {
  // A failed deployment left the version before it serving: that version serves
  // again, as it was deployed (its spec, image and environment), at the current scale.
  if (!config_.unavailable.empty() || app.port <= 0) return;
  auto serving = remembered(app.id);
  if (!serving || serving->first >= app.version) return;
  AppRow earlier = app;
  earlier.version = serving->first;
  bool found = false;
  for (const quelt::json& d : store_.deployments(app.id)) {
    if (quelt::read_int(d, "/version") != earlier.version || !d["spec"].is_object()) continue;
    earlier.spec = d["spec"];
    found = true;
  }
  auto note = [&](const std::string& what) {
    store_.set_status(app.id, app.version,
                      {app.phase, app.message, app.replicas_ready, app.url, app.port, "Restoring", what, ""});
  };
  const std::string was = "v" + std::to_string(earlier.version);
  auto cannot = [&](const std::string& why) { note(was + " cannot serve again: " + why); };
  if (!found) return cannot("its deployment is not on record");
  auto env = environment_(earlier);
  if (!env) return cannot(env.error());
  auto image = images_.acquire_cached(serving->second);
  if (!image) image = pull(earlier, quelt::read_string(earlier.spec, "/image"));
  if (!image) return cannot(image.error());
  // The pull by tag gave a different image, which is released so it is not left held.
  if (image->digest != serving->second) {
    images_.release(image->digest);
    return cannot("its image " + serving->second + " is gone");
  }
  runtime_.deploy(version_of(app, earlier, std::move(*image), std::move(*env)), app.port);
  note("devplane started; " + was + " serves again (v" + std::to_string(app.version) + " failed)");
}

// Runs after every app was restored, so that runtime_.observe reflects the replicas just started.
void ContainerApps::restored() {
  runtime_.sync();
  images_.prune();
  // Roots of replicas and runs left by a devplane that did not stop in order.
  DIR* work = ::opendir(config_.work_dir.c_str());
  if (!work) return;
  std::vector<std::string> apps;
  while (dirent* ent = ::readdir(work)) {
    if (safe_id(ent->d_name)) apps.push_back(ent->d_name);
  }
  ::closedir(work);
  for (const auto& id : apps) {
    const std::string dir = config_.work_dir + "/" + id;
    // A directory whose app is no longer in the store is removed whole.
    if (!store_.app_by_id(id)) {
      (void)remove_tree(dir);
      continue;
    }
    if (runtime_.observe(id)) continue;  // its replicas are being started now
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> stale;
    while (dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      // serving.json is kept so that the remembered version and digest outlive the cleanup.
      if (name != "." && name != ".." && name != "serving.json") stale.push_back(name);
    }
    ::closedir(d);
    for (const auto& name : stale) (void)remove_tree(dir + "/" + name);
  }
}

// The id is checked before it is used in a path; the runtime entry is dropped either way.
void ContainerApps::forget(const std::string& app_id) {
  runtime_.remove(app_id);
  if (safe_id(app_id)) ::unlink((config_.work_dir + "/" + app_id + "/serving.json").c_str());
}

// Returns nothing when the run has not changed. A Pending run that the runtime has not seen is
// started now. Any other unseen run is lost, because its process ended with the devplane before.
// In RunOutcome the fields are exit code, start time and finish time, so a run that fails before
// starting records only its finish time.
std::optional<RunState> ContainerApps::advance_run(const RunRow& run, std::int64_t now_ms) {
  auto failed = [&](const std::string& why) { return RunState{"Failed", why, {std::nullopt, 0, now_ms}}; };
  auto seen = runtime_.observe_run(run.name);
  if (run.status == "Pending" && !seen) {
    auto app = store_.app_by_id(run.app_id);
    if (!app) return failed("the app is gone");
    if (std::string wrong = image_location_error(run.image, config_.registry_host, app->project); !wrong.empty())
      return failed(wrong);
    if (!config_.unavailable.empty()) return failed(config_.unavailable);
    auto env = environment_(*app);
    if (!env) return failed(env.error());
    std::vector<std::string> command;
    // Words in the command that are not strings are dropped rather than refused.
    if (run.command.is_array())
      for (const auto& word : run.command)
        if (word.is_string()) command.push_back(word.get<std::string>());
    auto image = pull(*app, run.image);
    if (!image) return failed(image.error());
    RunSpec spec;
    spec.name = run.name;
    spec.app_id = run.app_id;
    spec.image = std::move(*image);
    spec.env = std::move(*env);
    spec.command = std::move(command);
    runtime_.start_run(std::move(spec));
    return RunState{"Running", "running in a sandbox of " + run.image, {std::nullopt, now_ms, 0}};
  }
  if (!seen) {
    // Its process went with a devplane that stopped.
    return failed("devplane stopped while the run was going");
  }
  if (seen->status == "Succeeded" || seen->status == "Failed") {
    // A non-negative exit code gives "exited with status N"; otherwise the runtime's message is
    // used.
    const std::string message = seen->exit_code >= 0 ? "exited with status " + std::to_string(seen->exit_code) : seen->message;
    RunOutcome outcome{seen->exit_code >= 0 ? std::optional<std::int64_t>(seen->exit_code) : std::nullopt,
                       seen->started_ms, seen->finished_ms};
    // A Failed run with its own runtime message reports that message rather than the exit status.
    return RunState{seen->status, seen->status == "Failed" && !seen->message.empty() ? seen->message : message, outcome};
  }
  return std::nullopt;
}

void ContainerApps::fail(const AppRow& app, const std::string& message) {
  store_.set_status(app.id, app.version, {"Failed", message, 0, app.url, app.port, "Failed", message, "Failed"});
}

// An empty digest is never written, so remembered always finds a usable digest. mkdir may fail
// because the directory exists, and the atomic write with mode 0600 then succeeds anyway.
void ContainerApps::remember(const AppRow& app, const std::string& digest) {
  if (digest.empty() || !safe_id(app.id)) return;
  const std::string dir = config_.work_dir + "/" + app.id;
  ::mkdir(dir.c_str(), 0700);
  (void)write_file_atomic(dir + "/serving.json",
                          quelt::dump_compact(quelt::json{{"version", app.version}, {"digest", digest}}) + "\n", 0600);
}

// A missing file, text that does not parse, a version below 1 or an empty digest all mean nothing
// is remembered.
std::optional<std::pair<std::int64_t, std::string>> ContainerApps::remembered(const std::string& app_id) {
  auto text = read_text(config_.work_dir + "/" + app_id + "/serving.json");
  if (!text) return std::nullopt;
  quelt::json doc;
  std::string error;
  if (!quelt::parse_strict(*text, doc, error)) return std::nullopt;
  const std::int64_t version = quelt::read_int(doc, "/version", -1);
  const std::string digest = quelt::read_string(doc, "/digest");
  if (version <= 0 || digest.empty()) return std::nullopt;
  return std::make_pair(version, digest);
}

}  // namespace devplane::runtime

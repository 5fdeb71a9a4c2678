/*
 * Runs app replicas and one-off runs as sandboxed processes, all driven by one background thread.
 * Public calls post commands under `mu_` and wake the thread through a pipe. Each turn the thread
 * runs the posted commands, pumps sandbox output to the sink, probes, restarts and retires
 * replicas, ends finished runs, and then publishes the observations that `observe` and
 * `observe_run` read under the same lock. Each app has one front proxy port, a serving generation,
 * and possibly a next generation that takes over once all of its replicas are ready. Image digests
 * go back through `release_` when a generation or run is let go.
 */
#include "runtime/container_runtime.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>


#include "loopback_port.h"
#include "runtime/front_proxy.h"
#include "runtime/probe.h"
#include "runtime/root_fs.h"
#include "db/store.h"

namespace devplane::runtime {

// One sandboxed process of a generation. `index` is the lowest number free in its generation when
// it was added, and `port` is the loopback port it serves on behind the front. `dir` holds its
// private copy of the image root. `waiting` with `restart_at` means a restart is scheduled;
// `draining` with `drain_until` applies only while it is retiring.
struct ContainerRuntime::Replica {
  std::string app_id;
  std::string name;
  int index = 0;
  int port = 0;
  std::string dir;
  std::unique_ptr<Sandbox> box;
  bool waiting = false;  // for its restart
  bool ready = false;
  Clock::time_point started{};
  Clock::time_point next_probe{};
  Clock::time_point restart_at{};
  Clock::time_point kill_at{};
  std::shared_ptr<FrontProxy> draining;  // stops once this front has no connection to it
  Clock::time_point drain_until{};
  Backoff backoff;
  std::string last_stderr;
  std::string last_exit;  // "status 1: the last stderr line"
};

// One app version's replicas, which share its argv, user ids and working directory. A non-empty
// `crashed` marks the generation failed; its replicas are then retired and never restarted.
struct ContainerRuntime::Generation {
  AppVersion spec;
  std::vector<std::string> argv;
  UserIds ids;
  std::string workdir;
  std::vector<std::unique_ptr<Replica>> replicas;
  std::string crashed;  // the crash-loop message once it has failed
};

// `serving` is what the front routes to, and `next` is a newer version still starting. `latest` is
// the highest version ever deployed. `publish` compares `failed_version` with `latest` to decide
// whether the app shows Failed.
struct ContainerRuntime::App {
  std::string id;
  std::string name;
  std::shared_ptr<FrontProxy> front;
  std::unique_ptr<Generation> serving;
  std::unique_ptr<Generation> next;
  std::int64_t latest = 0;
  std::int64_t failed_version = 0;
  std::string failed_message;
  std::uint64_t restarts = 0;
};

// A one-off run. `seen` is its observation so far. `stopping` and `kill_at` give the
// stop-then-kill sequence after the stop grace.
struct ContainerRuntime::Run {
  RunSpec spec;
  std::unique_ptr<Sandbox> box;
  std::string dir;
  std::string last_stderr;
  RunObservation seen;
  bool stopping = false;
  Clock::time_point kill_at{};
};

namespace {

using Clock = std::chrono::steady_clock;

// One probe of a replica: its port accepts a connection, and its health path, if
// it has one, answers 2xx; each within the probe's deadline.
bool ready_probe(int port, const std::string& health_path) {
  // The same deadline covers the connect and the HTTP request, so one probe can take up to about 4
  // s.
  constexpr std::chrono::seconds kProbeDeadline{2};
  if (!port_accepts(port, kProbeDeadline)) return false;
  if (health_path.empty()) return true;
  const int status = http_probe(port, health_path, kProbeDeadline);
  return status >= 200 && status < 300;
}

// The wait before the next readiness probe of a replica started `since` ago: half
// that, so a fast process is seen ready within a few milliseconds and a slow one is
// not probed more than a few times a second.
std::chrono::milliseconds probe_gap(Clock::duration since, int interval_ms) {
  // Worked values with an interval of 500: at start, half is 0 and is clamped to 5 ms; after 400
  // ms it is 200 ms; after 4 s, 2000 is clamped to 500. An interval below 5 still gives an upper
  // bound of 5.
  const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(since / 2).count();
  return std::chrono::milliseconds(std::clamp<std::int64_t>(half, 5, std::max(5, interval_ms)));
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string describe_exit(int code, const std::string& last_stderr) {
  return "status " + std::to_string(code) + (last_stderr.empty() ? "" : ": " + last_stderr);
}

// Splits on '/' and drops empty, "." and ".." parts rather than resolving them, so "/app/./x/../y"
// gives {"app","x","y"} and "a/b/" gives {"a","b"}. Because the loop runs while start <= size, the
// part after the last slash is kept.
std::vector<std::string> path_parts(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Copies the image root for one sandbox and makes its working directory.
quelt::Expected<bool, std::string> prepare_root(const std::string& image_root, const std::string& dir,
                                                const std::string& workdir) {
  (void)remove_tree(dir);
  // The earlier remove_tree clears any copy from a previous start, so each start begins from a
  // fresh root.
  auto copied = copy_tree(image_root, dir);
  if (!copied) return quelt::fail("cannot copy the image's root: " + copied.error());
  auto root = open_root(dir);
  if (!root) return quelt::fail(root.error());
  auto parts = path_parts(workdir);
  // The last argument asks for missing directories to be created, so each part of the working
  // directory is made inside the copied root.
  auto made = open_dir_in_root(root->get(), parts, parts.size(), true);
  if (!made) return quelt::fail("cannot make the working directory " + workdir + ": " + made.error());
  return true;
}

}  // namespace

ContainerRuntime::ContainerRuntime(RuntimeSettings settings, Sink sink, Release release)
    : settings_(std::move(settings)), sink_(std::move(sink)), release_(std::move(release)) {}

ContainerRuntime::~ContainerRuntime() { shutdown(); }

// Calling this a second time does nothing. If the wake pipe cannot be made, no thread is started.
void ContainerRuntime::start() {
  if (thread_.joinable()) return;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  thread_ = std::thread([this] { loop(); });
}

// After `quit_` is set, the loop removes every app and stops every run. It leaves only when all of
// them are gone, so join can wait for drain and stop grace.
void ContainerRuntime::shutdown() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

// `posted_` counts commands so that `sync` knows which of them to wait for.
void ContainerRuntime::post(std::function<void()> command) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back(std::move(command));
    ++posted_;
  }
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

// Waits until every command posted before this call has run and the turn that ran it has
// published. It also returns once the thread is not running.
void ContainerRuntime::sync() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = posted_;
  synced_.wait(lock, [&] { return handled_ >= target || !thread_.joinable(); });
}

void ContainerRuntime::deploy(AppVersion version, int port_hint) {
  post([this, v = std::move(version), port_hint]() mutable { handle_deploy(std::move(v), port_hint); });
}

void ContainerRuntime::scale(const std::string& app_id, int replicas) {
  post([this, app_id, replicas] { handle_scale(app_id, replicas); });
}

void ContainerRuntime::remove(const std::string& app_id) {
  post([this, app_id] { handle_remove(app_id); });
}

// The run is marked Pending at once, so `observe_run` finds it even before the thread handles the
// command.
void ContainerRuntime::start_run(RunSpec run) {
  {
    std::lock_guard lock(mu_);
    runs_seen_[run.name] = RunObservation{"Pending", -1, 0, 0, ""};
  }
  post([this, r = std::move(run)]() mutable { handle_run(std::move(r)); });
}

std::optional<AppObservation> ContainerRuntime::observe(const std::string& app_id) const {
  std::lock_guard lock(mu_);
  auto it = apps_seen_.find(app_id);
  if (it == apps_seen_.end()) return std::nullopt;
  return it->second;
}

std::optional<RunObservation> ContainerRuntime::observe_run(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = runs_seen_.find(name);
  if (it == runs_seen_.end()) return std::nullopt;
  return it->second;
}

// Runs use the same layout, with the run's name in place of a replica name.
std::string ContainerRuntime::replica_dir(const std::string& app_id, const std::string& name) const {
  return settings_.work_dir + "/" + app_id + "/" + name;
}

// ---- the runtime thread ----

void ContainerRuntime::loop() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    bool quit = false;
    {
      std::lock_guard lock(mu_);
      // The commands run after the lock is released, so `post` from other threads is not blocked
      // while they run.
      batch.swap(commands_);
      quit = quit_;
    }
    for (auto& command : batch) command();
    // This happens only once. Ids are copied first because `handle_remove` erases from `apps_`.
    if (quit && !stopping_all_) {
      stopping_all_ = true;
      std::vector<std::string> ids;
      for (const auto& [id, app] : apps_) ids.push_back(id);
      for (const auto& id : ids) handle_remove(id);
      for (auto& [name, run] : runs_) stop_run(*run);
    }

    pump_all();
    for (auto& [id, app] : apps_) tick(*app);

    // Runs. An ended run is published only after this turn's output went to the
    // sink: whoever sees a run ended finds all of its output stored.
    std::map<std::string, RunObservation> ended;
    for (auto it = runs_.begin(); it != runs_.end();) {
      Run& run = *it->second;
      // A run that has exited is pumped one last time, so its remaining output and last stderr
      // line are in hand before its exit message is built.
      if (run.box && run.box->exited()) {
        run.box->pump([&](Stream stream, std::string text) {
          if (stream == Stream::Stderr && !text.empty()) run.last_stderr = text;
          output_.push_back({run.spec.app_id, run.spec.name, stream, std::move(text), now_ns()});
        });
        const int code = run.box->exit_code();
        run.seen.exit_code = code;
        run.seen.status = code == 0 ? "Succeeded" : "Failed";
        run.seen.finished_ms = now_ms();
        run.seen.message = code == 0 ? "" : "exited with " + describe_exit(code, run.last_stderr);
        run.box.reset();
      }
      // A run with no box has either ended or never started. Its directory is removed, its digest
      // released and its final observation queued.
      if (!run.box) {
        (void)remove_tree(run.dir);
        if (!run.spec.image.digest.empty()) release_(run.spec.image.digest);
        ended[run.spec.name] = run.seen;
        it = runs_.erase(it);
        continue;
      }
      // A stopped run that outlives the stop grace is killed.
      if (run.stopping && Clock::now() >= run.kill_at) run.box->kill();
      ++it;
    }

    // Replicas on their way out.
    const auto now = Clock::now();
    for (auto it = retiring_.begin(); it != retiring_.end();) {
      Replica& r = **it;
      // A retiring replica is dropped once its process has exited, after its last output is
      // collected.
      if (!r.box || r.box->exited()) {
        if (r.box) r.box->pump([&](Stream stream, std::string text) {
          output_.push_back({r.app_id, r.name, stream, std::move(text), now_ns()});
        });
        (void)remove_tree(r.dir);
        it = retiring_.erase(it);
        continue;
      }
      if (r.draining) {
        // Draining ends when the front has no connection to this port, when the drain deadline
        // passes, or when devplane is stopping. The replica then gets the stop grace before a
        // kill.
        if (r.draining->in_use(r.port) == 0 || now >= r.drain_until || stopping_all_) {
          r.draining.reset();
          r.box->stop();
          r.kill_at = now + std::chrono::milliseconds(settings_.stop_grace_ms);
        }
      } else if (now >= r.kill_at) {
        r.box->kill();
      }
      ++it;
    }

    if (!output_.empty()) {
      std::vector<OutputLine> lines;
      lines.swap(output_);
      // All of this turn's lines go to the sink in one call.
      if (sink_) sink_(std::move(lines));
    }
    if (!ended.empty()) {
      std::lock_guard lock(mu_);
      for (auto& [name, seen] : ended) runs_seen_[name] = std::move(seen);
    }
    // `changed_` is called only when the published observations differ from the last ones.
    if (publish() && changed_) changed_();
    {
      std::lock_guard lock(mu_);
      // `handled_` grows only after publish, so a `sync` caller sees the results of its commands.
      handled_ += batch.size();
    }
    synced_.notify_all();
    // Leaves only after a quit, and only once no app, retiring replica or run is left.
    if (stopping_all_ && apps_.empty() && retiring_.empty() && runs_.empty()) break;

    // Sleep until output arrives, a command is posted or the next probe is due.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    auto watch = [&](const std::unique_ptr<Sandbox>& box) {
      if (!box) return;
      for (int fd : box->poll_fds()) fds.push_back({fd, POLLIN, 0});
    };
    for (auto& [id, app] : apps_) {
      for (auto* gen : {app->serving.get(), app->next.get()})
        if (gen)
          for (auto& r : gen->replicas) watch(r->box);
    }
    for (auto& r : retiring_) watch(r->box);
    for (auto& [name, run] : runs_) watch(run->box);
    ::poll(fds.data(), fds.size(), sleep_ms());
    char drain[64];
    // The wake pipe is non-blocking and is drained fully, so many posts cause one wake-up.
    while (::read(wake_[0], drain, sizeof drain) > 0) {
    }
  }
  // Marks everything handled so that `sync` callers do not wait forever. Commands posted after
  // this point never run.
  std::lock_guard lock(mu_);
  handled_ = posted_;
  synced_.notify_all();
}

// Gathers output from every live sandbox into `output_`. The last non-empty stderr chunk of each
// is kept as `last_stderr` for exit messages.
void ContainerRuntime::pump_all() {
  auto pump = [&](Replica& r) {
    if (!r.box) return;
    r.box->pump([&](Stream stream, std::string text) {
      if (stream == Stream::Stderr && !text.empty()) r.last_stderr = text;
      output_.push_back({r.app_id, r.name, stream, std::move(text), now_ns()});
    });
  };
  for (auto& [id, app] : apps_)
    for (auto* gen : {app->serving.get(), app->next.get()})
      if (gen)
        for (auto& r : gen->replicas) pump(*r);
  for (auto& r : retiring_) pump(*r);
  for (auto& [name, run] : runs_) {
    Run& rn = *run;
    if (!rn.box) continue;
    rn.box->pump([&](Stream stream, std::string text) {
      if (stream == Stream::Stderr && !text.empty()) rn.last_stderr = text;
      output_.push_back({rn.spec.app_id, rn.spec.name, stream, std::move(text), now_ns()});
    });
  }
}

void ContainerRuntime::handle_deploy(AppVersion version, int port_hint) {
  // While stopping, the digest is released and nothing starts.
  if (stopping_all_) {
    if (!version.image.digest.empty()) release_(version.image.digest);
    return;
  }
  auto& slot = apps_[version.app_id];
  if (!slot) {
    slot = std::make_unique<App>();
    slot->id = version.app_id;
  }
  App& app = *slot;
  app.name = version.app_name;
  // `latest` only grows, so deploying an older version after a newer one does not make it the
  // latest.
  app.latest = std::max(app.latest, version.version);
  if (!app.front) {
    app.front = std::make_shared<FrontProxy>();
    // The front is opened once per app, on `port_hint`. If that fails, this version is recorded as
    // failed and its digest released.
    if (auto port = app.front->start(port_hint); !port) {
      app.front.reset();
      app.failed_version = version.version;
      app.failed_message = "cannot open the app's port: " + port.error();
      if (!version.image.digest.empty()) release_(version.image.digest);
      return;
    }
  }
  // A version still starting is replaced by the newer one.
  if (app.next) retire_generation(std::move(app.next));

  auto gen = std::make_unique<Generation>();
  gen->spec = std::move(version);
  const ImageConfig& config = gen->spec.image.config;
  gen->argv = command_line(config);
  gen->workdir = config.working_dir.empty() ? "/" : config.working_dir;
  if (gen->argv.empty()) {
    fail_generation(app, gen, "the image has no command to run (its Entrypoint and Cmd are empty)");
    return;
  }
  // The user is resolved from the image's own passwd and group files, each read up to 1 MiB.
  auto ids = resolve_user(config.user, read_file_in_root(gen->spec.image.root, "etc/passwd", 1 << 20),
                          read_file_in_root(gen->spec.image.root, "etc/group", 1 << 20));
  if (!ids) {
    fail_generation(app, gen, ids.error());
    return;
  }
  gen->ids = *ids;
  app.next = std::move(gen);
  // A negative replica count counts as zero. With zero replicas, `tick` finds all of them ready
  // and switches at once.
  add_replicas(app, *app.next, std::max(0, app.next->spec.replicas));
}

// Each new replica takes the lowest free index, so indices {1,3} give 2 next. The list stays
// sorted by index so that scaling down removes the highest. Adding stops at the first start
// failure, because that failure has already retired the generation or all of its replicas.
void ContainerRuntime::add_replicas(App& app, Generation& gen, int count) {
  for (int added = 0; added < count; ++added) {
    int index = 1;
    while (std::any_of(gen.replicas.begin(), gen.replicas.end(), [&](const auto& r) { return r->index == index; }))
      ++index;
    auto r = std::make_unique<Replica>();
    r->app_id = app.id;
    r->index = index;
    r->name = app.name + "-v" + std::to_string(gen.spec.version) + "-" + std::to_string(index);
    r->port = quelt::unused_loopback_port();
    r->dir = replica_dir(app.id, r->name);
    r->backoff = Backoff(settings_.restarts);
    Replica& ref = *r;
    gen.replicas.push_back(std::move(r));
    std::sort(gen.replicas.begin(), gen.replicas.end(), [](const auto& a, const auto& b) { return a->index < b->index; });
    if (!start_replica(app, gen, ref)) return;
  }
}

bool ContainerRuntime::start_replica(App& app, Generation& gen, Replica& r) {
  const auto now = Clock::now();
  r.waiting = false;
  r.ready = false;
  r.started = now;
  // With zero elapsed time the first probe is due 5 ms after start.
  r.next_probe = now + probe_gap(Clock::duration::zero(), settings_.probe_interval_ms);
  r.last_stderr.clear();
  std::string error;
  if (r.port == 0) r.port = quelt::unused_loopback_port();
  // The per-app directory is made with mode 0700; EEXIST is not an error.
  if (auto made = ::mkdir((settings_.work_dir + "/" + app.id).c_str(), 0700); made != 0 && errno != EEXIST) {
    error = "cannot make " + settings_.work_dir + "/" + app.id + ": " + std::strerror(errno);
  } else if (auto prepared = prepare_root(gen.spec.image.root, r.dir, gen.workdir); !prepared) {
    error = prepared.error();
  } else {
    std::vector<std::string> extra = gen.spec.env;
    // PORT is appended after the version's own environment before both are merged with the image's
    // Env.
    extra.push_back("PORT=" + std::to_string(r.port));
    SandboxSpec spec;
    spec.bwrap = settings_.bwrap;
    spec.root = r.dir;
    spec.argv = gen.argv;
    spec.env = merge_env(gen.spec.image.config.env, extra);
    spec.workdir = gen.workdir;
    spec.uid = gen.ids.uid;
    spec.gid = gen.ids.gid;
    // Cut to 63 characters, the longest a hostname label may be.
    spec.hostname = r.name.substr(0, 63);
    r.box = std::make_unique<Sandbox>();
    if (auto started = r.box->start(spec); !started) error = started.error();
  }
  if (error.empty()) return true;
  // Not even started: the same as an exit at once, with the reason as its message.
  r.box.reset();
  r.last_stderr = error;
  // A failed start in the starting generation fails the whole version. In the serving generation
  // it marks the generation crashed and retires all of its replicas, which empties the front.
  if (app.next.get() == &gen) {
    fail_generation(app, app.next, "replica " + r.name + " could not start: " + error);
  } else {
    r.last_exit = "could not start: " + error;
    gen.crashed = "replica " + r.name + " could not start: " + error;
    std::vector<std::unique_ptr<Replica>> all;
    all.swap(gen.replicas);
    for (auto& x : all) retire(std::move(x));
    update_backends(app);
  }
  return false;
}

// A running, ready replica with a front drains first, keeping its open connections for up to
// `drain_ms`. Any other running replica is stopped at once and killed after the stop grace. A
// replica that is not running is only queued for cleanup.
void ContainerRuntime::retire(std::unique_ptr<Replica> r, const std::shared_ptr<FrontProxy>& drain) {
  if (!r) return;
  if (r->box && r->box->running()) {
    if (drain && r->ready) {
      r->draining = drain;
      r->drain_until = Clock::now() + std::chrono::milliseconds(settings_.drain_ms);
    } else {
      r->box->stop();
      r->kill_at = Clock::now() + std::chrono::milliseconds(settings_.stop_grace_ms);
    }
  }
  retiring_.push_back(std::move(r));
}

void ContainerRuntime::stop_run(Run& run) {
  // Calling this again does nothing once a stop has begun.
  if (run.stopping || !run.box || !run.box->running()) return;
  run.box->stop();
  run.stopping = true;
  run.kill_at = Clock::now() + std::chrono::milliseconds(settings_.stop_grace_ms);
}

// Moves every replica into `retiring_` and releases the generation's digest once.
void ContainerRuntime::retire_generation(std::unique_ptr<Generation> gen, const std::shared_ptr<FrontProxy>& drain) {
  if (!gen) return;
  for (auto& r : gen->replicas) retire(std::move(r), drain);
  gen->replicas.clear();
  if (!gen->spec.image.digest.empty()) release_(gen->spec.image.digest);
}

// `gen` is reset even though it was moved from, so a caller holding `app.next` by reference sees
// it empty.
void ContainerRuntime::fail_generation(App& app, std::unique_ptr<Generation>& gen, const std::string& message) {
  app.failed_version = gen->spec.version;
  app.failed_message = message;
  retire_generation(std::move(gen));
  gen.reset();
}

// Only the serving generation's ready, live replicas get traffic. A starting generation gets none
// until the switch.
void ContainerRuntime::update_backends(App& app) {
  if (!app.front) return;
  std::vector<int> ports;
  if (app.serving)
    for (const auto& r : app.serving->replicas)
      if (r->ready && r->box) ports.push_back(r->port);
  app.front->set_backends(std::move(ports));
}

// If a replica of the starting generation exits, that version fails. A serving replica's exit
// counts as a restart, and the backoff derives the delay from how long it ran. A crash loop
// instead marks the generation crashed and retires all of its replicas.
void ContainerRuntime::on_exit(App& app, Generation& gen, Replica& r, bool serving) {
  const int code = r.box ? r.box->exit_code() : -1;
  const auto ran = Clock::now() - r.started;
  r.box.reset();
  r.ready = false;
  (void)remove_tree(r.dir);
  r.last_exit = describe_exit(code, r.last_stderr);
  if (!serving) {
    fail_generation(app, app.next, "replica " + r.name + " exited with status " + std::to_string(code) +
                                       " during start" + (r.last_stderr.empty() ? "" : ": " + r.last_stderr));
    return;
  }
  update_backends(app);
  ++app.restarts;
  const auto delay = r.backoff.exited(ran);
  if (r.backoff.crash_loop()) {
    gen.crashed = "crash loop: replica " + r.name + " exited " + std::to_string(r.backoff.quick_exits()) +
                  " times within " + std::to_string(settings_.restarts.quick.count() / 1000) +
                  " s of starting (last: " + r.last_exit + ")";
    std::vector<std::unique_ptr<Replica>> all;
    all.swap(gen.replicas);
    for (auto& x : all) retire(std::move(x));
    update_backends(app);
    return;
  }
  r.waiting = true;
  r.restart_at = Clock::now() + delay;
}

void ContainerRuntime::tick(App& app) {
  const auto now = Clock::now();
  if (app.next) {
    Generation& gen = *app.next;
    bool all_ready = true;
    for (auto& rp : gen.replicas) {
      Replica& r = *rp;
      // A replica that is gone during start fails the whole generation. The loop must return
      // because the generation has been destroyed.
      if (!r.box || r.box->exited()) {
        on_exit(app, gen, r, false);
        return;  // the generation is gone
      }
      if (!r.ready && now >= r.next_probe) {
        r.ready = ready_probe(r.port, gen.spec.health_path);
        r.next_probe = now + probe_gap(now - r.started, settings_.probe_interval_ms);
        // A replica that is still not ready after `start_timeout_ms` fails the version and names
        // what was waited for.
        if (!r.ready && now - r.started > std::chrono::milliseconds(settings_.start_timeout_ms)) {
          fail_generation(app, app.next,
                          "replica " + r.name + " was not ready within " + std::to_string(settings_.start_timeout_ms / 1000) +
                              " s (" + (gen.spec.health_path.empty() ? "nothing accepted connections on $PORT"
                                                                    : gen.spec.health_path + " did not answer 2xx") +
                              ")");
          return;
        }
      }
      all_ready = all_ready && r.ready;
    }
    // `old` is retired through the front, so its ready replicas drain instead of dropping
    // connections.
    if (all_ready) {
      // The switch: the front takes the new replicas, then the old ones stop.
      std::unique_ptr<Generation> old = std::move(app.serving);
      app.serving = std::move(app.next);
      update_backends(app);
      retire_generation(std::move(old), app.front);
    }
  }
  if (app.serving && app.serving->crashed.empty()) {
    Generation& gen = *app.serving;
    // The loop checks `crashed` on each pass because `on_exit` can empty `gen.replicas` mid-loop.
    for (std::size_t i = 0; i < gen.replicas.size() && gen.crashed.empty(); ++i) {
      Replica& r = *gen.replicas[i];
      if (r.waiting) {
        if (now >= r.restart_at) start_replica(app, gen, r);
        continue;
      }
      if (!r.box || r.box->exited()) {
        on_exit(app, gen, r, true);
        continue;
      }
      if (!r.ready && now >= r.next_probe) {
        r.ready = ready_probe(r.port, gen.spec.health_path);
        r.next_probe = now + probe_gap(now - r.started, settings_.probe_interval_ms);
        if (r.ready) {
          update_backends(app);
        } else if (now - r.started > std::chrono::milliseconds(settings_.start_timeout_ms)) {
          r.last_stderr = "not ready within " + std::to_string(settings_.start_timeout_ms / 1000) + " s";
          // The kill goes through `on_exit` and the backoff like any other exit.
          r.box->kill();  // counted as its exit on the next turn
        }
      }
    }
  }
}

void ContainerRuntime::handle_scale(const std::string& app_id, int replicas) {
  auto it = apps_.find(app_id);
  // Ignored when the app has no serving generation or it has crashed. Counts are clamped to
  // 0..100.
  if (it == apps_.end() || !it->second->serving || !it->second->serving->crashed.empty()) return;
  App& app = *it->second;
  Generation& gen = *app.serving;
  replicas = std::clamp(replicas, 0, 100);
  gen.spec.replicas = replicas;
  const int now_count = static_cast<int>(gen.replicas.size());
  if (replicas > now_count) {
    add_replicas(app, gen, replicas - now_count);
    return;
  }
  // The highest-numbered replicas go first, and leave the front before they stop.
  while (static_cast<int>(gen.replicas.size()) > replicas) {
    std::unique_ptr<Replica> r = std::move(gen.replicas.back());
    gen.replicas.pop_back();
    // The replica is already out of the list, so this takes it off the front before it starts
    // draining.
    update_backends(app);
    retire(std::move(r), app.front);
  }
}

void ContainerRuntime::handle_remove(const std::string& app_id) {
  auto it = apps_.find(app_id);
  if (it != apps_.end()) {
    App& app = *it->second;
    // The front stops first. Both generations are then retired with no front, so their replicas
    // stop at once rather than drain.
    if (app.front) app.front->stop();
    retire_generation(std::move(app.next));
    retire_generation(std::move(app.serving));
    apps_.erase(it);
  }
  for (auto& [name, run] : runs_)
    if (run->spec.app_id == app_id) stop_run(*run);
  std::lock_guard lock(mu_);
  apps_seen_.erase(app_id);
}

// Checks run in order and the first error wins. A failed run is still stored, as Failed with a
// finish time and the error as its message.
void ContainerRuntime::handle_run(RunSpec spec) {
  auto run = std::make_unique<Run>();
  run->spec = std::move(spec);
  run->dir = replica_dir(run->spec.app_id, run->spec.name);
  run->seen.started_ms = now_ms();
  const ImageConfig& config = run->spec.image.config;
  // The run's own command, when given, is passed here together with the image config.
  const std::vector<std::string> argv = command_line(config, run->spec.command);
  const std::string workdir = config.working_dir.empty() ? "/" : config.working_dir;
  std::string error;
  if (stopping_all_) {
    error = "devplane is stopping";
  } else if (argv.empty()) {
    error = "nothing to run: no command was given and the image has no Entrypoint or Cmd";
  } else if (::mkdir((settings_.work_dir + "/" + run->spec.app_id).c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::string("cannot make the run's directory: ") + std::strerror(errno);
  } else if (auto prepared = prepare_root(run->spec.image.root, run->dir, workdir); !prepared) {
    error = prepared.error();
  } else {
    auto ids = resolve_user(config.user, read_file_in_root(run->spec.image.root, "etc/passwd", 1 << 20),
                            read_file_in_root(run->spec.image.root, "etc/group", 1 << 20));
    if (!ids) {
      error = ids.error();
    } else {
      SandboxSpec box;
      box.bwrap = settings_.bwrap;
      box.root = run->dir;
      box.argv = argv;
      box.env = merge_env(config.env, run->spec.env);
      box.workdir = workdir;
      box.uid = ids->uid;
      box.gid = ids->gid;
      box.hostname = run->spec.name.substr(0, 63);
      run->box = std::make_unique<Sandbox>();
      if (auto started = run->box->start(box); !started) {
        error = started.error();
        run->box.reset();
      }
    }
  }
  if (error.empty()) {
    run->seen.status = "Running";
  } else {
    run->seen.status = "Failed";
    run->seen.finished_ms = now_ms();
    run->seen.message = error;
  }
  {
    std::lock_guard lock(mu_);
    runs_seen_[run->spec.name] = run->seen;
  }
  const std::string name = run->spec.name;
  runs_[name] = std::move(run);  // a run that never started is cleaned up on the next turn
}

// Worked value with an interval of 500: a probe due in 12.3 ms gives ceil 13. A past due time
// gives 0, and the result never exceeds the interval.
int ContainerRuntime::sleep_ms() const {
  // Probes of replicas that are not ready yet and restarts fall due on their own
  // time; everything else is announced on a descriptor or checked at the interval.
  const auto now = Clock::now();
  auto due = now + std::chrono::milliseconds(settings_.probe_interval_ms);
  for (const auto& [id, app] : apps_)
    for (const Generation* gen : {app->serving.get(), app->next.get()})
      if (gen)
        for (const auto& r : gen->replicas) {
          if (r->waiting) due = std::min(due, r->restart_at);
          else if (r->box && !r->ready) due = std::min(due, r->next_probe);
        }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, settings_.probe_interval_ms));
}

bool ContainerRuntime::publish() {
  std::map<std::string, AppObservation> seen;
  for (const auto& [id, app] : apps_) {
    AppObservation o;
    o.version = app->latest;
    o.port = app->front ? app->front->port() : 0;
    o.restarts = app->restarts;
    if (app->serving) {
      o.serving_version = app->serving->spec.version;
      o.image_digest = app->serving->spec.image.digest;
    }
    auto count_ready = [](const Generation& g) {
      return static_cast<int>(std::count_if(g.replicas.begin(), g.replicas.end(), [](const auto& r) { return r->ready; }));
    };
    // The phase is Starting if the latest version is starting; Failed if the latest version failed
    // to start; Running or Failed (crash loop) if it is serving; otherwise Starting.
    if (app->next && app->next->spec.version == app->latest) {
      o.phase = "Starting";
      o.desired = app->next->spec.replicas;
      o.ready = count_ready(*app->next);
    } else if (app->failed_version == app->latest) {
      o.phase = "Failed";
      o.message = app->failed_message;
    } else if (app->serving && app->serving->spec.version == app->latest) {
      const Generation& g = *app->serving;
      o.desired = g.spec.replicas;
      o.ready = count_ready(g);
      if (!g.crashed.empty()) {
        o.phase = "Failed";
        o.message = g.crashed;
      } else {
        o.phase = "Running";
        for (const auto& r : g.replicas)
          if (r->waiting) {
            // Only the first replica waiting for a restart is named in the message.
            o.message = "restarting replica " + r->name + " (it exited with " + r->last_exit + ")";
            break;
          }
      }
    } else {
      o.phase = "Starting";
    }
    seen[id] = std::move(o);
  }
  std::lock_guard lock(mu_);
  // The whole maps are compared, so a change to any field of any app counts.
  bool changed = seen != apps_seen_;
  apps_seen_ = std::move(seen);
  // Each live run's current observation is copied in every turn, so a change to a run's state is
  // published.
  for (const auto& [name, run] : runs_) runs_seen_[name] = run->seen;
  if (runs_seen_ != runs_published_) {
    runs_published_ = runs_seen_;
    changed = true;
  }
  return changed;
}

}  // namespace devplane::runtime

// Deploy and convergence: compile app.toml into the deploy spec, hand it to the
// platform in one create-or-update request, then follow the app until it runs.
#include "deploy.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "api.h"
#include "clock.h"
#include "command_table.h"
#include "context.h"
#include "deploy_spec.h"
#include "manifest.h"
#include "progress_line.h"
#include "registry_push.h"
#include "site_pack.h"
#include "text.h"
#include "url.h"

namespace quelt {
namespace {

// The pause between two reads of the app while cmd_deploy waits for it to converge; Poll gets it
// together with the deadline from wait_deadline.
constexpr auto kPollInterval = std::chrono::seconds(2);

// Builds the line shown for one answer of the app, such as "Starting (1 ready) — pulling image". A
// missing phase reads "Unknown", and the " — message" part is left off when the message is empty.
// wait_for_converge compares these lines so that only changes are reported.
std::string state_line(const json& app) {
  std::string phase = read_string(app, "/status/phase", "Unknown");
  std::int64_t ready = read_int(app, "/status/replicasReady");
  std::string message = read_string(app, "/status/message");
  std::string line = phase + " (" + std::to_string(ready) + " ready)";
  if (!message.empty()) line += " — " + message;
  return line;
}

// The version the next deploy of `app` will create: one past the platform's
// current version, or 1 when that cannot be read.
std::int64_t next_version(const Api& api, const std::string& project, const std::string& app) {
  // The version is read from the app list because the site is tagged before any deploy request
  // exists. A failed request or a non-array answer falls back to 1.
  Expected<json, CliError> apps = api.get(api_path("/v1/projects/{}/apps", {project}));
  if (!apps || !apps->is_array()) return 1;
  for (const json& item : *apps) {
    // Items without a string /spec/name, or with another app's name, are skipped, and the first
    // match decides the result.
    if (!has_string(item, "/spec/name") || read_string(item, "/spec/name") != app) continue;
    std::int64_t current = read_int(item, "/status/currentVersion");
    // A negative version gives 1, and so does the int64 maximum, where adding one would overflow.
    // For example, current 7 gives 8.
    if (current < 0 || current == std::numeric_limits<std::int64_t>::max()) return 1;
    return current + 1;
  }
  return 1;
}

// The largest layer blob kept in memory: $QUELT_PACK_MEMORY_LIMIT bytes when set (a
// smaller machine may want less), else the default. Larger blobs go to $TMPDIR.
Expected<std::uint64_t, CliError> pack_memory_limit(const Environment& env) {
  std::optional<std::string> text = env.get("QUELT_PACK_MEMORY_LIMIT");
  // An unset or blank variable means the default. Surrounding whitespace is trimmed before
  // parsing, so " 1048576 " reads as 1048576.
  if (!text || is_blank(*text)) return PackOptions::kDefaultMemoryLimit;
  std::string_view digits = trim(*text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars has to consume every character. "64M" stops early and "-1" or a value beyond uint64
  // fails, so each of these is a usage error and not a silent default.
  if (ec != std::errc() || end != digits.data() + digits.size())
    return fail(make_error(Code::Usage, "QUELT_PACK_MEMORY_LIMIT must be a whole number of bytes"));
  return value;
}

// Packs and pushes a static site; returns the pushed reference to deploy.
Expected<std::string, CliError> push_static_site(Session& s, const Api& api, const AppToml& manifest,
                                                 const std::string& project) {
  const Output& out = s.out();
  // The directory falls back to "dist" when app.toml names none. The memory limit is checked
  // before any request, so a bad environment value fails without touching the network.
  std::string dir = manifest.static_site.dir.value_or("dist");
  Expected<std::uint64_t, CliError> memory_limit = pack_memory_limit(s.env());
  if (!memory_limit) return fail(memory_limit.error());

  Expected<json, CliError> registry = api.get(api_path("/v1/projects/{}/registry", {project}));
  if (!registry) return fail(registry.error());
  std::string host = read_string(*registry, "/spec/domain");
  // A blank registry domain stops the deploy before anything is packed, because the pushed
  // reference is what gets deployed.
  if (is_blank(host)) {
    return fail(make_error(Code::Failure,
                           "this platform has no OCI registry configured, so there is nowhere to store the site "
                           "artifact (an operator must set it under Admin → Registry)"));
  }

  // On a terminal, one line follows the packing and then the upload (human output only).
  ProgressLine progress(!out.is_json() && out.is_terminal(2));
  PackOptions options;
  options.memory_limit = *memory_limit;
  // The callbacks are only set when the progress line is enabled. In JSON or non-terminal output,
  // pack_dir and push_site run with no callback set.
  if (progress.enabled()) {
    options.progress = [&](const PackProgress& p) {
      progress.update("→ packing " + dir + " … " + std::to_string(p.files) + " files, " + human_bytes(p.bytes) +
                      " read");
    };
  }
  Expected<PackedSite, std::string> packed = pack_dir(dir, options);
  // The progress line is cleared before the next event or error is written, so the two never share
  // a terminal line.
  progress.clear();
  if (!packed) return fail(make_error(Code::Usage, packed.error()));
  // size / 1024 truncates, so 1500 bytes shows as 1 KiB. The JSON event carries the exact byte
  // count and the digest.
  out.event("→ packed " + dir + " — " + std::to_string(packed->files) + " files, " +
                std::to_string(packed->size / 1024) + " KiB compressed",
            json{{"phase", "packed"}, {"files", packed->files}, {"bytes", packed->size}, {"digest", packed->digest}});

  // The guessed next version tags the pushed site as "vN" alongside "latest".
  std::int64_t version = next_version(api, project, manifest.app);
  Expected<RegistryPush, std::string> push =
      RegistryPush::connect(api.base_url(), api.token(), host, project, manifest.app);
  // A failure to connect to the registry is reported with the Auth code.
  if (!push) return fail(make_error(Code::Auth, push.error()));
  RegistryPush::Progress upload;
  if (progress.enabled()) {
    // The rate is bytes sent divided by the seconds elapsed since the callback was created, and 0
    // before any time has passed. A zero total shows 100%. Example: 5 MiB of 20 MiB after 2 s
    // shows 25% and 2.5 MiB/s.
    upload = [&, start = s.clock().now()](std::uint64_t sent, std::uint64_t total) {
      double secs = std::chrono::duration<double>(s.clock().now() - start).count();
      auto rate = static_cast<std::uint64_t>(secs > 0 ? static_cast<double>(sent) / secs : 0);
      progress.update("→ uploading site layer … " + human_bytes(sent) + " of " + human_bytes(total) + " (" +
                      std::to_string(total ? sent * 100 / total : 100) + "%), " + human_bytes(rate) + "/s");
    };
  }
  Expected<PushedSite, std::string> pushed =
      push->push_site(*packed, {"v" + std::to_string(version), "latest"}, upload);
  progress.clear();
  if (!pushed) return fail(make_error(Code::Failure, pushed.error()));

  // Only the first 19 characters of the digest are shown; the JSON event carries it whole.
  out.event("→ pushed " + host + "/" + project + "/" + manifest.app + " @ " + pushed->digest.substr(0, 19),
            json{{"phase", "pushed"}, {"digest", pushed->digest}, {"reference", pushed->reference}});
  // This reference takes the place of the manifest's image in post_deploy_spec.
  return pushed->reference;
}

// Polls the app every 2 s, with one event per change of its state line, until it
// runs, fails or the deadline passes; returns the last answer.
Expected<json, CliError> wait_for_converge(const Api& api, const std::string& project, const std::string& app_id,
                                           const Poll& poll, const Output& out) {
  std::string path = api_path("/v1/projects/{}/apps/{}", {project, app_id});
  std::string last_line;
  while (true) {
    Expected<json, CliError> app = api.get(path);
    // A failed read ends the wait at once and returns that error.
    if (!app) return app;

    std::string line = state_line(*app);
    // The event fires only when the state line differs from the previous one, so identical polls
    // stay silent.
    if (line != last_line) {
      out.event("  " + line, json{{"phase", read_string(*app, "/status/phase", "Unknown")},
                                  {"replicasReady", read_int(*app, "/status/replicasReady")},
                                  {"message", read_string(*app, "/status/message")}});
      last_line = std::move(line);
    }

    std::string phase = read_string(*app, "/status/phase", "Unknown");
    if (phase == "Running" || phase == "Failed") return app;
    // When poll.next() refuses another round, the last answer is returned as it is. cmd_deploy
    // then treats any phase other than Running or Failed as a timeout.
    if (!poll.next()) return app;
  }
}

}  // namespace

std::optional<Clock::Steady::time_point> wait_deadline(const Clock& clock, const std::string& timeout) {
  // The fallback of 300 s is used when the text does not parse. Every value below 2, including
  // zero or negative ones, becomes 1 s.
  std::int64_t secs = parse_duration_secs(timeout).value_or(300);
  if (secs < 2) secs = 1;
  Clock::Steady::time_point now = clock.now();
  // room is the number of whole seconds left before the clock's maximum. Comparing against it
  // first keeps now + secs from overflowing, and a value that reaches it means no deadline.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::Steady::time_point::max() - now).count();
  if (secs >= room) return std::nullopt;
  return now + std::chrono::seconds(secs);
}

Expected<json, CliError> post_deploy_spec(const Api& api, const std::string& project, const AppToml& manifest,
                                          const std::optional<std::string>& image) {
  // A manifest that does not compile into a spec fails here, before any request is sent.
  Expected<json, CliError> spec = deploy_spec(manifest, image);
  if (!spec) return spec;
  return api.post(api_path("/v1/projects/{}/apps", {project}), *spec);
}

MaybeError cmd_deploy(Session& s, const DeployOptions& c) {
  const Output& out = s.out();
  Expected<AppToml, CliError> manifest = load_app_toml();
  if (!manifest) return manifest.error();
  Expected<std::string, CliError> project = resolve_project(s.globals().overrides(), *manifest);
  if (!project) return project.error();
  Expected<Api, CliError> api = s.api();
  if (!api) return api.error();

  std::optional<std::string> image_override = c.image;
  // For a static app, the pushed site's reference always replaces --image, so c.image has no
  // effect on that kind.
  if (manifest->kind == "static") {
    Expected<std::string, CliError> reference = push_static_site(s, *api, *manifest, *project);
    if (!reference) return reference.error();
    image_override = std::move(*reference);
  }

  Expected<json, CliError> created = post_deploy_spec(*api, *project, *manifest, image_override);
  if (!created) return created.error();

  // The id is required because every later poll addresses the app by it. The version is read
  // without such a check.
  if (!has_string(*created, "/metadata/id")) return make_error(Code::Failure, "deploy response missing id");
  std::string id = read_string(*created, "/metadata/id");
  std::int64_t version = read_int(*created, "/status/currentVersion");
  const std::string& app = manifest->app;
  out.event("→ deploying " + app + " v" + std::to_string(version) + " …",
            json{{"phase", "deploying"}, {"app", app}, {"version", version}});

  // With --detach, success is reported as soon as the platform accepts the spec, with no polling.
  if (c.detach) {
    out.success(json{{"app", app}, {"id", id}, {"version", version}, {"detached", true}});
    return std::nullopt;
  }

  // The deadline may be nullopt, which leaves the Poll without a time limit.
  const Poll poll(s.clock(), kPollInterval, wait_deadline(s.clock(), c.timeout));
  Expected<json, CliError> last = wait_for_converge(*api, *project, id, poll, out);
  if (!last) return last.error();

  std::string phase = read_string(*last, "/status/phase", "Unknown");
  if (phase == "Failed") {
    // The platform's message is used when it is a string, and "deploy failed" is used otherwise.
    const json* message = find(*last, "/status/message");
    return make_error(Code::DeployFailed, message && message->is_string() ? message->get<std::string>()
                                                                          : std::string("deploy failed"));
  }
  if (phase != "Running") {
    return make_error(Code::Timeout, "app did not converge (last phase: " + phase + ")");
  }
  const json* url = find(*last, "/status/url");
  bool has_url = url && url->is_string();
  // The URL is only shown when /status/url is a string; otherwise the JSON result carries null.
  out.line("✓ " + app + " is Running." + (has_url ? " URL: " + url->get<std::string>() : std::string()));
  out.success(json{{"app", app},
                   {"id", id},
                   {"phase", "Running"},
                   {"version", version},
                   {"url", has_url ? *url : json(nullptr)}});
  return std::nullopt;
}

void add_wait_flags(CLI::App& app, bool& detach, std::string& timeout) {
  app.add_flag("--detach", detach, "Return once the deploy is accepted, without waiting for the app to run");
  // capture_default_str puts the default ("5m" from DeployOptions) into the help text.
  app.add_option("--timeout", timeout, "How long to wait for the app to run, such as 90s or 10m")
      ->type_name("TIMEOUT")
      ->capture_default_str();
}

// The flags are bound to the DeployOptions kept in Options, and run_with pairs those options with
// cmd_deploy.
Run deploy_command(CLI::App& app, Options& options) {
  DeployOptions& o = options.get<DeployOptions>();
  app.add_option("--image", o.image, "Deploy this image instead of app.toml's [deploy] image")->type_name("IMAGE");
  add_wait_flags(app, o.detach, o.timeout);
  return run_with(o, cmd_deploy);
}

}  // namespace quelt

/*
 * Builds the {"spec": …} document from a parsed manifest. It picks the image (the override over
 * [deploy].image) and refuses a missing or blank one. It then copies env values, secret
 * references, size, replicas, health checks, cron and network settings into camelCase keys, adding
 * each optional setting only when the manifest has it. A static site also gets a "staticConfig"
 * object, and the keys it has no use for are removed at the end, so the order of the steps matters
 * only for that final erase.
 */
#include "deploy_spec.h"

#include "size_catalog.h"
#include "text.h"

namespace quelt {
namespace {

json strings(const std::vector<std::string>& items) {
  json out = json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

}  // namespace

Expected<json, CliError> deploy_spec(const AppToml& m, const std::optional<std::string>& image_override) {
  const bool is_static = m.kind == "static";
  // An override that holds a value wins even when it is blank; the check below then rejects it
  // rather than falling back to the manifest's image.
  const std::optional<std::string>& image = image_override ? image_override : m.deploy.image;
  if (!image || is_blank(*image)) {
    // A static site's image is its pushed artifact, passed in as the override, so reaching this
    // point without one is reported as an internal fault.
    if (is_static) {
      return fail(make_error(Code::Usage, "internal: a static deploy reached the spec builder without a pushed artifact"));
    }
    return fail(make_error(Code::Usage, "no image — set [deploy].image in app.toml or pass --image"));
  }

  auto [cpu_millis, memory_mb] = resolve_size(m.scale.size);
  json spec = json::object();
  spec["name"] = m.app;
  spec["kind"] = m.kind;
  spec["image"] = *image;
  spec["env"] = json::object();
  // Secret references are written after the plain values, so a key listed in both ends up as a
  // secretKeyRef.
  for (const auto& [key, value] : m.env) spec["env"][key] = value;
  for (const auto& [key, ref] : m.env_secrets)
    spec["env"][key] = {{"secretKeyRef", {{"key", ref.key}, {"name", ref.secret}}}};
  // Replicas default to 1 when the manifest leaves them out.
  spec["replicas"] = m.scale.replicas.value_or(1);
  spec["cpuMillis"] = cpu_millis;
  spec["memoryMb"] = memory_mb;
  if (m.scale.size) spec["size"] = *m.scale.size;
  if (m.http.port) spec["httpPort"] = *m.http.port;
  if (m.http.checks.path) spec["healthPath"] = *m.http.checks.path;
  if (m.http.checks.interval) {
    // A time that parse_duration_secs rejects is silently left out rather than failing the deploy;
    // "5m" becomes 300 and "30" stays 30.
    if (auto secs = parse_duration_secs(*m.http.checks.interval)) spec["healthIntervalS"] = *secs;
  }
  if (m.http.checks.timeout) {
    if (auto secs = parse_duration_secs(*m.http.checks.timeout)) spec["healthTimeoutS"] = *secs;
  }
  if (m.cron.schedule) spec["cronSchedule"] = *m.cron.schedule;
  if (m.cron.command) spec["cronCommand"] = strings(*m.cron.command);
  if (m.network.network) spec["network"] = *m.network.network;
  if (m.network.security_groups) spec["securityGroups"] = strings(*m.network.security_groups);

  if (is_static) {
    const StaticTable& site = m.static_site;
    spec["staticConfig"] = {
        {"spa", site.spa},
        {"notFound", site.not_found ? json(*site.not_found) : json(nullptr)},
        {"immutable", site.immutable ? strings(*site.immutable) : json(nullptr)},
    };
    // A static site is served by the platform itself: no port, probes or network of its own.
    for (const char* key : {"httpPort", "healthPath", "healthIntervalS", "healthTimeoutS", "network", "securityGroups"}) {
      spec.erase(key);
    }
  }
  // The finished fields are wrapped under a single "spec" key.
  return json{{"spec", std::move(spec)}};
}

}  // namespace quelt

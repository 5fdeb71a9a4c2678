/*
 * Builds a deployment's environment from its snapshot. resolve_app_env starts from the app's own
 * secret as of the deploy moment, then applies the spec's env entries, either as text or as keys
 * of a named secret from that same moment. deployment_environment finds the deployment whose
 * version matches the app's, resolves it, and turns the map into "NAME=value" entries.
 */
#include "resources/app_env.h"

namespace devplane {

quelt::Expected<std::map<std::string, std::string>, std::string> resolve_app_env(ResourceStore& store,
                                                                                 const std::string& project,
                                                                                 const quelt::json& spec,
                                                                                 std::int64_t deployed_at_ms) {
  std::map<std::string, std::string> env;
  const std::string app = quelt::read_string(spec, "/name");
  // When the app's own secret does not exist at that moment, the environment starts empty.
  if (auto own = store.secret_data_as_of(project, "app-" + app, deployed_at_ms)) env = std::move(*own);

  const quelt::json* members = quelt::find(spec, "/env");
  // With no env object in the spec, the app's own secret alone is the result.
  if (!members || !members->is_object()) return env;
  for (const auto& [key, value] : members->items()) {
    if (value.is_string()) {
      env[key] = value.get<std::string>();
      continue;
    }
    const std::string name = quelt::read_string(value, "/secretKeyRef/name");
    const std::string secret_key = quelt::read_string(value, "/secretKeyRef/key");
    // Any entry that is not text must name both a secret and a key, or the whole resolution fails.
    if (name.empty() || secret_key.empty())
      return quelt::fail("env." + key + " must be a text or a secretKeyRef with a name and a key");
    auto data = store.secret_data_as_of(project, name, deployed_at_ms);
    if (!data) return quelt::fail("env." + key + ": secret '" + name + "' does not exist");
    auto it = data->find(secret_key);
    if (it == data->end()) return quelt::fail("env." + key + ": secret '" + name + "' has no key '" + secret_key + "'");
    env[key] = it->second;
  }
  return env;
}

quelt::Expected<std::vector<std::string>, std::string> deployment_environment(Store& apps, ResourceStore& resources,
                                                                            const AppRow& app) {
  for (const quelt::json& d : apps.deployments(app.id)) {
    // The first deployment whose version equals app.version is used, together with its own
    // creation time.
    if (quelt::read_int(d, "/version") != app.version) continue;
    auto env = resolve_app_env(resources, app.project, d["spec"], quelt::read_int(d, "/createdMs"));
    if (!env) return quelt::fail(env.error());
    std::vector<std::string> out;
    // A std::map iterates in key order, so the entries come out sorted by name.
    for (const auto& [name, value] : *env) {
      // The two-character string is needed because a plain "=\0" literal would end at the NUL and
      // search for "=" alone.
      if (name.empty() || name.find_first_of(std::string("=\0", 2)) != std::string::npos)
        return quelt::fail("env." + name + " is not a variable name");
      if (value.find('\0') != std::string::npos) return quelt::fail("env." + name + " holds a NUL byte");
      out.push_back(name + "=" + value);
    }
    return out;
  }
  return quelt::fail("deployment v" + std::to_string(app.version) + " of " + app.name + " is not on record");
}

}  // namespace devplane

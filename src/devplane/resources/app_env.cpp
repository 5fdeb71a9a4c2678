#include "resources/app_env.h"

namespace devplane {

quelt::Expected<std::map<std::string, std::string>, std::string> resolve_app_env(ResourceStore& store,
                                                                                 const std::string& project,
                                                                                 const quelt::json& spec,
                                                                                 std::int64_t deployed_at_ms) {
  std::map<std::string, std::string> env;
  const std::string app = quelt::read_string(spec, "/name");
  if (auto own = store.secret_data_as_of(project, "app-" + app, deployed_at_ms)) env = std::move(*own);

  const quelt::json* members = quelt::find(spec, "/env");
  if (!members || !members->is_object()) return env;
  for (const auto& [key, value] : members->items()) {
    if (value.is_string()) {
      env[key] = value.get<std::string>();
      continue;
    }
    const std::string name = quelt::read_string(value, "/secretKeyRef/name");
    const std::string secret_key = quelt::read_string(value, "/secretKeyRef/key");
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

}  // namespace devplane

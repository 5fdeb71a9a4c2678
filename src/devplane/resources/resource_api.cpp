/*
 * Serves the project resource API over HTTP: secrets, an app's domains, managed service instances
 * with their endpoints, the fixed network and the service catalog. Each handler checks the
 * project, app or instance through the lookup helpers and validates the body's spec object. It
 * then reads or writes through the ResourceStore inside Resources and renders rows with a *_doc
 * function. Handlers answer through send_json or send_error and return right after the first error
 * they send. resource_routes binds all handlers to one shared ResourceRoutes, whose references
 * must outlive the returned routes.
 */
#include "resources/resource_api.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>

#include <httplib.h>

#include "api/http_reply.h"
#include "api/json_body.h"
#include "api/lookups.h"
#include "db/store.h"
#include "identity/crypto.h"
#include "identity/identity.h"
#include "iso_time.h"

namespace devplane {
namespace {

using quelt::json;
using Req = httplib::Request;
using Res = httplib::Response;

// What the routes of this surface read and change.
struct ResourceRoutes {
  // Both members are references; the struct owns neither.
  Resources& resources;
  Store& store;
};

// On a missing or non-object body or spec this has already answered, either with read_json_body's
// own reply or the 422 below, so callers only return on nullopt.
std::optional<json> read_spec(const Req& req, Res& res) {
  auto doc = read_json_body(req, res);
  if (!doc) return std::nullopt;
  const json* spec = doc->is_object() ? quelt::find(*doc, "/spec") : nullptr;
  if (!spec || !spec->is_object()) {
    send_error(res, 422, "body must be an object with a \"spec\" object");
    return std::nullopt;
  }
  return *spec;
}

Resources& resources(ResourceRoutes& c) { return c.resources; }

// ---- secrets ----

bool valid_secret_name(const std::string& name) {
  // Names are 1 to 128 characters of a-z, 0-9, '-', '.' and '_', starting with a letter or digit;
  // "db-url" passes, "DB" and "-x" fail.
  if (name.empty() || name.size() > 128 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

// The "data" member as a map of texts; false after answering 422.
bool read_data(const json& spec, SecretData& data, Res& res) {
  const json* d = quelt::find(spec, "/data");
  if (!d || !d->is_object()) return send_error(res, 422, "spec.data must be an object of texts"), false;
  for (const auto& [key, value] : d->items()) {
    // An empty key or one holding '=' or NUL is refused, and the first bad entry decides the error
    // message.
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos)
      return send_error(res, 422, "secret keys must be non-empty and hold no '=' or NUL"), false;
    if (!value.is_string()) return send_error(res, 422, "spec.data." + key + " must be a text"), false;
    data[key] = value.get<std::string>();
  }
  return true;
}

json secret_doc(const SecretRow& s) {
  // Carries key names but never values; only reveal_secret adds a data member.
  return {{"metadata",
           {{"id", s.id},
            {"version", s.version},
            {"project", s.project},
            {"createdAt", quelt::iso_time(s.created_ms)},
            {"updatedAt", quelt::iso_time(s.updated_ms)}}},
          {"spec", {{"name", s.name}, {"keys", s.keys}}}};
}

void get_secrets(ResourceRoutes& c, const Params& p, const Req&, Res& res) {
  if (!require_project(c.store, p[0], res)) return;
  json out = json::array();
  for (const auto& s : resources(c).store.secrets(p[0])) out.push_back(secret_doc(s));
  send_json(res, 200, out);
}

void post_secret(ResourceRoutes& c, const Params& p, const Req& req, Res& res) {
  auto spec = read_spec(req, res);
  // The body is checked before the project, so a malformed body gets 422 even for an unknown
  // project.
  if (!spec || !require_project(c.store, p[0], res)) return;
  const std::string name = quelt::read_string(*spec, "/name");
  if (!valid_secret_name(name))
    return send_error(res, 422, "spec.name must be 1 to 128 lower-case letters, digits, '-', '.' or '_'");
  SecretData data;
  if (!read_data(*spec, data, res)) return;
  auto& store = resources(c).store;
  // This check gives a plain 409; create_secret repeats it under its lock, so a concurrent create
  // with the same name still ends in 409 through made.error().
  if (store.secret_by_name(p[0], name)) return send_error(res, 409, "secret '" + name + "' already exists");
  auto made = store.create_secret(p[0], name, data);
  if (!made) return send_error(res, 409, made.error());
  // The event records the version the new row carries, 1 for a fresh secret.
  store.record_secret_event(*made, "created", kAccountId);
  send_json(res, 201, secret_doc(*made));
}

void patch_secret(ResourceRoutes& c, const Params& p, const Req& req, Res& res) {
  auto spec = read_spec(req, res);
  if (!spec || !require_project(c.store, p[0], res)) return;
  SecretData data;
  if (!read_data(*spec, data, res)) return;
  auto& store = resources(c).store;
  // replace_secret yields nullopt both for an unknown id and for a failed write, and both end here
  // as 404.
  auto updated = store.replace_secret(p[0], p[1], data);
  if (!updated) return send_error(res, 404, "secret '" + p[1] + "' not found in project " + p[0]);
  store.record_secret_event(*updated, "updated", kAccountId);
  send_json(res, 200, secret_doc(*updated));
}

void delete_secret(ResourceRoutes& c, const Params& p, const Req&, Res& res) {
  if (!require_project(c.store, p[0], res)) return;
  auto& store = resources(c).store;
  // The row is loaded before deleting so the response and the event can still show its name and
  // last version.
  auto row = store.secret(p[0], p[1]);
  if (!row || !store.delete_secret(p[0], p[1]))
    return send_error(res, 404, "secret '" + p[1] + "' not found in project " + p[0]);
  store.record_secret_event(*row, "deleted", kAccountId);
  send_json(res, 200, secret_doc(*row));
}

void reveal_secret(ResourceRoutes& c, const Params& p, const Req&, Res& res) {
  if (!require_project(c.store, p[0], res)) return;
  auto& store = resources(c).store;
  auto row = store.secret(p[0], p[1]);
  if (!row) return send_error(res, 404, "secret '" + p[1] + "' not found in project " + p[0]);
  // secret_data unseals the current version; nullopt here means the row exists but its values
  // could not be unsealed.
  auto data = store.secret_data(row->id);
  if (!data) return send_error(res, 500, "the secret's values cannot be opened with this state directory's key");
  // The reveal is recorded only once the values were opened, and before they are sent.
  store.record_secret_event(*row, "revealed", kAccountId);
  json out = json::object();
  for (const auto& [k, v] : *data) out[k] = v;
  json doc = secret_doc(*row);
  doc["data"] = out;
  send_json(res, 200, doc);
}

void get_secret_events(ResourceRoutes& c, const Params& p, const Req&, Res& res) {
  if (!require_project(c.store, p[0], res)) return;
  send_json(res, 200, resources(c).store.secret_events(p[0]));
}

// ---- domains ----

bool valid_hostname(const std::string& host) {
  // Labels are split on '.', each 1 to 63 letters, digits or inner hyphens, with at least two
  // labels: "api.example" passes; "localhost", "a..b", "a." and "-a.b" fail.
  if (host.empty() || host.size() > 253) return false;
  std::size_t labels = 0, start = 0;
  // The <= lets a trailing dot produce a final empty label, which the next check refuses.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string::npos) end = host.size();
    const std::string label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
    ++labels;
    start = end + 1;
  }
  return labels >= 2;
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Reads the file named by QUELT_DEVPLANE_HOSTS_FILE in hosts-file layout; the first line naming
// the host decides: true for an address starting 127. or equal to ::1, false for any other. It
// gives nullopt when the variable is unset or empty, the file cannot be read, or no line names the
// host; host must already be lower case.
std::optional<bool> hosts_file_answer(const std::string& host) {
  const char* path = std::getenv("QUELT_DEVPLANE_HOSTS_FILE");
  if (!path || !*path) return std::nullopt;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string address, name;
    if (!(words >> address)) continue;
    while (words >> name) {
      if (lower(name) == host) return address.rfind("127.", 0) == 0 || address == "::1";
    }
  }
  return std::nullopt;
}

json domain_doc(const DomainRow& d) {
  // Every rendering checks resolution afresh, which may query the system resolver; dnsState and
  // certificate follow that check, not a stored field.
  const bool verified = resolves_to_loopback(d.hostname);
  return {{"id", d.id},
          {"hostname", d.hostname},
          {"isDefault", d.is_default},
          {"dnsState", verified ? "verified" : "pending"},
          {"certificate", verified ? json("issued by quelt-devplane's local CA for " + d.hostname) : json(nullptr)},
          {"app", d.app_id},
          {"createdAt", quelt::iso_time(d.created_ms)}};
}

// The app's records, with its default record made on first sight.
std::vector<DomainRow> app_domains(ResourceRoutes& c, const AppRow& app) {
  auto& store = resources(c).store;
  auto rows = store.domains(app.id);
  bool has_default = false;
  for (const auto& d : rows) has_default = has_default || d.is_default;
  // Without a default row, {app name}.localhost is claimed; app web gets web.localhost. A record
  // holding that name for an app that no longer exists is cleared first, together with all of that
  // app's domains.
  if (!has_default) {
    const std::string host = app.name + ".localhost";
    auto holder = store.domain_by_host(host);
    if (holder && !c.store.app_by_id(holder->app_id)) store.remove_domains_of(holder->app_id);
    // When a live app already holds the name, no default is made and the rows come back without
    // one; a failed add_domain is ignored the same way.
    if (!holder || !c.store.app_by_id(holder->app_id)) {
      (void)store.add_domain(app.project, app.id, host, true);
      rows = store.domains(app.id);
    }
  }
  return rows;
}

void get_domains(ResourceRoutes& c, const Params& p, const Req&, Res& res) {
  auto app = require_app(c.store, p, res);
  if (!app) return;
  json out = json::array();
  for (const auto& d : app_domains(c, *app)) out.push_back(domain_doc(d));
  send_json(res, 200, out);
}

void post_domain(ResourceRoutes& c, const Params& p, const Req& req, Res& res) {
  auto spec = read_spec(req, res);
  if (!spec) return;
  auto app = require_app(c.store, p, res);
  if (!app) return;
  // Making the default first means posting the app's own {name}.localhost meets the
  // already-attached branch instead of adding a second, non-default row.
  app_domains(c, *app);
  const std::string host = quelt::read_string(*spec, "/hostname");
  if (!valid_hostname(host))
    return send_error(res, 422,
                      "spec.hostname must be a DNS name: two or more labels of letters, digits and inner hyphens");
  auto& store = resources(c).store;
  // The store matches hostnames in lower case, so API.example and api.example are the same host
  // here.
  if (auto holder = store.domain_by_host(host)) {
    if (!c.store.app_by_id(holder->app_id)) {
      store.remove_domains_of(holder->app_id);  // its app is gone
    } else {
      return send_error(res, 409,
                        holder->app_id == app->id ? "hostname " + host + " is already attached to this app"
                                                  : "hostname " + host + " is attached to another app");
    }
  }
  auto added = store.add_domain(app->project, app->id, host, false);
  // A clash on the store's unique hostname column, e.g. from a concurrent request, is reported as
  // attached to another app.
  if (!added) return send_error(res, 409, "hostname " + host + " is attached to another app");
  send_json(res, 201, domain_doc(*added));
}

void delete_domain(ResourceRoutes& c, const Params& p, const Req&, Res& res) {
  auto app = require_app(c.store, p, res);
  if (!app) return;
  // Searching only this app's rows means the id of another app's domain gives 404 instead of
  // removing it.
  for (const auto& d : app_domains(c, *app)) {
    if (d.id != p[2]) continue;
    if (d.is_default) return send_error(res, 409, "the default domain " + d.hostname + " cannot be removed");
    resources(c).store.remove_domain(app->id, d.id);
    return send_json(res, 200, domain_doc(d));
  }
  send_error(res, 404, "domain '" + p[2] + "' not found on app " + app->name);
}

// ---- services ----

const char* kNetworkId = "net-paas";

json instance_doc(const InstanceRow& r) {
  // status_message appears only when non-empty; address, port and nodes only when the phase is
  // Ready.
  json status = {{"phase", r.phase}};
  if (!r.message.empty()) status["status_message"] = r.message;
  if (r.phase == "Ready") {
    status["address"] = r.vip;
    status["port"] = r.port;
    if (!r.replica_vip.empty()) {
      // The write address stays with whichever node is the primary.
      status["replicaAddress"] = r.replica_vip;
      // role_of_primary "replica" means node 2 now holds the primary role; addresses follow the
      // roles, so for a swapped pair node 1 lists replica_vip, node 2 lists vip, and address is
      // vip either way.
      const bool swapped = r.role_of_primary == "replica";
      status["nodes"] = json::array({{{"node", 1}, {"role", swapped ? "replica" : "primary"},
                                      {"address", swapped ? r.replica_vip : r.vip}},
                                     {{"node", 2}, {"role", swapped ? "primary" : "replica"},
                                      {"address", swapped ? r.vip : r.replica_vip}}});
    }
  }
  return {{"metadata", {{"id", r.id}, {"project", r.project}, {"createdAt", quelt::iso_time(r.created_ms)}}},
          {"spec", {{"name", r.name}, {"offering", r.offering}, {"plan", r.plan}, {"params", r.params}}},
          {"status", status}};
}

json endpoint_doc(const EndpointRow& e, const std::optional<InstanceRow>& instance) {
  // vip and port are filled only for a Ready instance; otherwise, or when the instance is gone,
  // they are "" and 0.
  const bool ready = instance && instance->phase == "Ready";
  return {{"metadata", {{"id", e.id}, {"createdAt", quelt::iso_time(e.created_ms)}}},
          {"spec", {{"instance", e.instance_id}, {"network", e.network}, {"securityGroups", e.security_groups}}},
          {"status", {{"vip", ready ? instance->vip : ""}, {"port", ready ? instance->port : 0}}}};
}

// Returns nullopt after answering 404, or after require_project's own error.
std::optional<InstanceRow> require_instance(ResourceRoutes& c, const Params& p, Res& res) {
  if (!require_project(c.store, p[0], res)) return std::nullopt;
  auto row = resources(c).store.instance(p[0], p[1]);
  if (!row) send_error(res, 404, "service instance '" + p[1] + "' not found in project " + p[0]);
  return row;
}

void get_catalog(ResourceRoutes& c, const Params& p, const Req&, Res& res) {
  if (require_project(c.store, p[0], res)) send_json(res, 200, service_catalog());
}

void get_networks(ResourceRoutes& c, const Params& p, const Req&, Res& res) {
  if (!require_project(c.store, p[0], res)) return;
  send_json(res, 200,
       json::array({{{"metadata", {{"id", kNetworkId}, {"project", p[0]}}},
                     {"spec", {{"name", "paas"}, {"default", true}, {"cidr", "127.0.0.0/8"}}}}}));
}

void get_instances(ResourceRoutes& c, const Params& p, const Req&, Res& res) {
  if (!require_project(c.store, p[0], res)) return;
  json out = json::array();
  for (const auto& r : resources(c).store.instances(p[0])) out.push_back(instance_doc(r));
  send_json(res, 200, out);
}

void post_instance(ResourceRoutes& c, const Params& p, const Req& req, Res& res) {
  auto spec = read_spec(req, res);
  if (!spec || !require_project(c.store, p[0], res)) return;
  InstanceRow row;
  row.project = p[0];
  row.name = quelt::read_string(*spec, "/name");
  row.offering = quelt::read_string(*spec, "/offering");
  row.plan = quelt::read_string(*spec, "/plan");
  const json* params = quelt::find(*spec, "/params");
  row.params = params ? *params : json::object();
  row.phase = "Pending";
  // Checks run as offering, plan, check_order's offering-specific rules, then the failover rule;
  // the first failure answers 422 and nothing is stored.
  if (row.offering != "postgres" && row.offering != "valkey")
    return send_error(res, 422, "spec.offering must be the id of a catalog entry: postgres or valkey");
  if (row.plan != "dev") return send_error(res, 422, "spec.plan must be dev, the one plan of this platform");
  if (auto problem = check_order(row.offering, row.name, row.params)) return send_error(res, 422, *problem);
  // Topology defaults to single, so any autoFailover key, even false, needs params.topology
  // "replica".
  if (quelt::read_string(row.params, "/topology", "single") != "replica" && row.params.contains("autoFailover"))
    return send_error(res, 422, "automatic failover needs the replica topology");
  auto& r = resources(c);
  // The name scan gives a clear 409; the table's UNIQUE(project, name) still rejects a concurrent
  // duplicate through add_instance's error.
  for (const auto& other : r.store.instances(p[0]))
    if (other.name == row.name) return send_error(res, 409, "service instance '" + row.name + "' already exists");
  auto added = r.store.add_instance(row);
  if (!added) return send_error(res, 409, added.error());
  // The row is stored as Pending before the services are poked, and the response shows that
  // Pending row.
  r.services->poke();
  send_json(res, 201, instance_doc(*added));
}

void get_instance(ResourceRoutes& c, const Params& p, const Req&, Res& res) {
  if (auto row = require_instance(c, p, res)) send_json(res, 200, instance_doc(*row));
}

void patch_instance(ResourceRoutes& c, const Params& p, const Req& req, Res& res) {
  auto spec = read_spec(req, res);
  if (!spec) return;
  auto row = require_instance(c, p, res);
  if (!row) return;
  const json* params = quelt::find(*spec, "/params");
  // The spec must hold params and nothing else, e.g. {"params":{"autoFailover":true}}; name,
  // offering, plan and the other params stay fixed.
  if (spec->size() != 1 || !params || !params->is_object())
    return send_error(res, 422, "only spec.params.autoFailover and autoFailoverGraceSeconds can change");
  for (const auto& [key, value] : params->items())
    if (key != "autoFailover" && key != "autoFailoverGraceSeconds")
      return send_error(res, 422, "spec.params." + key + " is fixed for the life of the instance");
  json merged = row->params;
  const json* on = quelt::find(*params, "/autoFailover");
  if (on && !on->is_boolean()) return send_error(res, 422, "spec.params.autoFailover must be a boolean");
  if (on) merged["autoFailover"] = *on;
  // A null grace erases the key from the stored params; any other value is left for check_order to
  // judge.
  if (params->contains("autoFailoverGraceSeconds")) {
    const json& g = (*params)["autoFailoverGraceSeconds"];
    if (g.is_null()) merged.erase("autoFailoverGraceSeconds");
    else merged["autoFailoverGraceSeconds"] = g;
  }
  if (auto problem = check_order(row->offering, row->name, merged)) return send_error(res, 422, *problem);
  // Unlike post_instance, only autoFailover true needs the replica topology here, so turning
  // failover off is allowed on any instance.
  if (merged.value("autoFailover", false) && quelt::read_string(merged, "/topology", "single") != "replica")
    return send_error(res, 422, "automatic failover needs the replica topology");
  // Only params change; save_instance writes the row's other fields back as they were read.
  row->params = merged;
  resources(c).store.save_instance(*row);
  send_json(res, 200, instance_doc(*row));
}

void delete_instance(ResourceRoutes& c, const Params& p, const Req&, Res& res) {
  auto row = require_instance(c, p, res);
  if (!row) return;
  // On failure nothing is reported as deleted; on success the answer reuses the row read before
  // destroying, with status replaced by phase Deleted.
  auto done = resources(c).services->destroy(*row);
  if (!done) return send_error(res, 500, "could not destroy " + row->name + ": " + done.error());
  json doc = instance_doc(*row);
  doc["status"] = {{"phase", "Deleted"}};
  send_json(res, 200, doc);
}

void get_instance_endpoints(ResourceRoutes& c, const Params& p, const Req&, Res& res) {
  auto row = require_instance(c, p, res);
  if (!row) return;
  json out = json::array();
  if (auto e = resources(c).store.endpoint_of(row->id)) out.push_back(endpoint_doc(*e, row));
  send_json(res, 200, out);
}

void post_instance_endpoint(ResourceRoutes& c, const Params& p, const Req& req, Res& res) {
  auto spec = read_spec(req, res);
  if (!spec) return;
  auto row = require_instance(c, p, res);
  if (!row) return;
  const std::string network = quelt::read_string(*spec, "/network");
  // The network may be named by its id net-paas or its name paas; the row always stores the id.
  if (network != kNetworkId && network != "paas")
    return send_error(res, 404, "network '" + network + "' not found in " + p[0]);
  EndpointRow e;
  e.project = p[0];
  e.instance_id = row->id;
  e.network = kNetworkId;
  if (const json* groups = quelt::find(*spec, "/securityGroups")) {
    if (!groups->is_array()) return send_error(res, 422, "spec.securityGroups must be an array of texts");
    for (const json& g : *groups) {
      if (!g.is_string()) return send_error(res, 422, "spec.securityGroups must be an array of texts");
      e.security_groups.push_back(g.get<std::string>());
    }
  }
  auto& store = resources(c).store;
  // One endpoint per instance: this check answers 409, and the endpoints table's UNIQUE
  // instance_id rejects a concurrent second one.
  if (store.endpoint_of(row->id)) return send_error(res, 409, "the instance already has an endpoint");
  auto added = store.add_endpoint(e);
  if (!added) return send_error(res, 409, added.error());
  send_json(res, 201, endpoint_doc(*added, row));
}

void get_project_endpoints(ResourceRoutes& c, const Params& p, const Req&, Res& res) {
  if (!require_project(c.store, p[0], res)) return;
  auto& store = resources(c).store;
  json out = json::array();
  // An endpoint whose instance row is gone renders with an empty vip and port 0.
  for (const auto& e : store.endpoints(p[0])) out.push_back(endpoint_doc(e, store.instance(p[0], e.instance_id)));
  send_json(res, 200, out);
}

}  // namespace

bool resolves_to_loopback(const std::string& hostname) {
  const std::string host = lower(hostname);
  // localhost and any name ending in .localhost count as loopback without lookup; the size > 10
  // test keeps ".localhost" alone out.
  if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) return true;
  // A hosts-file answer, true or false, is final; only a name the file does not list reaches
  // getaddrinfo.
  if (auto answer = hosts_file_answer(host)) return *answer;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool loopback = false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      loopback = loopback || (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      loopback = loopback || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
  }
  ::freeaddrinfo(found);
  return loopback;
}

quelt::Expected<std::unique_ptr<Resources>, std::string> open_resources(const std::string& state_dir,
                                                                        int failover_grace_s,
                                                                        const std::string& postgres_base) {
  // The key must open before the database, since the store keeps the box to seal and unseal
  // values. Services gets a reference to r->store, which stays put because r is heap-allocated and
  // only the pointer moves on return.
  auto box = SecretBox::open(state_dir + "/secrets.key");
  if (!box) return quelt::fail(box.error());
  auto r = std::make_unique<Resources>();
  if (auto opened = r->store.open(state_dir + "/resources.db", *box); !opened) return quelt::fail(opened.error());
  ServicesConfig config;
  config.state_dir = state_dir;
  config.failover_grace_s = failover_grace_s;
  config.postgres_base = postgres_base;
  r->services = std::make_unique<Services>(config, r->store);
  return r;
}

std::vector<Route> resource_routes(Resources& resources, Store& store) {
  // All routes share this one ResourceRoutes; it holds references, so resources and store must
  // outlive every returned route.
  auto s = std::make_shared<ResourceRoutes>(ResourceRoutes{resources, store});
  return {
      {"GET", "/v1/projects/{project}/secrets", "Secrets of a project: names, versions and key names (never values)",
       true, "", with(s, get_secrets)},
      {"POST", "/v1/projects/{project}/secrets", "Create a secret from spec.name and spec.data", true, "",
       with(s, post_secret)},
      {"PATCH", "/v1/projects/{project}/secrets/{secret}", "Replace a secret's data (a new version)", true, "",
       with(s, patch_secret)},
      {"DELETE", "/v1/projects/{project}/secrets/{secret}", "Delete a secret", true, "", with(s, delete_secret)},
      {"POST", "/v1/projects/{project}/secrets/{secret}/reveal", "A secret's values (recorded as an event)", true, "",
       with(s, reveal_secret)},
      {"GET", "/v1/projects/{project}/secret-events", "Who created, changed, revealed or deleted which secret", true,
       "", with(s, get_secret_events)},
      {"GET", "/v1/projects/{project}/apps/{app}/domains", "An app's domains with their DNS and certificate state",
       true, "", with(s, get_domains)},
      {"POST", "/v1/projects/{project}/apps/{app}/domains", "Attach spec.hostname to the app", true, "",
       with(s, post_domain)},
      {"DELETE", "/v1/projects/{project}/apps/{app}/domains/{domain}", "Detach a domain (not the default one)", true,
       "", with(s, delete_domain)},
      {"GET", "/v1/projects/{project}/service-catalog", "The managed service offerings", true, "",
       with(s, get_catalog)},
      {"GET", "/v1/projects/{project}/networks", "The project's networks", true, "", with(s, get_networks)},
      {"GET", "/v1/projects/{project}/service-instances", "Managed service instances", true, "",
       with(s, get_instances)},
      {"POST", "/v1/projects/{project}/service-instances", "Order an instance: spec.name, offering, plan, params",
       true, "", with(s, post_instance)},
      {"GET", "/v1/projects/{project}/service-instances/{instance}", "One instance and its phase", true, "",
       with(s, get_instance)},
      {"PATCH", "/v1/projects/{project}/service-instances/{instance}",
       "Change spec.params.autoFailover and autoFailoverGraceSeconds", true, "", with(s, patch_instance)},
      {"DELETE", "/v1/projects/{project}/service-instances/{instance}",
       "Destroy an instance with its data, endpoint and credential secret", true, "", with(s, delete_instance)},
      {"GET", "/v1/projects/{project}/service-instances/{instance}/endpoints", "The instance's endpoint", true, "",
       with(s, get_instance_endpoints)},
      {"POST", "/v1/projects/{project}/service-instances/{instance}/endpoints",
       "Expose the instance in spec.network", true, "", with(s, post_instance_endpoint)},
      {"GET", "/v1/projects/{project}/service-endpoints", "Every endpoint of the project", true, "",
       with(s, get_project_endpoints)},
  };
}

}  // namespace devplane

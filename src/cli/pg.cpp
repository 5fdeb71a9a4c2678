// `pg` (hidden alias `db`): managed databases next to a project's apps. An order
// names a catalog offering and a plan; the platform provisions the instance, the
// client wires a private endpoint into one of the project's networks and waits
// until the database can be used: Ready, with an address, and with a connection
// string in the project secret "svc-{name}". `connect` then hands this process
// over to the engine's own client, the password in its environment.
#include "pg.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "clock.h"
#include "command_table.h"
#include "command_tree.h"
#include "connection_uri.h"
#include "context.h"
#include "program_exec.h"
#include "session.h"
#include "text.h"
#include "url.h"

namespace quelt {
namespace {

// Used together in cmd_pg_create's wait: one round every 2 seconds, until 180 seconds after the
// wait began.
constexpr auto kPollInterval = std::chrono::seconds(2);
constexpr auto kReadyWait = std::chrono::seconds(180);

// The database "orders" keeps its connection string in the secret "svc-orders"; pg_reveal_uri and
// attach find it by this name.
std::string secret_name(const std::string& name) { return "svc-" + name; }

// Returns a pointer into list, valid only while list lives. The first item whose /spec/name is a
// string equal to name wins. A non-array list, or no match, gives nullptr.
const json* pg_find_instance(const json& list, const std::string& name) {
  if (!list.is_array()) return nullptr;
  for (const json& item : list) {
    if (has_string(item, "/spec/name") && read_string(item, "/spec/name") == name) return &item;
  }
  return nullptr;
}

// Lists the project's secrets, takes the id of the one named by secret_name, then posts to its
// reveal path and reads /data/uri. Both "not found" cases return Code::NotFound, which
// cmd_pg_create's wait treats as a reason to keep waiting.
Expected<std::string, CliError> pg_reveal_uri(const Api& api, const std::string& project, const std::string& name) {
  Expected<json, CliError> secrets = api.get(api_path("/v1/projects/{}/secrets", {project}));
  if (!secrets) return fail(secrets.error());
  const std::string wanted = secret_name(name);
  std::optional<std::string> id;
  if (secrets->is_array()) {
    for (const json& s : *secrets) {
      // The first secret with the wanted name and a string id is taken.
      if (read_string(s, "/spec/name") == wanted && has_string(s, "/metadata/id")) {
        id = read_string(s, "/metadata/id");
        break;
      }
    }
  }
  if (!id) {
    // No secret yet, or no such database at all: the instances tell which.
    Expected<json, CliError> instances = api.get(api_path("/v1/projects/{}/service-instances", {project}));
    if (!instances) return fail(instances.error());
    if (!pg_find_instance(*instances, name)) return fail(make_error(Code::NotFound, "no database '" + name + "'"));
    return fail(make_error(Code::NotFound, "credential secret for '" + name + "' not ready yet"));
  }
  Expected<json, CliError> revealed =
      api.post(api_path("/v1/projects/{}/secrets/{}/reveal", {project, *id}), json::object());
  if (!revealed) return fail(revealed.error());
  return read_string(*revealed, "/data/uri");
}

// With --network, a network is matched by id first and then by name. Without it, the first network
// whose /spec/default is true is taken, then one named "paas", then the only one. E.g. with [x
// named "paas", y with default true] and no --network, y wins because the default is looked for
// first.
Expected<std::string, CliError> resolve_pg_network(const Api& api, const std::string& project,
                                                   const std::optional<std::string>& wanted) {
  Expected<json, CliError> got = api.get(api_path("/v1/projects/{}/networks", {project}));
  if (!got) return fail(got.error());
  // A non-array answer counts as no networks, which without --network ends in the "no network"
  // usage error.
  const json networks = got->is_array() ? *got : json::array();
  const json* chosen = nullptr;
  if (wanted) {
    for (const json& n : networks) {
      if (has_string(n, "/metadata/id") && read_string(n, "/metadata/id") == *wanted) {
        chosen = &n;
        break;
      }
    }
    // Any id match beats every name match, even one that comes earlier in the list.
    for (const json& n : networks) {
      if (chosen) break;
      if (has_string(n, "/spec/name") && read_string(n, "/spec/name") == *wanted) chosen = &n;
    }
    if (!chosen) return fail(make_error(Code::NotFound, "network '" + *wanted + "' not found in " + project));
  } else {
    for (const json& n : networks) {
      const json* is_default = find(n, "/spec/default");
      // Only a JSON true counts; a string "true" does not.
      if (is_default && *is_default == true) {
        chosen = &n;
        break;
      }
    }
    for (const json& n : networks) {
      if (chosen) break;
      if (has_string(n, "/spec/name") && read_string(n, "/spec/name") == "paas") chosen = &n;
    }
    // A single network is taken even if it is neither default nor named "paas".
    if (!chosen && networks.size() == 1) chosen = &networks[0];
    if (!chosen && networks.empty())
      return fail(make_error(Code::Usage, "no network in this project — create one first or pass --network"));
    if (!chosen) return fail(make_error(Code::Usage, "multiple networks — pass --network"));
  }
  // Returns the id even when the network was matched by name.
  return read_string(*chosen, "/metadata/id");
}

// The parameters of an order; null when none is set.
json order_params(const PgCreateOptions& c) {
  // Only options that were set are copied. The caller leaves params out of the order when the
  // object is empty.
  json params = json::object();
  if (c.topology) params["topology"] = *c.topology;
  json persistence = json::object();
  if (c.fsync) persistence["fsync"] = *c.fsync;
  if (c.persistence) persistence["mode"] = *c.persistence;
  // persistence is nested only when --fsync or --persistence was given.
  if (!persistence.empty()) params["persistence"] = persistence;
  // A comparison of an empty optional with "replica" is false, so --auto-failover without
  // --topology replica is left out of the order, and --failover-after with it. E.g. --topology
  // replica --auto-failover --failover-after 30 adds autoFailover true and
  // autoFailoverGraceSeconds 30.
  if (c.auto_failover && c.topology == "replica") {
    params["autoFailover"] = true;
    if (c.failover_after) params["autoFailoverGraceSeconds"] = *c.failover_after;
  }
  return params;
}

// The catalog name of an offering id, for messages; the id itself when unknown.
std::string offering_name(const json& catalog, const std::string& id) {
  if (catalog.is_array()) {
    for (const json& entry : catalog) {
      // The first catalog entry with this id and a string name gives the name.
      if (read_string(entry, "/metadata/id") == id && has_string(entry, "/spec/name"))
        return read_string(entry, "/spec/name");
    }
  }
  return id;
}

std::string first_endpoint_vip(const json& endpoints) {
  // Only the first endpoint is read. The empty string it returns when there is none is what the
  // wait loop treats as "no address yet".
  return endpoints.is_array() && !endpoints.empty() ? read_string(endpoints[0], "/status/vip") : std::string();
}

// The project and the client every pg command starts from.
struct PgContext {
  std::string project;
  Api api;
};

// Resolves only up to the project step, since pg commands need no app. A missing project is
// reported before the API client is made.
Expected<PgContext, CliError> pg_context(Session& s) {
  Expected<AppContext, CliError> ctx = s.context(ContextStep::Project);
  if (!ctx) return fail(ctx.error());
  Expected<Api, CliError> api = s.api();
  if (!api) return fail(api.error());
  return PgContext{ctx->project, std::move(*api)};
}

// Validates the options, maps the offering name to its catalog id, and resolves the network. It
// then reuses or orders the instance, makes sure an endpoint exists, and waits unless --detach was
// given.
MaybeError cmd_pg_create(Session& s, const PgCreateOptions& c) {
  const Output& out = s.out();
  Expected<PgContext, CliError> pg = pg_context(s);
  if (!pg) return pg.error();
  const Api& api = pg->api;
  const std::string& project = pg->project;
  // Checked before any request, so a refused combination costs no call.
  if (c.topology == "replica" && c.persistence == "none") {
    return make_error(Code::Usage,
                      "--topology replica needs a persistence mode: a restarted non-persistent primary comes back "
                      "empty and its replica resyncs the void over the last surviving copy. Use --topology single "
                      "for a pure cache, or give the pair a persistence mode.");
  }
  Expected<json, CliError> catalog = api.get(api_path("/v1/projects/{}/service-catalog", {project}));
  if (!catalog) return catalog.error();
  std::optional<std::string> offering;
  if (catalog->is_array()) {
    for (const json& entry : *catalog) {
      // The offering is matched by its catalog name, but the order carries its id.
      if (has_string(entry, "/spec/name") && read_string(entry, "/spec/name") == c.offering) {
        offering = read_string(entry, "/metadata/id");
        break;
      }
    }
  }
  if (!offering)
    return make_error(Code::NotFound,
                      "no offering '" + c.offering + "' in the catalog — ask an operator to publish one");

  // The network is settled before anything is ordered, so an order refused for
  // its network leaves no instance behind.
  Expected<std::string, CliError> network = resolve_pg_network(api, project, c.network);
  if (!network) return network.error();

  const std::string instances_path = api_path("/v1/projects/{}/service-instances", {project});
  Expected<json, CliError> instances = api.get(instances_path);
  if (!instances) return instances.error();
  std::string id;
  if (const json* existing = pg_find_instance(*instances, c.name)) {
    // Re-running create continues with the same database; a database of that name
    // but of another engine or plan is never handed back in its place.
    std::string have_offering = read_string(*existing, "/spec/offering", *offering);
    std::string have_plan = read_string(*existing, "/spec/plan", c.plan);
    // Only offering and plan are compared; topology, persistence and the other order parameters
    // are not.
    if ((have_offering != *offering && have_offering != c.offering) || have_plan != c.plan) {
      return make_error(Code::Conflict, "database '" + c.name + "' already exists as " +
                                            offering_name(*catalog, have_offering) + "/" + have_plan +
                                            " — destroy it first or choose another name");
    }
    id = read_string(*existing, "/metadata/id");
  } else {
    json spec = {{"name", c.name}, {"offering", *offering}, {"plan", c.plan}};
    if (json params = order_params(c); !params.empty()) spec["params"] = std::move(params);
    Expected<json, CliError> ordered = api.post(instances_path, json{{"spec", std::move(spec)}});
    if (!ordered) return ordered.error();
    id = read_string(*ordered, "/metadata/id");
  }
  // Both branches can leave id empty when the answer lacks /metadata/id.
  if (id.empty()) return make_error(Code::Failure, "bad response: the instance of '" + c.name + "' has no id");
  // Printed for a database that already existed as well as for a new one.
  out.line("✓ Ordered " + c.name + " (" + c.offering + "/" + c.plan + ").");

  const std::string instance_path = api_path("/v1/projects/{}/service-instances/{}", {project, id});
  Expected<json, CliError> endpoints = api.get(instance_path + "/endpoints");
  if (!endpoints) return endpoints.error();
  const json* first = endpoints->is_array() && !endpoints->empty() ? &(*endpoints)[0] : nullptr;
  // An endpoint already in some network is kept and only reported. --network and --security-group
  // are then not applied to it.
  if (first && has_string(*first, "/spec/network")) {
    std::string there = read_string(*first, "/spec/network");
    if (there != *network) out.line("• " + c.name + " is already reachable in network " + there + "; leaving it there.");
  } else {
    json spec = {{"network", *network}};
    if (!c.security_groups.empty()) spec["securityGroups"] = c.security_groups;
    Expected<json, CliError> made = api.post(instance_path + "/endpoints", json{{"spec", std::move(spec)}});
    if (!made) return made.error();
    out.line("✓ Wiring private endpoint into your network…");
  }

  // Returns once the order and endpoint are in place, without polling.
  if (c.detach) {
    out.success(json{{"detached", true}, {"instance", id}, {"name", c.name}});
    return std::nullopt;
  }

  // Usable means Ready, with an address, and with a connection string to hand out.
  const Poll poll(s.clock(), kPollInterval, s.clock().now() + kReadyWait);
  std::string phase;
  std::string waiting_for;
  while (true) {
    Expected<json, CliError> instance = api.get(instance_path);
    if (!instance) return instance.error();
    phase = read_string(*instance, "/status/phase");
    // Failed ends the wait at once; every other phase keeps polling until the deadline.
    if (phase == "Failed")
      return make_error(Code::Failure,
                        "provisioning failed: " + read_string(*instance, "/status/status_message", "unknown"));
    Expected<json, CliError> eps = api.get(instance_path + "/endpoints");
    if (!eps) return eps.error();
    std::string vip = first_endpoint_vip(*eps);
    // Reset every round, so a timeout reports what the last round lacked, e.g. "(phase Ready, no
    // credentials yet)".
    waiting_for.clear();
    if (phase == "Ready" && vip.empty()) waiting_for = ", no endpoint address yet";
    if (phase == "Ready" && !vip.empty()) {
      Expected<std::string, CliError> uri = pg_reveal_uri(api, project, c.name);
      // NotFound means the secret does not exist yet, so the loop keeps waiting; any other error
      // ends the command.
      if (!uri && uri.error().code != Code::NotFound) return uri.error();
      // An empty connection string is also treated as not yet ready.
      if (uri && !uri->empty()) {
        out.line("✓ " + c.name + " is ready at " + vip + ".");
        // The password stays off the screen (and out of logs of it); `pg uri` reveals it.
        std::string shown = redact_password(*uri);
        out.line("  DATABASE_URL = " + shown + (shown == *uri ? "" : "  (quelt pg uri " + c.name + " shows it in full)"));
        out.line("  reference it in an app:  quelt pg attach " + c.name);
        out.success(json{{"instance", id},
                         {"name", c.name},
                         {"phase", phase},
                         {"secret", secret_name(c.name)},
                         {"uri", *uri},
                         {"vip", vip}});
        return std::nullopt;
      }
      waiting_for = ", no credentials yet";
    }
    // When poll.next() reports the wait is over, the last round's phase and missing piece go into
    // the error.
    if (!poll.next())
      return make_error(Code::DeployFailed, "timed out waiting for " + c.name + " (phase " + phase + waiting_for + ")");
  }
}

MaybeError cmd_pg_failover(Session& s, const PgFailoverOptions& c) {
  const Output& out = s.out();
  Expected<PgContext, CliError> pg = pg_context(s);
  if (!pg) return pg.error();
  const Api& api = pg->api;
  const std::string& project = pg->project;
  // Trimmed and lowercased, so " ON " is accepted as "on".
  std::string state(trim(c.state));
  for (char& ch : state) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  bool on;
  if (state == "on" || state == "yes" || state == "true" || state == "enable" || state == "enabled") {
    on = true;
  } else if (state == "off" || state == "no" || state == "false" || state == "disable" || state == "disabled") {
    on = false;
  } else {
    return make_error(Code::Usage, "expected `on` or `off`, got '" + c.state + "'");
  }
  // --after is refused with `off` rather than ignored.
  if (!on && c.after) return make_error(Code::Usage, "--after only means something with `on`");

  Expected<json, CliError> instances = api.get(api_path("/v1/projects/{}/service-instances", {project}));
  if (!instances) return instances.error();
  const json* instance = pg_find_instance(*instances, c.name);
  if (!instance) return make_error(Code::NotFound, "no database '" + c.name + "'");
  std::string id = read_string(*instance, "/metadata/id");

  // With `off`, or with `on` but no --after, the grace is sent as JSON null rather than left out.
  json grace = on && c.after ? json(*c.after) : json(nullptr);
  Expected<json, CliError> patched =
      api.patch(api_path("/v1/projects/{}/service-instances/{}", {project, id}),
                json{{"spec", {{"params", {{"autoFailover", on}, {"autoFailoverGraceSeconds", grace}}}}}});
  if (!patched) return patched.error();

  if (on) {
    const json* secs = find(*patched, "/spec/params/autoFailoverGraceSeconds");
    // Only a non-negative integer in the answer is shown in seconds, e.g. 30 becomes "30 s";
    // anything else is shown as the provider's default.
    bool known = secs && secs->is_number_integer() && (secs->is_number_unsigned() || secs->get<std::int64_t>() >= 0);
    std::string after = known ? std::to_string(secs->get<std::uint64_t>()) + " s" : "the provider's default";
    out.line("✓ " + c.name + ": the platform promotes the replica after " + after + " of an unreachable primary.");
    out.line("  It promotes only when the replica also reports its link down; the unreplicated tail is discarded.");
  } else {
    out.line("✓ " + c.name +
             ": automatic failover off — nothing moves the write address until you promote the replica yourself.");
  }
  const json* params = find(*patched, "/spec/params");
  // params is null when the answer has no /spec/params.
  out.success(json{{"autoFailover", on}, {"name", c.name}, {"params", params ? *params : json(nullptr)}});
  return std::nullopt;
}

// Makes two requests, instances and endpoints, and pairs them by matching /spec/instance to the
// instance id. The first matching endpoint's vip is shown, or "-" when there is none.
MaybeError cmd_pg_list(Session& s, const NoOptions&) {
  const Output& out = s.out();
  Expected<PgContext, CliError> pg = pg_context(s);
  if (!pg) return pg.error();
  const Api& api = pg->api;
  const std::string& project = pg->project;
  Expected<json, CliError> instances = api.get(api_path("/v1/projects/{}/service-instances", {project}));
  if (!instances) return instances.error();
  Expected<json, CliError> endpoints = api.get(api_path("/v1/projects/{}/service-endpoints", {project}));
  if (!endpoints) return endpoints.error();
  if (instances->is_array()) {
    for (const json& instance : *instances) {
      std::string vip = "-";
      if (endpoints->is_array()) {
        for (const json& ep : *endpoints) {
          if (has_string(ep, "/spec/instance") && has_string(instance, "/metadata/id") &&
              read_string(ep, "/spec/instance") == read_string(instance, "/metadata/id")) {
            vip = read_string(ep, "/status/vip", "-");
            break;
          }
        }
      }
      std::string name = read_string(instance, "/spec/name", "?");
      std::string phase = read_string(instance, "/status/phase", "?");
      // Pads name to 20 columns and phase to 12; longer values are kept whole, not cut.
      name.resize(std::max<std::size_t>(name.size(), 20), ' ');
      phase.resize(std::max<std::size_t>(phase.size(), 12), ' ');
      out.line(name + " " + phase + " " + vip);
    }
  }
  // JSON output is the raw instance list, not the table rows.
  out.success(std::move(*instances));
  return std::nullopt;
}

MaybeError cmd_pg_destroy(Session& s, const PgNameOptions& c) {
  const Output& out = s.out();
  const std::string& name = c.name;
  // A destructive command asks for --yes in both modes: an agent in JSON mode gets
  // the same refusal a person does, before anything is read.
  if (!c.yes) return make_error(Code::Usage, "refusing to destroy '" + name + "' without --yes");
  Expected<PgContext, CliError> pg = pg_context(s);
  if (!pg) return pg.error();
  const Api& api = pg->api;
  const std::string& project = pg->project;
  Expected<json, CliError> instances = api.get(api_path("/v1/projects/{}/service-instances", {project}));
  if (!instances) return instances.error();
  const json* instance = pg_find_instance(*instances, name);
  if (!instance) return make_error(Code::NotFound, "no database '" + name + "'");
  Expected<json, CliError> deleted =
      api.del(api_path("/v1/projects/{}/service-instances/{}", {project, read_string(*instance, "/metadata/id")}));
  if (!deleted) return deleted.error();
  out.line("✓ Destroyed " + name + ".");
  out.success(json{{"destroyed", true}, {"name", name}});
  return std::nullopt;
}

// Both the printed line and the JSON answer carry the full connection string, password included.
MaybeError cmd_pg_uri(Session& s, const PgNameOptions& c) {
  const Output& out = s.out();
  Expected<PgContext, CliError> pg = pg_context(s);
  if (!pg) return pg.error();
  Expected<std::string, CliError> uri = pg_reveal_uri(pg->api, pg->project, c.name);
  if (!uri) return uri.error();
  out.line(*uri);
  out.success(json{{"name", c.name}, {"uri", *uri}});
  return std::nullopt;
}

// The client program of an engine, chosen by the scheme of its connection string.
struct DatabaseClient {
  // Decides the shape of the command line in client_argv.
  enum class Kind { Postgres, KeyValue } kind;
  const char* program;
  const char* package;            // the Debian package that installs it
  const char* password_variable;  // where it reads the password, so it is never an argument
};

// Returns a pointer to a static entry, so it stays valid. An unknown scheme gives nullptr.
const DatabaseClient* client_for(const std::string& scheme) {
  static const DatabaseClient kPsql{DatabaseClient::Kind::Postgres, "psql", "postgresql-client", "PGPASSWORD"};
  static const DatabaseClient kRedisCli{DatabaseClient::Kind::KeyValue, "redis-cli", "redis-tools", "REDISCLI_AUTH"};
  if (scheme == "postgresql" || scheme == "postgres") return &kPsql;
  if (scheme == "redis" || scheme == "rediss" || scheme == "valkey" || scheme == "valkeys") return &kRedisCli;
  return nullptr;
}

// The client's command line: where to connect (without the password), then `args`.
std::vector<std::string> client_argv(const DatabaseClient& client, const ConnectionUri& uri,
                                     const std::vector<std::string>& args) {
  // argv[0] is the bare program name, while exec_program receives the path found on PATH.
  std::vector<std::string> argv = {client.program};
  if (client.kind == DatabaseClient::Kind::Postgres) {
    // psql reads the whole connection string, minus the password, from --dbname.
    argv.push_back("--dbname=" + uri.without_password);
  } else {
    auto add = [&argv](const char* flag, const std::string& value) {
      argv.push_back(flag);
      argv.push_back(value);
    };
    add("-h", uri.host);
    // -p is left out when the URI has no port.
    if (!uri.port.empty()) add("-p", uri.port);
    // Without a user the password authenticates the default one.
    if (!uri.user.empty() && uri.user != "default") add("--user", uri.user);
    // The URI path is passed as redis-cli's -n.
    if (!uri.path.empty()) add("-n", uri.path);
    // Only the TLS schemes add --tls.
    if (uri.scheme == "rediss" || uri.scheme == "valkeys") argv.push_back("--tls");
  }
  // The user's arguments come last, after the connection flags.
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

MaybeError cmd_pg_connect(Session& s, const PgConnectOptions& c) {
  Expected<PgContext, CliError> pg = pg_context(s);
  if (!pg) return pg.error();
  Expected<std::string, CliError> revealed = pg_reveal_uri(pg->api, pg->project, c.name);
  if (!revealed) return revealed.error();
  // Messages below never quote the connection string: it holds the password.
  std::optional<ConnectionUri> uri = parse_connection_uri(*revealed);
  if (!uri) return make_error(Code::Failure, "bad response: the connection string of '" + c.name + "' cannot be read");
  const DatabaseClient* client = client_for(uri->scheme);
  if (!client) {
    return make_error(Code::Failure, "no client known for " + uri->scheme + " databases — `quelt pg uri " + c.name +
                                         "` shows the connection string");
  }
  // The client is looked up on the session's PATH, not the process's.
  std::optional<std::string> program = find_program(client->program, s.env().get("PATH"));
  if (!program) {
    return make_error(Code::Failure, std::string(client->program) + " is not installed — install the Debian package " +
                                         client->package + " (`apt-get install " + client->package + "`)");
  }
  std::map<std::string, std::string> password;
  // The password goes only into the client's environment variable, never into argv, and is left
  // out when empty.
  if (!uri->password.empty()) password[client->password_variable] = uri->password;
  // From here the client has the terminal; its exit status is the command's.
  int err = exec_program(*program, client_argv(*client, *uri, c.args), environment_with(environ, password));
  // Reaching this line means the client could not be started; err is an errno value given to
  // strerror.
  return make_error(Code::Failure, "cannot start " + *program + ": " + std::strerror(err));
}

MaybeError cmd_pg_attach(Session& s, const PgNameOptions& c) {
  const Output& out = s.out();
  const std::string& name = c.name;
  Expected<PgContext, CliError> pg = pg_context(s);
  if (!pg) return pg.error();
  // Revealing first makes a missing database, or one whose secret is not ready yet, an error,
  // although the string itself is never printed.
  Expected<std::string, CliError> uri = pg_reveal_uri(pg->api, pg->project, name);
  if (!uri) return uri.error();
  const std::string secret = secret_name(name);
  out.line("Reference the database from an app via secretKeyRef:");
  out.line("  env:  DATABASE_URL  ←  secret '" + secret + "' key 'uri'");
  out.line("  app.toml:  [env]");
  out.line("  DATABASE_URL = { secret = \"" + secret + "\", key = \"uri\" }");
  out.success(json{{"env", "DATABASE_URL"}, {"key", "uri"}, {"name", name}, {"secret", secret}});
  return std::nullopt;
}

}  // namespace

// The group itself has no handler, only its subcommands do; `db` is its alias.
Run pg_command(CLI::App& app, Options&) {
  app.alias("db");
  return nullptr;
}

Run pg_create_command(CLI::App& s, Options& options) {
  PgCreateOptions& p = options.get<PgCreateOptions>();
  s.add_option("name", p.name, "The database name (a DNS label)")->type_name("NAME")->required();
  s.add_option("--offering", p.offering,
               "The catalog offering to order — the engine (default: postgres; `valkey` for the in-memory one)")
      ->type_name("OFFERING")
      ->capture_default_str();
  // capture_default_str shows PgCreateOptions' initial values in help.
  s.add_option("--plan", p.plan, "The plan (default: dev)")->type_name("PLAN")->capture_default_str();
  s.add_option("--network", p.network, "The network to expose the endpoint in (default: the project's app network)")
      ->type_name("NETWORK");
  s.add_option("--security-group", p.security_groups,
               "A security group that guards the database's address (repeatable). Only its inbound rules apply, "
               "such as \"allow tcp/5432 from <your app's group>\". Without one, the address is not filtered")
      ->type_name("SG")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  s.add_option("--topology", p.topology,
               "How many nodes, for engines that offer a choice: `single` (one node) or `replica` (a second node "
               "you promote yourself). Fixed for the life of the database")
      ->type_name("SHAPE");
  s.add_option("--persistence", p.persistence,
               "What survives a restart: `none` (a pure cache — comes back empty), `snapshot`, `aof`, or "
               "`aof+snapshot`. Fixed for the life of the database")
      ->type_name("MODE");
  s.add_option("--fsync", p.fsync, "How often the append-only log is flushed: `everysec` (default), `always`, or `no`")
      ->type_name("WHEN");
  s.add_flag("--auto-failover", p.auto_failover,
             "Let the platform promote the replica by itself when the primary stops answering (with "
             "`--topology replica` only). Writes the replica has not received yet are lost. Unlike the flags "
             "above, this one can be changed later: `quelt pg failover <name> on|off`");
  s.add_option("--failover-after", p.failover_after,
               "How long the primary must be unreachable before an automatic failover promotes, in seconds "
               "(default 20; 0 = as soon as the replica confirms it)")
      ->check(unsigned_64())
      ->type_name("SECONDS");
  // Ends cmd_pg_create after the order and endpoint, without the Ready wait.
  s.add_flag("--detach", p.detach, "Don't wait for Ready — return once the order is placed");
  return run_with(p, cmd_pg_create);
}

Run pg_failover_command(CLI::App& s, Options& options) {
  PgFailoverOptions& o = options.get<PgFailoverOptions>();
  // The footer adds the shared globals text after the command's own text.
  s.footer(
      "Turn automatic failover on or off for a running database.\n\n"
      "The only ordered setting that can be changed while the database serves: it decides who promotes, not how "
      "the data is stored, so nothing has to be rebuilt for it to take effect.\n\n" +
      std::string(kGlobalsFooter));
  s.add_option("name", o.name, "The database's name")->type_name("NAME")->required();
  // cmd_pg_failover accepts more words than this help names: yes/no, true/false and
  // enable(d)/disable(d), in any case.
  s.add_option("state", o.state, "`on` or `off`")->type_name("STATE")->required();
  s.add_option("--after", o.after, "How long the primary must be unreachable before promoting, in seconds (with `on`)")
      ->check(unsigned_64())
      ->type_name("SECONDS");
  return run_with(o, cmd_pg_failover);
}

Run pg_list_command(CLI::App&, Options& options) { return run_with(options.get<NoOptions>(), cmd_pg_list); }

namespace {

// The name positional of uri, attach and destroy.
PgNameOptions& add_name(CLI::App& app, Options& options) {
  // Shared by uri, attach and destroy; only destroy adds --yes to it.
  PgNameOptions& o = options.get<PgNameOptions>();
  app.add_option("name", o.name, "The database's name")->type_name("NAME")->required();
  return o;
}

}  // namespace

Run pg_uri_command(CLI::App& app, Options& options) { return run_with(add_name(app, options), cmd_pg_uri); }
Run pg_attach_command(CLI::App& app, Options& options) { return run_with(add_name(app, options), cmd_pg_attach); }

Run pg_connect_command(CLI::App& app, Options& options) {
  PgConnectOptions& o = options.get<PgConnectOptions>();
  app.add_option("name", o.name, "The database's name")->type_name("NAME")->required();
  app.add_option("args", o.args, "Arguments for the client, after `--` (psql: `-c 'select 1'`; redis-cli: `PING`)")
      ->type_name("ARGS");
  // The words after `--` go to the client exactly as given: the parser would take
  // a word in brackets for a list, strip the brackets and split it.
  app.callback([&o, &options] {
    const std::vector<std::string>& words = options.words();
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] != "--") continue;
      o.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
  });
  return run_with(o, cmd_pg_connect);
}

Run pg_destroy_command(CLI::App& app, Options& options) {
  PgNameOptions& o = add_name(app, options);
  // cmd_pg_destroy refuses without it before any request. mcp_tools turns it into the tool's
  // confirm flag, because this command destroys.
  app.add_flag("--yes", o.yes, "Confirm the deletion (required)");
  return run_with(o, cmd_pg_destroy);
}

}  // namespace quelt

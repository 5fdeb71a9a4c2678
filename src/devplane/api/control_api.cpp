#include "api/control_api.h"

#include <algorithm>
#include <limits>
#include <regex>

#include <httplib.h>

#include "api/http_reply.h"
#include "registry/artifact.h"
#include "identity/crypto.h"
#include "resources/resource_api.h"
#include "logs/log_api.h"
#include "runtime/run_executor.h"
#include "size_catalog.h"

namespace devplane {
namespace {

using quelt::json;
using Params = std::vector<std::string>;
using Req = httplib::Request;
using Res = httplib::Response;


// The request body as JSON, or nothing after answering 400.
std::optional<json> read_json(const Req& req, Res& res) {
  json doc;
  std::string error;
  if (!quelt::parse_strict(req.body, doc, error)) {
    send_error(res, 400, "request body is not valid JSON: " + error);
    return std::nullopt;
  }
  return doc;
}

std::string bearer_of(const Req& req) {
  const std::string h = req.get_header_value("Authorization");
  if (h.size() > 7 && (h.compare(0, 7, "Bearer ") == 0 || h.compare(0, 7, "bearer ") == 0)) return h.substr(7);
  return {};
}

bool valid_app_name(const std::string& name) {
  static const std::regex re("[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?");
  return std::regex_match(name, re);
}

bool require_project(ControlContext& c, const std::string& project, Res& res) {
  if (c.store.project_exists(project)) return true;
  send_error(res, 404, "project '" + project + "' not found");
  return false;
}

std::optional<AppRow> require_app(ControlContext& c, const Params& p, Res& res) {
  if (!require_project(c, p[0], res)) return std::nullopt;
  auto app = c.store.app(p[0], p[1]);
  if (!app) send_error(res, 404, "app '" + p[1] + "' not found in project " + p[0]);
  return app;
}

// An app that may still change: not being torn down. Nothing after answering.
std::optional<AppRow> require_live_app(ControlContext& c, const Params& p, Res& res) {
  auto app = require_app(c, p, res);
  if (app && app->phase == "Deleting") {
    send_error(res, 409, "app " + app->name + " is being destroyed");
    return std::nullopt;
  }
  return app;
}

// An integer member within [lo, hi], absent allowed; false after answering 422.
bool check_int(const json& spec, const char* key, std::int64_t lo, std::int64_t hi, Res& res) {
  auto it = spec.find(key);
  if (it == spec.end()) return true;
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (!(it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) && v >= lo && v <= hi)
      return true;
  }
  send_error(res, 422, std::string("spec.") + key + " must be an integer from " + std::to_string(lo) + " to " +
                           std::to_string(hi));
  return false;
}

// ---- identity ----

void get_me(ControlContext&, const Params&, const Req&, Res& res) {
  send_json(res, 200,
       {{"metadata", {{"id", kAccountId}}},
        {"kind", "ServiceAccount"},
        {"username", "devplane"},
        {"displayName", "quelt-devplane service account"},
        {"org", "local"}});
}

void post_refresh(ControlContext& c, const Params&, const Req& req, Res& res) {
  auto body = read_json(req, res);
  if (!body) return;
  if (!body->is_object() || !quelt::has_string(*body, "/refresh_token"))
    return send_error(res, 422, "body must be an object with a string \"refresh_token\"");
  auto session = c.identity.refresh(quelt::read_string(*body, "/refresh_token"));
  if (!session) return send_error(res, 401, "refresh token unknown or revoked — sign in again");
  send_json(res, 200, {{"token", session->token}, {"expiresAt", session->expires_at}});
}

void post_logout(ControlContext& c, const Params&, const Req& req, Res& res) {
  auto body = read_json(req, res);
  if (!body) return;
  if (body->is_object() && quelt::has_string(*body, "/refresh_token"))
    c.identity.revoke(quelt::read_string(*body, "/refresh_token"));
  res.status = 204;
}

void post_session(ControlContext& c, const Params&, const Req&, Res& res) {
  Session s = c.identity.new_session();
  send_json(res, 201,
       {{"token", s.token}, {"refresh_token", s.refresh_token}, {"account", kAccountId}, {"expiresAt", s.expires_at}});
}

// ---- organisations and projects ----

void get_orgs(ControlContext& c, const Params&, const Req&, Res& res) { send_json(res, 200, c.store.orgs()); }

void get_projects(ControlContext& c, const Params& p, const Req&, Res& res) {
  auto projects = c.store.projects(p[0]);
  if (!projects) return send_error(res, 404, "organisation '" + p[0] + "' not found");
  send_json(res, 200, *projects);
}

// ---- apps ----

void get_apps(ControlContext& c, const Params& p, const Req&, Res& res) {
  if (!require_project(c, p[0], res)) return;
  json out = json::array();
  for (const auto& app : c.store.apps(p[0])) out.push_back(app_document(app));
  send_json(res, 200, out);
}

void post_app(ControlContext& c, const Params& p, const Req& req, Res& res) {
  auto body = read_json(req, res);
  if (!body) return;
  if (!require_project(c, p[0], res)) return;
  const json* spec_ptr = body->is_object() ? quelt::find(*body, "/spec") : nullptr;
  if (!spec_ptr || !spec_ptr->is_object()) return send_error(res, 422, "body must be an object with a \"spec\" object");
  json spec = *spec_ptr;
  const std::string name = quelt::read_string(spec, "/name");
  if (!valid_app_name(name))
    return send_error(res, 422,
                      "spec.name must be 1 to 63 lower-case letters, digits or hyphens, starting and ending with a "
                      "letter or digit");
  const json* image = quelt::find(spec, "/image");
  if (!image || !image->is_string() || image->get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos)
    return send_error(res, 422, "spec.image is required");
  if (auto k = spec.find("kind"); k == spec.end()) {
    spec["kind"] = "web";
  } else if (!k->is_string()) {
    return send_error(res, 422, "spec.kind must be a string");
  }
  if (!check_int(spec, "replicas", 0, 100, res)) return;
  if (spec["kind"] == "static" && !parse_image_ref(image->get<std::string>()))
    return send_error(res, 422,
                      "a static app's image must be a pushed artifact: host:port/project/app@sha256:… or …:tag");
  std::optional<AppRow> existing;
  for (const auto& a : c.store.apps(p[0]))
    if (a.name == name) existing = a;
  if (existing && existing->phase == "Deleting")
    return send_error(res, 409, "app " + name + " is being destroyed — deploy again once it is gone");
  const bool existed = existing.has_value();
  auto row = c.store.deploy(p[0], spec, kAccountId);
  if (!row) return send_error(res, 500, "could not record the deployment: " + row.error());
  c.reconciler.poke();
  send_json(res, existed ? 200 : 201, app_document(*row));
}

void get_app(ControlContext& c, const Params& p, const Req&, Res& res) {
  if (auto app = require_app(c, p, res)) send_json(res, 200, app_document(*app));
}

// "scaled to 2 replicas, size medium-2 (2000m, 2048Mi)"
std::string scale_message(const json& members) {
  std::string text;
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (auto r = members.find("replicas"); r != members.end()) add(std::to_string(r->get<std::int64_t>()) + " replicas");
  if (auto size = members.find("size"); size != members.end()) add("size " + size->get<std::string>());
  if (auto cpu = members.find("cpuMillis"); cpu != members.end()) add(std::to_string(cpu->get<std::int64_t>()) + "m");
  if (auto mem = members.find("memoryMb"); mem != members.end()) add(std::to_string(mem->get<std::int64_t>()) + "Mi");
  return "scaled to " + text;
}

void patch_app(ControlContext& c, const Params& p, const Req& req, Res& res) {
  auto body = read_json(req, res);
  if (!body) return;
  auto app = require_live_app(c, p, res);
  if (!app) return;
  const json* members = body->is_object() ? quelt::find(*body, "/spec") : nullptr;
  if (!members || !members->is_object()) return send_error(res, 422, "body must be an object with a \"spec\" object");
  for (const auto& [key, value] : members->items()) {
    if (key != "replicas" && key != "size" && key != "cpuMillis" && key != "memoryMb")
      return send_error(res, 422, "spec." + key + " cannot be patched — deploy a new version instead");
    if (key == "size" && !value.is_string()) return send_error(res, 422, "spec.size must be a string");
  }
  if (!check_int(*members, "replicas", 0, 100, res) || !check_int(*members, "cpuMillis", 0, 1000000, res) ||
      !check_int(*members, "memoryMb", 0, 10000000, res))
    return;
  json patch = *members;
  if (auto size = patch.find("size"); size != patch.end()) {
    // A size is a catalog row: its resources come with it and cannot disagree.
    const quelt::InstanceSize* row = quelt::find_size(size->get<std::string>());
    if (!row) return send_error(res, 422, "unknown size '" + size->get<std::string>() + "' — see `quelt sizes`");
    for (auto [key, value] : {std::pair{"cpuMillis", row->cpu_millis}, std::pair{"memoryMb", row->memory_mb}}) {
      if (patch.contains(key) && patch[key] != value)
        return send_error(res, 422,
                          std::string("spec.") + key + " of size " + row->name + " is " + std::to_string(value));
      patch[key] = value;
    }
  }
  if (patch.empty()) return send_error(res, 422, "nothing to scale: give spec.replicas and/or spec.size");
  auto updated = c.store.patch_spec(p[0], p[1], patch, scale_message(patch));
  if (!updated) return send_error(res, 404, "app '" + p[1] + "' not found in project " + p[0]);
  if (updated->phase == "Running" && patch.contains("replicas") &&
      quelt::read_string(updated->spec, "/kind") == "static") {
    // Scaling a running site only changes how many replicas are ready; a container
    // app's replicas are started or stopped by the reconciler.
    const std::int64_t replicas = quelt::read_int(updated->spec, "/replicas", 1);
    c.store.set_status(updated->id, updated->version,
                       {"Running", "", replicas, updated->url, updated->port, "", "", ""});
    if (auto fresh = c.store.app(p[0], p[1])) updated = fresh;
  }
  send_json(res, 200, app_document(*updated));
}

// Teardown is level-triggered: the app is marked, the reconciler does the rest,
// and asking again while it does is harmless.
void delete_app(ControlContext& c, const Params& p, const Req&, Res& res) {
  if (!require_project(c, p[0], res)) return;
  auto marked = c.store.mark_deleting(p[0], p[1]);
  if (!marked) return send_error(res, 404, "app '" + p[1] + "' not found in project " + p[0]);
  c.reconciler.poke();
  send_json(res, 202, app_document(*marked));
}

void post_rollback(ControlContext& c, const Params& p, const Req& req, Res& res) {
  auto body = read_json(req, res);
  if (!body) return;
  if (!require_project(c, p[0], res)) return;
  const json* spec = body->is_object() ? quelt::find(*body, "/spec") : nullptr;
  if (!spec || !spec->is_object()) return send_error(res, 422, "body must be an object with a \"spec\" object");
  std::optional<std::int64_t> to;
  if (auto v = spec->find("toVersion"); v != spec->end() && !v->is_null()) {
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
      return send_error(res, 422, "spec.toVersion must be an integer or null");
    to = v->get<std::int64_t>();
  }
  auto row = c.store.rollback(p[0], p[1], to, kAccountId);
  if (!row) return send_error(res, row.error().status, row.error().detail);
  c.reconciler.poke();
  send_json(res, 200, app_document(*row));
}

// The words of a run's command: an array of strings, absent meaning none.
std::optional<json> run_command(const json& spec) {
  auto it = spec.find("command");
  if (it == spec.end()) return json::array();
  if (!it->is_array()) return std::nullopt;
  for (const json& word : *it)
    if (!word.is_string()) return std::nullopt;
  return *it;
}

void post_run(ControlContext& c, const Params& p, const Req& req, Res& res) {
  auto body = read_json(req, res);
  if (!body) return;
  auto app = require_live_app(c, p, res);
  if (!app) return;
  const json* spec = body->is_object() ? quelt::find(*body, "/spec") : nullptr;
  if (!spec || !spec->is_object()) return send_error(res, 422, "body must be an object with a \"spec\" object");
  auto command = run_command(*spec);
  if (!command) return send_error(res, 422, "spec.command must be an array of strings");
  std::string image;
  if (auto it = spec->find("image"); it != spec->end()) {
    if (!it->is_string() || it->get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos)
      return send_error(res, 422, "spec.image must be a non-empty string");
    image = it->get<std::string>();
  } else if (quelt::read_string(app->spec, "/kind") == "static") {
    return send_error(res, 422, "a static site has no image to run a job from — pass an image");
  } else {
    image = quelt::read_string(app->spec, "/image");
  }
  auto run = c.store.create_run(*app, *command, image, "waiting for a sandbox");
  if (!run) return send_error(res, 500, "could not record the run: " + run.error());
  c.reconciler.poke();
  send_json(res, 201, run_document(*run));
}

void get_runs(ControlContext& c, const Params& p, const Req&, Res& res) {
  auto app = require_app(c, p, res);
  if (!app) return;
  json out = json::array();
  for (const RunRow& run : c.store.runs(app->id)) out.push_back(run_document(run));
  send_json(res, 200, out);
}

void get_deployments(ControlContext& c, const Params& p, const Req&, Res& res) {
  if (auto app = require_app(c, p, res)) send_json(res, 200, c.store.deployments(app->id));
}

void get_events(ControlContext& c, const Params& p, const Req&, Res& res) {
  if (auto app = require_app(c, p, res)) send_json(res, 200, c.store.events(app->id));
}

// ---- registry ----

void get_registry(ControlContext& c, const Params& p, const Req&, Res& res) {
  if (!require_project(c, p[0], res)) return;
  send_json(res, 200,
       {{"metadata", {{"id", "registry"}, {"project", p[0]}}},
        {"spec", {{"domain", c.registry_host}, {"auth", "token"}, {"tokenService", kRegistryService}}},
        {"status", {{"ready", c.registry_ready.load()}}}});
}

std::optional<std::string> base64_decode(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (auto& ch : text) {
    if (ch == '+') ch = '-';
    else if (ch == '/') ch = '_';
    else if (ch == '-' || ch == '_') return std::nullopt;
  }
  return base64url_decode(text);
}

// The registry's token endpoint (its auth realm): Basic "_token" and a bearer the
// control plane accepts, or "_apikey" and the service-account key (what the
// credential helper hands Docker for a key), in exchange for a short-lived token
// for the scopes asked.
void get_registry_token(ControlContext& c, const Params&, const Req& req, Res& res) {
  auto deny = [&res](const std::string& detail) {
    res.set_header("WWW-Authenticate", "Basic realm=\"quelt-devplane\"");
    send_error(res, 401, detail);
  };
  const std::string h = req.get_header_value("Authorization");
  if (h.size() <= 6 || h.compare(0, 6, "Basic ") != 0)
    return deny("registry tokens need Basic credentials: user _token, password an API token "
                "(or user _apikey, password the service-account key)");
  auto decoded = base64_decode(h.substr(6));
  const std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
  if (colon == std::string::npos) return deny("malformed Basic credentials");
  const std::string user = decoded->substr(0, colon);
  const std::string password = decoded->substr(colon + 1);
  if (user == "_apikey") {
    if (!secrets_equal(password, c.identity.key())) return deny("invalid service-account key");
  } else if (user != "_token") {
    return deny("the registry user name must be _token or _apikey");
  } else if (!c.identity.bearer_valid(password)) {
    return deny("invalid API token");
  }

  if (req.has_param("service") && req.get_param_value("service") != kRegistryService)
    return send_error(res, 400, std::string("unknown service; this registry is ") + kRegistryService);
  std::vector<RegistryAccess> access;
  for (std::size_t i = 0; i < req.get_param_value_count("scope"); ++i) {
    // Several scopes may also share one parameter, separated by spaces.
    std::string all = req.get_param_value("scope", i);
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find(' ', start);
      if (end == std::string::npos) end = all.size();
      std::string scope = all.substr(start, end - start);
      start = end + 1;
      if (scope.empty()) continue;
      const std::size_t first = scope.find(':');
      const std::size_t last = scope.rfind(':');
      if (first == std::string::npos || first == last) return send_error(res, 400, "malformed scope: " + scope);
      const std::string type = scope.substr(0, first);
      const std::string name = scope.substr(first + 1, last - first - 1);
      if (type != "repository") continue;  // catalog and other resources: never granted
      if (!valid_repository(name)) return send_error(res, 400, "malformed repository name: " + name);
      const std::string project = name.substr(0, name.find('/'));
      if (name.find('/') == std::string::npos || !c.store.project_exists(project))
        return send_error(res, 403, "repository " + name + " is not in a project of this platform");
      RegistryAccess grant{"repository", name, {}};
      std::string actions = scope.substr(last + 1);
      std::size_t a = 0;
      while (a <= actions.size()) {
        std::size_t b = actions.find(',', a);
        if (b == std::string::npos) b = actions.size();
        std::string action = actions.substr(a, b - a);
        if ((action == "pull" || action == "push") &&
            std::find(grant.actions.begin(), grant.actions.end(), action) == grant.actions.end())
          grant.actions.push_back(action);
        a = b + 1;
      }
      access.push_back(std::move(grant));
    }
  }
  std::string token = c.identity.registry_token(access);
  if (token.empty()) return send_error(res, 500, "could not sign the registry token");
  send_json(res, 200, {{"token", token}, {"access_token", token}, {"expires_in", kRegistryTokenSeconds}});
}

void get_openapi(ControlContext&, const Params&, const Req&, Res& res) {
  send_json(res, 200, openapi_document(control_routes()));
}

std::string to_regex(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      i = path.find('}', i);
      out += "([^/]+)";
    } else {
      out += path[i];
    }
  }
  return out;
}

}  // namespace

const std::vector<Route>& control_routes() {
  static const std::vector<Route> routes = [] {
    std::vector<Route> all = {
      {"GET", "/v1/openapi.json", "This document", false, "", get_openapi},
      {"GET", "/v1/me", "The signed-in identity", true, "", get_me},
      {"POST", "/v1/auth/sessions", "Start a session for the calling identity (token and refresh token)", true, "",
       post_session},
      {"POST", "/v1/auth/cli/refresh", "Renew a session token from a refresh token", false,
       "the refresh token in the body", post_refresh},
      {"POST", "/v1/auth/cli/logout", "Revoke a refresh token", false, "the refresh token in the body", post_logout},
      {"GET", "/v1/orgs", "Organisations", true, "", get_orgs},
      {"GET", "/v1/orgs/{org}/projects", "Projects of an organisation", true, "", get_projects},
      {"GET", "/v1/projects/{project}/apps", "Apps of a project", true, "", get_apps},
      {"POST", "/v1/projects/{project}/apps", "Create an app, or deploy a new version of it (by spec.name)", true, "",
       post_app},
      {"GET", "/v1/projects/{project}/apps/{app}", "One app: spec and observed status", true, "", get_app},
      {"PATCH", "/v1/projects/{project}/apps/{app}", "Scale: merge replicas, size, cpuMillis, memoryMb into the spec",
       true, "", patch_app},
      {"DELETE", "/v1/projects/{project}/apps/{app}", "Destroy an app (teardown follows; repeating is harmless)",
       true, "", delete_app},
      {"GET", "/v1/projects/{project}/apps/{app}/deployments", "Deployment history, newest first", true, "",
       get_deployments},
      {"GET", "/v1/projects/{project}/apps/{app}/events", "The reconciler's timeline for the app", true, "",
       get_events},
      {"POST", "/v1/projects/{project}/apps/{app}/rollback",
       "Roll back: a new deployment from the snapshot of spec.toVersion (null: the previous good one)", true, "",
       post_rollback},
      {"GET", "/v1/projects/{project}/apps/{app}/runs", "One-off runs of the app, newest first", true, "", get_runs},
      {"POST", "/v1/projects/{project}/apps/{app}/runs", "Start a one-off run: spec.command, optional spec.image",
       true, "", post_run},
      {"GET", "/v1/projects/{project}/registry", "The project's OCI registry host", true, "", get_registry},
      {"GET", "/v1/registry/token", "Registry token (the registry's auth realm)", false,
       "HTTP Basic: user _token and an API token, or user _apikey and the service-account key", get_registry_token},
      {"GET", "/v1/logs", "Log rows of a scope, newest first; a link header carries the next page's cursor", true,
       "", get_logs},
      {"GET", "/v1/logs/stats", "Histogram and facet counts of a log window", true, "", get_log_stats},
      {"POST", "/v1/logs/query", "One read-only SQL statement over a log window (table logs)", true, "",
       post_log_query},
    };
    for (Route& r : resource_routes()) all.push_back(std::move(r));
    for (Route& flow : login_flow_routes()) all.push_back(std::move(flow));
    return all;
  }();
  return routes;
}

json openapi_document(const std::vector<Route>& routes) {
  json paths = json::object();
  for (const Route& r : routes) {
    json op = {{"summary", r.summary}};
    std::string method = r.method;
    for (auto& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string op_id = method;
    json params = json::array();
    for (std::size_t i = 0; i < r.path.size(); ++i) {
      if (r.path[i] == '{') {
        std::size_t end = r.path.find('}', i);
        params.push_back({{"name", r.path.substr(i + 1, end - i - 1)},
                          {"in", "path"},
                          {"required", true},
                          {"schema", {{"type", "string"}}}});
      }
    }
    for (char ch : r.path) op_id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    op["operationId"] = op_id;
    if (!params.empty()) op["parameters"] = params;
    if (r.method == "GET" && r.path == "/v1/registry/token") {
      op["parameters"] = json::array({{{"name", "service"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                                      {{"name", "scope"}, {"in", "query"}, {"schema", {{"type", "string"}}}}});
    }
    if (r.method == "POST" || r.method == "PATCH")
      op["requestBody"] = {{"required", true}, {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}};
    json error = {{"description", "error"},
                  {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Error"}}}}}}}};
    op["responses"] = {{"200", {{"description", "success"}, {"content", {{"application/json", {{"schema", json::object()}}}}}}},
                       {"default", error}};
    if (is_browser_page(r.path)) describe_browser_page(op, r.path, r.method);
    if (r.bearer) {
      op["security"] = json::array({{{"bearer", json::array()}}});
    } else {
      op["security"] = json::array();
      if (!r.auth_note.empty()) op["description"] = "Authentication: " + r.auth_note + ".";
    }
    paths[r.path][method] = op;
  }
  return {{"openapi", "3.1.0"},
          {"info", {{"title", "quelt-devplane control plane"}, {"version", QUELT_VERSION}}},
          {"servers", json::array({{{"url", "/"}}})},
          {"paths", paths},
          {"components",
           {{"securitySchemes", {{"bearer", {{"type", "http"}, {"scheme", "bearer"}}}}},
            {"schemas",
             {{"Error",
               {{"type", "object"},
                {"required", json::array({"detail"})},
                {"properties", {{"detail", {{"type", "string"}}}}}}}}}}}};
}

void install_control_api(httplib::Server& server, ControlContext& context) {
  for (const Route& r : control_routes()) {
    auto handler = [&context, &r](const Req& req, Res& res) {
      if (r.bearer && !context.identity.bearer_valid(bearer_of(req))) {
        res.set_header("WWW-Authenticate", "Bearer realm=\"quelt-devplane\"");
        return send_error(res, 401, "missing or invalid bearer token — use the key from `quelt-devplane env`");
      }
      Params params;
      for (std::size_t i = 1; i < req.matches.size(); ++i) params.push_back(req.matches[i].str());
      r.handler(context, params, req, res);
    };
    const std::string pattern = to_regex(r.path);
    if (r.method == "GET") server.Get(pattern, handler);
    else if (r.method == "POST") server.Post(pattern, handler);
    else if (r.method == "PATCH") server.Patch(pattern, handler);
    else if (r.method == "DELETE") server.Delete(pattern, handler);
  }
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Req& req, Res& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 404) send_error(res, 404, "no such resource: " + req.method + " " + req.path);
    else send_error(res, res.status, "HTTP " + std::to_string(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const Req&, Res& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what += std::string(": ") + e.what();
    } catch (...) {
    }
    send_error(res, 500, what);
  });
}

}  // namespace devplane

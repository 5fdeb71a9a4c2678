/*
 * Serves the control-plane HTTP routes for organisations, projects, apps, rollbacks and one-off
 * runs. Each handler checks its request, answers 4xx itself through send_error on bad input, and
 * then reads or writes the Store. The deploy, delete, rollback and run handlers poke the
 * Reconciler after recording a change so that it acts at once. patch_app writes an app's status
 * itself only for a running static app. control_routes binds one shared Apps into every route, and
 * path parameters reach handlers as p[0] and p[1] in path order.
 */
#include "api/control_api.h"

#include <limits>
#include <regex>

#include <httplib.h>

#include "api/http_reply.h"
#include "api/json_body.h"
#include "api/lookups.h"
#include "db/store.h"
#include "identity/identity.h"
#include "registry/artifact.h"
#include "runtime/reconciler.h"
#include "size_catalog.h"

namespace devplane {
namespace {

using quelt::json;
using Req = httplib::Request;
using Res = httplib::Response;

// What the routes of this surface read and change.
struct Apps {
  // Both members are references, so the Store and Reconciler given to control_routes must outlive
  // every route built from them.
  Store& store;
  Reconciler& reconciler;
};

bool valid_app_name(const std::string& name) {
  // Accepts 1 to 63 characters of lower-case letters, digits and hyphens, with neither end a
  // hyphen: "web-1" passes, while "-web" and "Web" fail. The regex is compiled once as a
  // function-local static.
  static const std::regex re("[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?");
  return std::regex_match(name, re);
}

// An app that may still change: not being torn down. Nothing after answering.
std::optional<AppRow> require_live_app(Apps& c, const Params& p, Res& res) {
  auto app = require_app(c.store, p, res);
  // An app in the Deleting phase is answered with 409, so scaling and runs cannot act on an app
  // that teardown is removing.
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
  // Floats, strings and other types skip this block and get the 422.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    // An unsigned value is tested as uint64 first, because reading a value above INT64_MAX as
    // int64 would wrap it to a negative number that might fall within the range.
    if (!(it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) && v >= lo && v <= hi)
      return true;
  }
  send_error(res, 422, std::string("spec.") + key + " must be an integer from " + std::to_string(lo) + " to " +
                           std::to_string(hi));
  return false;
}

// ---- organisations and projects ----

void get_orgs(Apps& c, const Params&, const Req&, Res& res) { send_json(res, 200, c.store.orgs()); }

void get_projects(Apps& c, const Params& p, const Req&, Res& res) {
  auto projects = c.store.projects(p[0]);
  // A missing organisation comes back as an empty optional and gets 404; an organisation with no
  // projects gets 200 and an empty list.
  if (!projects) return send_error(res, 404, "organisation '" + p[0] + "' not found");
  send_json(res, 200, *projects);
}

// ---- apps ----

void get_apps(Apps& c, const Params& p, const Req&, Res& res) {
  // When the project check fails, the handler returns without sending anything of its own.
  if (!require_project(c.store, p[0], res)) return;
  json out = json::array();
  for (const auto& app : c.store.apps(p[0])) out.push_back(app_document(app));
  send_json(res, 200, out);
}

void post_app(Apps& c, const Params& p, const Req& req, Res& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  // The body is parsed before the project is checked, so a malformed body is reported even when
  // the project is unknown.
  if (!require_project(c.store, p[0], res)) return;
  const json* spec_ptr = body->is_object() ? quelt::find(*body, "/spec") : nullptr;
  if (!spec_ptr || !spec_ptr->is_object()) return send_error(res, 422, "body must be an object with a \"spec\" object");
  // The spec is copied so that the default kind can be written into it without changing the parsed
  // body.
  json spec = *spec_ptr;
  const std::string name = quelt::read_string(spec, "/name");
  if (!valid_app_name(name))
    return send_error(res, 422,
                      "spec.name must be 1 to 63 lower-case letters, digits or hyphens, starting and ending with a "
                      "letter or digit");
  const json* image = quelt::find(spec, "/image");
  // The image must be a string that contains at least one character other than whitespace; "  " is
  // rejected.
  if (!image || !image->is_string() || image->get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos)
    return send_error(res, 422, "spec.image is required");
  // An absent kind becomes "web". A string kind is not checked against any list here; only a
  // non-string kind is refused.
  if (auto k = spec.find("kind"); k == spec.end()) {
    spec["kind"] = "web";
  } else if (!k->is_string()) {
    return send_error(res, 422, "spec.kind must be a string");
  }
  if (!check_int(spec, "replicas", 0, 100, res)) return;
  // Indexing spec["kind"] is safe here because the step above ensured the member exists; only
  // static apps need an image that parses as a pushed artifact reference.
  if (spec["kind"] == "static" && !parse_image_ref(image->get<std::string>()))
    return send_error(res, 422,
                      "a static app's image must be a pushed artifact: host:port/project/app@sha256:… or …:tag");
  // The existing app is looked up before deploy so that the reply can be 201 for a new app and 200
  // for a new version of one already there.
  std::optional<AppRow> existing;
  for (const auto& a : c.store.apps(p[0]))
    if (a.name == name) existing = a;
  if (existing && existing->phase == "Deleting")
    return send_error(res, 409, "app " + name + " is being destroyed — deploy again once it is gone");
  const bool existed = existing.has_value();
  auto row = c.store.deploy(p[0], spec, kAccountId);
  if (!row) return send_error(res, 500, "could not record the deployment: " + row.error());
  // The poke comes after the deployment is recorded, so the reconciler sees the new spec when it
  // runs.
  c.reconciler.poke();
  send_json(res, existed ? 200 : 201, app_document(*row));
}

void get_app(Apps& c, const Params& p, const Req&, Res& res) {
  if (auto app = require_app(c.store, p, res)) send_json(res, 200, app_document(*app));
}

// "scaled to 2 replicas, size medium-2 (2000m, 2048Mi)"
std::string scale_message(const json& members) {
  // Example: {"replicas":2,"size":"medium-2","cpuMillis":2000,"memoryMb":2048} gives "scaled to 2
  // replicas, size medium-2, 2000m, 2048Mi"; the order is fixed by the code, not by the JSON.
  std::string text;
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (auto r = members.find("replicas"); r != members.end()) add(std::to_string(r->get<std::int64_t>()) + " replicas");
  if (auto size = members.find("size"); size != members.end()) add("size " + size->get<std::string>());
  if (auto cpu = members.find("cpuMillis"); cpu != members.end()) add(std::to_string(cpu->get<std::int64_t>()) + "m");
  if (auto mem = members.find("memoryMb"); mem != members.end()) add(std::to_string(mem->get<std::int64_t>()) + "Mi");
  return "scaled to " + text;
}

void patch_app(Apps& c, const Params& p, const Req& req, Res& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  auto app = require_live_app(c, p, res);
  if (!app) return;
  const json* members = body->is_object() ? quelt::find(*body, "/spec") : nullptr;
  if (!members || !members->is_object()) return send_error(res, 422, "body must be an object with a \"spec\" object");
  // Any member outside these four rejects the whole request before anything is applied.
  for (const auto& [key, value] : members->items()) {
    if (key != "replicas" && key != "size" && key != "cpuMillis" && key != "memoryMb")
      return send_error(res, 422, "spec." + key + " cannot be patched — deploy a new version instead");
    if (key == "size" && !value.is_string()) return send_error(res, 422, "spec.size must be a string");
  }
  // The integer getters in scale_message rely on these checks having passed.
  if (!check_int(*members, "replicas", 0, 100, res) || !check_int(*members, "cpuMillis", 0, 1000000, res) ||
      !check_int(*members, "memoryMb", 0, 10000000, res))
    return;
  json patch = *members;
  if (auto size = patch.find("size"); size != patch.end()) {
    // A size is a catalog row: its resources come with it and cannot disagree.
    const quelt::InstanceSize* row = quelt::find_size(size->get<std::string>());
    if (!row) return send_error(res, 422, "unknown size '" + size->get<std::string>() + "' — see `quelt sizes`");
    for (auto [key, value] : {std::pair{"cpuMillis", row->cpu_millis}, std::pair{"memoryMb", row->memory_mb}}) {
      // Example: if the size's row has cpu_millis 2000 and the patch also sets cpuMillis 1000, the
      // reply is 422 "spec.cpuMillis of size … is 2000"; an equal value passes, and an absent one
      // is filled in from the row.
      if (patch.contains(key) && patch[key] != value)
        return send_error(res, 422,
                          std::string("spec.") + key + " of size " + row->name + " is " + std::to_string(value));
      patch[key] = value;
    }
  }
  // Only {"spec":{}} reaches this check, since a size always adds cpuMillis and memoryMb.
  if (patch.empty()) return send_error(res, 422, "nothing to scale: give spec.replicas and/or spec.size");
  auto updated = c.store.patch_spec(p[0], p[1], patch, scale_message(patch));
  // A failed patch_spec is reported as a missing app, covering an app that vanished after
  // require_live_app found it.
  if (!updated) return send_error(res, 404, "app '" + p[1] + "' not found in project " + p[0]);
  if (updated->phase == "Running" && patch.contains("replicas") &&
      quelt::read_string(updated->spec, "/kind") == "static") {
    // Scaling a running site only changes how many replicas are ready; a container
    // app's replicas are started or stopped by the reconciler.
    const std::int64_t replicas = quelt::read_int(updated->spec, "/replicas", 1);
    c.store.set_status(updated->id, updated->version,
                       {"Running", "", replicas, updated->url, updated->port, "", "", ""});
    // The app is read again so the reply shows the status just written; if that read fails, the
    // earlier row is sent.
    if (auto fresh = c.store.app(p[0], p[1])) updated = fresh;
  }
  send_json(res, 200, app_document(*updated));
}

// Teardown is level-triggered: the app is marked, the reconciler does the rest,
// and asking again while it does is harmless.
void delete_app(Apps& c, const Params& p, const Req&, Res& res) {
  // No live-app check is made, so deleting an app that is already Deleting reaches mark_deleting
  // again and gets another 202.
  if (!require_project(c.store, p[0], res)) return;
  auto marked = c.store.mark_deleting(p[0], p[1]);
  if (!marked) return send_error(res, 404, "app '" + p[1] + "' not found in project " + p[0]);
  c.reconciler.poke();
  send_json(res, 202, app_document(*marked));
}

void post_rollback(Apps& c, const Params& p, const Req& req, Res& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  if (!require_project(c.store, p[0], res)) return;
  const json* spec = body->is_object() ? quelt::find(*body, "/spec") : nullptr;
  if (!spec || !spec->is_object()) return send_error(res, 422, "body must be an object with a \"spec\" object");
  std::optional<std::int64_t> to;
  // An absent or null toVersion leaves to empty, which the store takes as a request for the
  // previous good deployment.
  if (auto v = spec->find("toVersion"); v != spec->end() && !v->is_null()) {
    // The same unsigned guard as check_int: values above INT64_MAX are refused instead of wrapping
    // when read as int64.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
      return send_error(res, 422, "spec.toVersion must be an integer or null");
    to = v->get<std::int64_t>();
  }
  auto row = c.store.rollback(p[0], p[1], to, kAccountId);
  // The store's error is passed to send_error as it is, unlike deploy and run failures, which
  // become 500.
  if (!row) return send_error(res, row.error());
  c.reconciler.poke();
  send_json(res, 200, app_document(*row));
}

// The words of a run's command: an array of strings, absent meaning none.
std::optional<json> run_command(const json& spec) {
  auto it = spec.find("command");
  // An absent command gives an empty array; a present one must be an array of strings only, so
  // ["bin/migrate", 1] is rejected.
  if (it == spec.end()) return json::array();
  if (!it->is_array()) return std::nullopt;
  for (const json& word : *it)
    if (!word.is_string()) return std::nullopt;
  return *it;
}

void post_run(Apps& c, const Params& p, const Req& req, Res& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  auto app = require_live_app(c, p, res);
  if (!app) return;
  const json* spec = body->is_object() ? quelt::find(*body, "/spec") : nullptr;
  if (!spec || !spec->is_object()) return send_error(res, 422, "body must be an object with a \"spec\" object");
  auto command = run_command(*spec);
  if (!command) return send_error(res, 422, "spec.command must be an array of strings");
  std::string image;
  // An explicit image wins for every kind. Without one, a static app is refused, and any other
  // kind runs its deployed image.
  if (auto it = spec->find("image"); it != spec->end()) {
    if (!it->is_string() || it->get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos)
      return send_error(res, 422, "spec.image must be a non-empty string");
    image = it->get<std::string>();
  } else if (quelt::read_string(app->spec, "/kind") == "static") {
    return send_error(res, 422, "a static site has no image to run a job from — pass an image");
  } else {
    image = quelt::read_string(app->spec, "/image");
  }
  // The run is recorded with the status text "waiting for a sandbox"; the poke below is what
  // starts it.
  auto run = c.store.create_run(*app, *command, image, "waiting for a sandbox");
  if (!run) return send_error(res, 500, "could not record the run: " + run.error());
  c.reconciler.poke();
  send_json(res, 201, run_document(*run));
}

void get_runs(Apps& c, const Params& p, const Req&, Res& res) {
  auto app = require_app(c.store, p, res);
  if (!app) return;
  json out = json::array();
  // Runs are looked up by the app's id, not by name, so only this app's runs are listed.
  for (const RunRow& run : c.store.runs(app->id)) out.push_back(run_document(run));
  send_json(res, 200, out);
}

void get_deployments(Apps& c, const Params& p, const Req&, Res& res) {
  if (auto app = require_app(c.store, p, res)) send_json(res, 200, c.store.deployments(app->id));
}

void get_events(Apps& c, const Params& p, const Req&, Res& res) {
  if (auto app = require_app(c.store, p, res)) send_json(res, 200, c.store.events(app->id));
}

}  // namespace

std::vector<Route> control_routes(Store& store, Reconciler& reconciler) {
  // A single Apps is shared by every route through the shared_ptr that with() captures, so it
  // lives as long as the longest-lived route.
  auto s = std::make_shared<Apps>(Apps{store, reconciler});
  return {
      {"GET", "/v1/orgs", "Organisations", true, "", with(s, get_orgs)},
      {"GET", "/v1/orgs/{org}/projects", "Projects of an organisation", true, "", with(s, get_projects)},
      {"GET", "/v1/projects/{project}/apps", "Apps of a project", true, "", with(s, get_apps)},
      {"POST", "/v1/projects/{project}/apps", "Create an app, or deploy a new version of it (by spec.name)", true, "",
       with(s, post_app)},
      {"GET", "/v1/projects/{project}/apps/{app}", "One app: spec and observed status", true, "", with(s, get_app)},
      {"PATCH", "/v1/projects/{project}/apps/{app}", "Scale: merge replicas, size, cpuMillis, memoryMb into the spec",
       true, "", with(s, patch_app)},
      {"DELETE", "/v1/projects/{project}/apps/{app}", "Destroy an app (teardown follows; repeating is harmless)",
       true, "", with(s, delete_app)},
      {"GET", "/v1/projects/{project}/apps/{app}/deployments", "Deployment history, newest first", true, "",
       with(s, get_deployments)},
      {"GET", "/v1/projects/{project}/apps/{app}/events", "The reconciler's timeline for the app", true, "",
       with(s, get_events)},
      {"POST", "/v1/projects/{project}/apps/{app}/rollback",
       "Roll back: a new deployment from the snapshot of spec.toVersion (null: the previous good one)", true, "",
       with(s, post_rollback)},
      {"GET", "/v1/projects/{project}/apps/{app}/runs", "One-off runs of the app, newest first", true, "",
       with(s, get_runs)},
      {"POST", "/v1/projects/{project}/apps/{app}/runs", "Start a one-off run: spec.command, optional spec.image",
       true, "", with(s, post_run)},
  };
}

}  // namespace devplane

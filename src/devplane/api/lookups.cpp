/*
 * Resolves the project and app a route's path names, answering 404 when either is absent;
 * require_app checks the project first, so a missing project is reported as the project, not the
 * app.
 */
#include "api/lookups.h"

#include "api/http_reply.h"

namespace devplane {

bool require_project(Store& store, const std::string& project, httplib::Response& res) {
  if (store.project_exists(project)) return true;
  send_error(res, 404, "project '" + project + "' not found");
  return false;
}

std::optional<AppRow> require_app(Store& store, const Params& p, httplib::Response& res) {
  if (!require_project(store, p[0], res)) return std::nullopt;
  auto app = store.app(p[0], p[1]);
  if (!app) send_error(res, 404, "app '" + p[1] + "' not found in project " + p[0]);
  return app;
}

}  // namespace devplane

// The bottom of devplane's HTTP API: what a route is. Every surface (apps,
// identity, registry tokens, logs, resources, the sign-in pages) builds its own
// routes from the parts of devplane it needs, and api/surfaces.cpp puts them in
// one table; the server plumbing (api/server.h) registers that table and
// generates the OpenAPI document from it, so the document cannot drift from
// what is served.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json_util.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devplane {

// A route's path parameters, in the order of its path.
using Params = std::vector<std::string>;

struct Route {
  using Handler = std::function<void(const Params&, const httplib::Request&, httplib::Response&)>;

  std::string method;  // GET, POST, PATCH, DELETE
  std::string path;    // "/v1/projects/{project}/apps/{app}"
  std::string summary;
  bool bearer = true;  // false: public, or authenticated another way (described)
  std::string auth_note;
  Handler handler;
  // Adjusts the route's generated OpenAPI operation where the defaults do not
  // fit (query parameters, an HTML page); none for most routes.
  std::function<void(quelt::json& operation)> describe = {};
};

template <class Surface>
using SurfaceHandler = void (*)(Surface&, const Params&, const httplib::Request&, httplib::Response&);

// A route handler that calls `handler` with the state the routes of one surface
// share; the state lives as long as any of them.
template <class Surface>
Route::Handler with(std::shared_ptr<Surface> surface, SurfaceHandler<Surface> handler) {
  return [surface = std::move(surface), handler](const Params& p, const httplib::Request& req,
                                                 httplib::Response& res) { handler(*surface, p, req, res); };
}

}  // namespace devplane

/*
 * Turns one route table into registered HTTP handlers and into the OpenAPI document describing
 * that same table. install_routes wraps each handler with the bearer check and path-parameter
 * extraction, registers it under a regex built from its path, and adds JSON answers for unmatched
 * paths and thrown exceptions.
 */
#include "api/server.h"

#include <cctype>

#include <httplib.h>

#include "api/http_reply.h"

namespace devplane {
namespace {

using quelt::json;
using Req = httplib::Request;
using Res = httplib::Response;

std::string bearer_of(const Req& req) {
  const std::string h = req.get_header_value("Authorization");
  // Only these two spellings of the scheme are accepted, and the length test needs at least one
  // character after "Bearer "; anything else yields an empty token for the bearer check to judge.
  if (h.size() > 7 && (h.compare(0, 7, "Bearer ") == 0 || h.compare(0, 7, "bearer ") == 0)) return h.substr(7);
  return {};
}

// "/v1/projects/{project}/apps" as the pattern the server matches whole paths with.
std::string to_regex(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      i = path.find('}', i);
      // Each {name} becomes one capturing group that stops at a slash, so
      // "/v1/projects/{project}/apps" matches "/v1/projects/demo/apps" with "demo" as capture one.
      out += "([^/]+)";
    } else {
      out += path[i];
    }
  }
  return out;
}

}  // namespace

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
    // The operation id is the lower-case method plus the path with every non-alphanumeric
    // character turned to an underscore: GET "/v1/projects/{project}" gives
    // "get_v1_projects__project_".
    for (char ch : r.path) op_id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    op["operationId"] = op_id;
    if (!params.empty()) op["parameters"] = params;
    if (r.method == "POST" || r.method == "PATCH")
      op["requestBody"] = {{"required", true}, {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}};
    json error = {{"description", "error"},
                  {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Error"}}}}}}}};
    op["responses"] = {{"200", {{"description", "success"}, {"content", {{"application/json", {{"schema", json::object()}}}}}}},
                       {"default", error}};
    // describe runs before security is set, so any security it sets is overwritten, and on a
    // public route with an auth_note its description is replaced too.
    if (r.describe) r.describe(op);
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

void install_routes(httplib::Server& server, const std::vector<Route>& routes, BearerCheck bearer_valid) {
  auto check = std::make_shared<const BearerCheck>(std::move(bearer_valid));
  for (const Route& r : routes) {
    auto handler = [check, bearer = r.bearer, run = r.handler](const Req& req, Res& res) {
      if (bearer && !(*check)(bearer_of(req))) {
        res.set_header("WWW-Authenticate", "Bearer realm=\"quelt-devplane\"");
        return send_error(res, 401, "missing or invalid bearer token — use the key from `quelt-devplane env`");
      }
      Params params;
      // Match zero is the whole path; the captures from one on are the path parameters in path
      // order, as Params promises.
      for (std::size_t i = 1; i < req.matches.size(); ++i) params.push_back(req.matches[i].str());
      run(params, req, res);
    };
    const std::string pattern = to_regex(r.path);
    if (r.method == "GET") server.Get(pattern, handler);
    else if (r.method == "POST") server.Post(pattern, handler);
    else if (r.method == "PATCH") server.Patch(pattern, handler);
    else if (r.method == "DELETE") server.Delete(pattern, handler);
  }
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Req& req, Res& res) {
    // A body already present means a handler answered itself, such as a lookup's 404 with its own
    // detail, so it is left alone.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 404) send_error(res, 404, "no such resource: " + req.method + " " + req.path);
    else send_error(res, res.status, "HTTP " + std::to_string(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const Req&, Res& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      // Rethrowing is the way to read the captured exception's message; a thrown non-exception
      // keeps the bare "internal error".
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what += std::string(": ") + e.what();
    } catch (...) {
    }
    send_error(res, 500, what);
  });
}

}  // namespace devplane

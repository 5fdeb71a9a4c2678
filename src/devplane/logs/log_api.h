// The log endpoints of the control API, over the log store:
//
//   GET  /v1/logs        rows of a scope, newest first, a page at a time
//   GET  /v1/logs/stats  histogram and facet counts of a window
//   POST /v1/logs/query  one read-only SQL statement over a window
//
// Scopes: scope=app&scopeId=P&app=A, scope=project&scopeId=P (with resource=R
// for one resource), scope=platform. A page's "link" header carries an opaque
// cursor holding the query itself (scope, window, filters) and the position, so
// a cursor alone continues the same query.
#pragma once

#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devplane {

struct ControlContext;

// Rows per page at most, whatever the request asks.
constexpr long long kMaxLogPage = 1000;

void get_logs(ControlContext& c, const std::vector<std::string>& params, const httplib::Request& req,
              httplib::Response& res);
void get_log_stats(ControlContext& c, const std::vector<std::string>& params, const httplib::Request& req,
                   httplib::Response& res);
void post_log_query(ControlContext& c, const std::vector<std::string>& params, const httplib::Request& req,
                    httplib::Response& res);

}  // namespace devplane

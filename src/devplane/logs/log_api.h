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

#include <vector>

#include "api/route.h"

namespace devplane {

class LogStore;
class Store;

// Rows per page at most, whatever the request asks.
constexpr long long kMaxLogPage = 1000;

std::vector<Route> log_routes(LogStore& logs, Store& store);

}  // namespace devplane

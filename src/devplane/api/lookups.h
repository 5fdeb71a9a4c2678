// The look-ups most routes start with: the project, or the app, that a route's
// path names, answering 404 when there is none.
#pragma once

#include <optional>
#include <string>

#include "api/route.h"
#include "db/store.h"

namespace devplane {

// False after answering 404.
bool require_project(Store& store, const std::string& project, httplib::Response& res);

// The app of path parameters {project} and {app} (its id); nothing after answering 404.
std::optional<AppRow> require_app(Store& store, const Params& p, httplib::Response& res);

}  // namespace devplane

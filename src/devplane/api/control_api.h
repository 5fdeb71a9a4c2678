// The control API's own surface: organisations, projects and apps — deploy,
// scale, roll back and destroy an app, its one-off runs, its deployment history
// and its timeline. Changes are recorded in the store and the reconciler is woken
// to carry them out.
#pragma once

#include <vector>

#include "api/route.h"

namespace devplane {

class Store;
class Reconciler;

std::vector<Route> control_routes(Store& store, Reconciler& reconciler);

}  // namespace devplane

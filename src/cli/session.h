// What a handler works with, each part made on first use and each replaceable by
// a test: the global options, the output, the environment, the clock and the
// control-plane client. Handlers never build their own.
#pragma once

#include <optional>
#include <string>

#include "api.h"
#include "clock.h"
#include "context.h"
#include "environment.h"
#include "error.h"
#include "expected.h"
#include "http.h"
#include "output.h"

namespace quelt {

// The four options every command accepts, before or after its name.
struct Globals {
  bool operator==(const Globals&) const = default;
  bool json = false;                   // --json
  std::optional<std::string> api;      // --api
  std::optional<std::string> project;  // --project
  std::optional<std::string> app;      // -a/--app

  Overrides overrides() const { return {project, app, api}; }
};

// Where a session's parts come from; an empty door means the process's own.
struct SessionDoors {
  const Environment* env = nullptr;
  Clock* clock = nullptr;
  http::ClientSource http;  // the HTTP client every request goes through
};

class Session {
 public:
  using Doors = SessionDoors;

  Session(Globals globals, const Output& out, Doors doors = {});

  const Globals& globals() const { return globals_; }
  const Output& out() const { return out_; }
  const Environment& env() const { return *env_; }
  Clock& clock() const { return *clock_; }
  const http::ClientSource& http() const { return http_; }

  // The control-plane client of the identity in use (Api::connect with --api),
  // connected on the first call; later calls give the same client or the same error.
  Expected<Api, CliError> api();

  // The context sequence of the app-scoped commands up to `last`, connecting
  // through api().
  Expected<AppContext, CliError> context(ContextStep last);

 private:
  Globals globals_;
  const Output& out_;
  const Environment* env_;
  Clock* clock_;
  http::ClientSource http_;
  std::optional<Expected<Api, CliError>> api_;
};

}  // namespace quelt

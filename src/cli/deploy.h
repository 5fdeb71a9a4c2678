// Deploy and convergence, shared with `launch` and with the redeploy after a
// secret changes.
#pragma once

#include <optional>
#include <string>

#include "api.h"
#include "clock.h"
#include "error.h"
#include "expected.h"
#include "json_util.h"
#include "manifest.h"
#include "session.h"

namespace CLI {
class App;
}

namespace quelt {

struct DeployOptions {
  std::optional<std::string> image;
  bool detach = false;
  std::string timeout = "5m";
};

// The deadline of a `--timeout` text (deploy's, and every wait that takes the same
// flag). Below 2 s means 1 s; an unparsable text means five minutes. A duration
// past what the clock can hold means no deadline at all.
std::optional<Clock::Steady::time_point> wait_deadline(const Clock& clock, const std::string& timeout);

// --detach and --timeout, as `deploy` and `launch` take them.
void add_wait_flags(CLI::App& app, bool& detach, std::string& timeout);

MaybeError cmd_deploy(Session& session, const DeployOptions& c);

// The create-or-update request of every deploy: the manifest compiled into the
// deploy spec (with `image` in place of its image, when given), posted to the
// project's apps. Returns the platform's answer.
Expected<json, CliError> post_deploy_spec(const Api& api, const std::string& project, const AppToml& manifest,
                                          const std::optional<std::string>& image);

}  // namespace quelt

/*
 * Builds a Session from its doors, putting the process environment, the system clock and
 * http::client in place of any empty door, and connects to the control plane only when api() is
 * first called.
 */
#include "session.h"

namespace quelt {

Session::Session(Globals globals, const Output& out, Doors doors)
    : globals_(std::move(globals)),
      out_(out),
      env_(doors.env ? doors.env : &Environment::process()),
      clock_(doors.clock ? doors.clock : &Clock::system()),
      http_(doors.http ? std::move(doors.http) : http::ClientSource(http::client)) {}

Expected<Api, CliError> Session::api() {
  // The first Api::connect result is stored whether it succeeded or failed, so a failed connection
  // is not retried within this session.
  if (!api_) api_ = Api::connect(globals_.api, http_);
  return *api_;
}

Expected<AppContext, CliError> Session::context(ContextStep last) {
  return resolve_context(globals_.overrides(), last, [this] { return api(); });
}

}  // namespace quelt

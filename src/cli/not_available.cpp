/*
 * Fails the current command, naming it, as not available in this build.
 */
#include "handlers.h"

namespace quelt {

MaybeError not_available(const Output& out) {
  return make_error(Code::Failure, "`quelt " + out.command() + "` is not available yet in this build");
}

}  // namespace quelt

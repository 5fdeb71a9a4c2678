#include "handlers.h"

namespace quelt {

MaybeError not_available(const Output& out) {
  return make_error(Code::Failure, "`quelt " + out.command() + "` is not available yet in this build");
}

int credential_helper(const std::string& /*verb*/) {
  write_stderr("error: the credential helper is not available yet in this build\n");
  return 1;
}

}  // namespace quelt

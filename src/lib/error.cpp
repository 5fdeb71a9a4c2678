/*
 * Maps each exit code to the snake_case name the failure envelope prints.
 */
#include "error.h"

namespace quelt {

const char* code_name(Code code) {
  switch (code) {
    case Code::Ok: return "ok";
    case Code::Failure: return "failure";
    case Code::Usage: return "usage";
    case Code::Auth: return "auth";
    case Code::NotFound: return "not_found";
    case Code::Conflict: return "conflict";
    case Code::DeployFailed: return "deploy_failed";
    case Code::Timeout: return "timeout";
    case Code::Network: return "network";
    case Code::BudgetExhausted: return "budget_exhausted";
  }
  // A value outside the enumerators, such as one cast from an integer, is named "failure".
  return "failure";
}

}  // namespace quelt

// Why a store refused or could not do what was asked, in the store's own terms.
// Stores never speak HTTP: the route layer decides what each kind means on the
// wire (api/http_reply.h).
#pragma once

#include <string>

namespace devplane {

enum class ErrorKind {
  NotFound,         // what was named does not exist
  Conflict,         // the current state does not allow it
  Invalid,          // the request itself is wrong
  BudgetExhausted,  // it would cost more than one request may
  Failed,           // the store itself failed
};

struct StoreError {
  ErrorKind kind = ErrorKind::Failed;
  std::string detail;  // one sentence for the client
  std::string code;    // a stable reason for clients that tell this one apart; usually empty
};

}  // namespace devplane

// The interactive sign-in flows of the control plane, each usable by a browser
// without JavaScript:
//
//   - the login broker (/v1/auth/cli/hrd): a sign-in form that redirects to the
//     CLI's loopback listener with a new session, or with an error on Deny;
//   - remote pairing (/v1/auth/cli/pair, /claim, /verify): the CLI holds a
//     one-time secret and polls; the user approves on the verification page.
//
// Signing in takes the service-account key (what `quelt-devplane env` prints), so
// neither another local user nor a web page in the browser can mint a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/route.h"
#include "expected.h"

namespace devplane {

class Identity;

// Open pairings, in memory: they live minutes, and a restart simply ends them (the
// CLI then hears 410). Only a hash of each secret is kept.
class PairingBook {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::int64_t kIntervalSecs = 1;
  static constexpr std::int64_t kLifetimeSecs = 600;
  static constexpr std::size_t kMaxOpen = 1000;
  // One client address may hold this many at once, so that no one client fills the book.
  static constexpr std::size_t kMaxOpenPerAddress = 10;

  struct Issued {
    std::string id;
    std::string secret;
  };
  enum class Claim { Pending, Ready, Gone, Forbidden };
  enum class Refusal { BookFull, AddressFull };

  // A new pairing for a client at `address`, unless too many are open, in all or
  // from that address.
  quelt::Expected<Issued, Refusal> open(const std::string& address);
  // Ready consumes the pairing: a later claim hears Gone.
  Claim claim(const std::string& id, const std::string& secret);
  // True while the pairing waits for a decision.
  bool waiting(const std::string& id);
  // Approves or denies a waiting pairing; false when it is not waiting.
  bool decide(const std::string& id, bool approve);

 private:
  enum class State { Waiting, Approved, Denied };
  struct Entry {
    std::string secret_hash;
    std::string address;
    Clock::time_point expires;
    State state = State::Waiting;
  };
  void purge_locked();

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The routes of the sign-in flows, for the API's route table.
std::vector<Route> login_flow_routes(Identity& identity, PairingBook& pairings);

}  // namespace devplane

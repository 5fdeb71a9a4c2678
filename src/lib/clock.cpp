#include "clock.h"

#include <thread>

#include "credentials.h"

namespace quelt {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_secs() const override { return quelt::now_secs(); }
  Steady::time_point now() const override { return Steady::now(); }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace quelt

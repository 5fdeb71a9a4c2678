// A supervised child: started again after a back-off that grows while it keeps
// exiting soon after each start, a crash loop once that has gone on long enough,
// no back-off after a stop on purpose.
#include "process/supervisor.h"

#include <thread>

#include <gtest/gtest.h>

#include "runtime_support.h"

namespace devplane {
namespace {

using namespace std::chrono_literals;
using runtime::test::eventually;

// The delay starts at first and doubles per quick exit, capped at max: 100, 200, 400, then 800
// capped to 700. An exit after at least quick (20 s ≥ 10 s) resets the count to 0 and returns
// first. crash_loop turns true once quick exits reach the crash_loop setting (5).
TEST(Backoff, DoublesPerQuickExitUpToTheCeilingAndStartsOverAfterALongRun) {
  Backoff b(BackoffSettings{.first = 100ms, .max = 700ms, .quick = 10s, .crash_loop = 5});
  struct Exit {
    std::chrono::milliseconds ran;
    std::chrono::milliseconds delay;
    int quick_exits;
    bool crash_loop;
  } exits[] = {
      {1s, 100ms, 1, false},  {1s, 200ms, 2, false},  {1s, 400ms, 3, false},
      {20s, 100ms, 0, false},  // it ran a while: the count starts over
      {1s, 100ms, 1, false},  {1s, 200ms, 2, false},  {1s, 400ms, 3, false},
      {1s, 700ms, 4, false},   // the ceiling
      {1s, 700ms, 5, true},
  };
  for (const Exit& e : exits) {
    EXPECT_EQ(b.exited(e.ran), e.delay) << e.quick_exits;
    EXPECT_EQ(b.quick_exits(), e.quick_exits);
    EXPECT_EQ(b.crash_loop(), e.crash_loop) << e.quick_exits;
  }
  // A crash_loop setting of 0 never reports a crash loop.
  Backoff never(BackoffSettings{.first = 100ms, .max = 700ms, .quick = 10s, .crash_loop = 0});
  for (int i = 0; i < 20; ++i) (void)never.exited(1s);
  EXPECT_FALSE(never.crash_loop()) << "0: no crash loop, however often";
}

SpawnOptions exits_at_once() {
  SpawnOptions o;
  o.argv = {"sh", "-c", "exit 3"};
  return o;
}

// How long backing_off() holds after the child is seen to exit.
std::chrono::steady_clock::duration back_off_of(Supervisor& s) {
  // The exit is timed from when alive() is first seen false, and backing_off() is polled every 5
  // ms, so a measured back-off can be shorter or longer than the setting by those delays.
  EXPECT_TRUE(eventually([&] { return !s.alive(); }, 10));
  const auto seen = std::chrono::steady_clock::now();
  while (s.backing_off()) std::this_thread::sleep_for(5ms);
  return std::chrono::steady_clock::now() - seen;
}

TEST(Supervisor, ACrashedChildStartsAgainAfterAGrowingBackoffUntilItCrashLoops) {
  // The back-off starts at 300 ms, and 3 quick exits make a crash loop; each exit here runs for
  // well under quick (10 s).
  Supervisor s(BackoffSettings{.first = 300ms, .max = 10s, .quick = 10s, .crash_loop = 3});
  EXPECT_FALSE(s.backing_off()) << "never started: it may start at once";
  ASSERT_TRUE(s.start(exits_at_once()));
  const auto first = back_off_of(s);
  EXPECT_EQ(s.last_exit(), "status 3");
  // 250 to 600 ms around the 300 ms first delay leaves room for the polling in back_off_of.
  EXPECT_GE(first, 250ms);
  EXPECT_LT(first, 600ms);
  EXPECT_FALSE(s.crash_loop());

  ASSERT_TRUE(s.start(exits_at_once()));
  const auto second = back_off_of(s);
  // The second delay is 600 ms, doubled from 300.
  EXPECT_GE(second, 550ms) << "doubled";
  EXPECT_LT(second, 1200ms);
  EXPECT_FALSE(s.crash_loop());

  ASSERT_TRUE(s.start(exits_at_once()));
  EXPECT_TRUE(eventually([&] { return !s.alive(); }, 10));
  // No wait for the back-off here: the third quick exit alone makes crash_loop() true.
  EXPECT_TRUE(s.crash_loop()) << "three quick exits in a row";
}

TEST(Supervisor, AStopOnPurposeIsNoCrash) {
  Supervisor s(BackoffSettings{.first = 5s, .max = 10s, .quick = 10s, .crash_loop = 1});
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  ASSERT_TRUE(s.start(o));
  EXPECT_TRUE(s.alive());
  // A stop on purpose records no exit, with last_exit empty and no back-off, so start may follow
  // at once.
  s.stop(SIGTERM, 5s);
  EXPECT_FALSE(s.alive());
  EXPECT_FALSE(s.backing_off()) << "it may start again at once";
  EXPECT_FALSE(s.crash_loop());
  EXPECT_EQ(s.last_exit(), "");
  ASSERT_TRUE(s.start(o)) << "started again";
  EXPECT_TRUE(s.alive());
  const pid_t again = s.pid();
  ::kill(again, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !s.alive(); }, 10));
  // An outside SIGKILL is recorded as "signal 9".
  EXPECT_EQ(s.last_exit(), "signal 9");
  EXPECT_TRUE(s.backing_off()) << "killed from outside: an exit of its own";
  EXPECT_TRUE(s.crash_loop()) << "one quick exit is a crash loop here";
}

}  // namespace
}  // namespace devplane

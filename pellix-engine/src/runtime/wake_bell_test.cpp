/*
 * Checks the bell's wait against rings that came earlier, deadlines that pass, and several threads
 * blocked on one count.
 */
#include "runtime/wake_bell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace pellix::runtime {
namespace {

using namespace std::chrono_literals;
using WakeBellClock = std::chrono::steady_clock;

TEST(WakeBell, AWaitEndsAtOnceOnceRungAndOtherwiseAtItsDeadline) {
  struct Case {
    int rings_before_wait;
    std::chrono::milliseconds deadline_from_now;
    bool woken;
  };
  const Case kCases[] = {
      {0, -1s, false},                    // a deadline already past
      {0, 0ms, false}, {0, 20ms, false},  // sleeps to the deadline
      {1, 0ms, true},                     // rung between reading the count and waiting
      {3, 10s, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rings_before_wait);
    WakeBell bell;
    // Read before ringing: three rings move the count from 0 to 3, so the wait returns true
    // without sleeping out its 10 s.
    const std::uint32_t seen = bell.count();
    for (int i = 0; i < c.rings_before_wait; ++i) bell.ring();
    const auto deadline = WakeBellClock::now() + c.deadline_from_now;
    EXPECT_EQ(bell.wait_until(seen, deadline), c.woken);
    if (!c.woken) {
      EXPECT_GE(WakeBellClock::now(), deadline);
    }
  }
}

TEST(WakeBell, OneRingWakesEveryBlockedThread) {
  constexpr int kWaiters = 8;
  WakeBell bell;
  const std::uint32_t seen = bell.count();
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      ++started;
      // started rises before the wait begins, so the ring may beat a thread to it. That thread
      // still returns true, because its seen value is already out of date.
      if (bell.wait_until(seen, WakeBellClock::now() + 60s)) ++woken;
    });
  }
  while (started.load() < kWaiters) std::this_thread::yield();
  bell.ring();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

}  // namespace
}  // namespace pellix::runtime

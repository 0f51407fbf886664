#include "base/work_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pellix::jobs {
namespace {

using std::chrono::milliseconds;

TEST(WorkSignal, RecordsEachTouchedOwnerOnceUntilTaken) {
  WorkSignal signal;
  signal.touch("a");
  signal.touch("b");
  signal.touch("a");
  EXPECT_EQ(signal.take_changed(), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(signal.take_changed().empty());
  EXPECT_EQ(signal.version(), 3u);
}

TEST(WorkSignal, CopiesShareOneSignal) {
  WorkSignal signal;
  WorkSignal copy = signal;
  copy.touch("x");
  copy.notify();
  EXPECT_EQ(signal.version(), 2u);
  EXPECT_EQ(signal.take_changed(), (std::set<std::string>{"x"}));
  EXPECT_EQ(copy, signal);
  EXPECT_FALSE(WorkSignal() == signal);
}

TEST(WorkSignal, WaiterWakesOnALaterChangeAndNeverMissesOne) {
  WorkSignal signal;
  const std::uint64_t seen = signal.version();
  std::thread toucher([signal]() mutable {
    std::this_thread::sleep_for(milliseconds(20));
    signal.touch("owner");
  });
  EXPECT_EQ(signal.wait_newer(seen, milliseconds(5000)), seen + 1);
  toucher.join();
  // A change made before the wait starts is seen at once.
  signal.notify();
  EXPECT_EQ(signal.wait_newer(seen + 1, milliseconds(0)), seen + 2);
  EXPECT_EQ(signal.wait_newer(seen + 2, milliseconds(1)), seen + 2);  // times out
}

}  // namespace
}  // namespace pellix::jobs

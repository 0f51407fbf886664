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
  EXPECT_EQ(signal.take_changed(), (WorkSignal::Owners{"a", "b"}));
  EXPECT_TRUE(signal.take_changed().empty());
  EXPECT_EQ(signal.version(), 3u);
}

TEST(WorkSignal, CopiesShareOneSignal) {
  WorkSignal signal;
  WorkSignal copy = signal;
  copy.touch("x");
  copy.notify();
  EXPECT_EQ(signal.version(), 2u);
  EXPECT_EQ(signal.take_changed(), (WorkSignal::Owners{"x"}));
  EXPECT_EQ(copy, signal);
  EXPECT_FALSE(WorkSignal() == signal);
}

TEST(WorkSignal, WaitersForNewsOrTouchesWakeOnlyForThoseButNeverMissOne) {
  WorkSignal signal;
  auto all = runtime::Waker::create();
  auto news = runtime::Waker::create();
  auto touches = runtime::Waker::create();
  signal.add_waker(signal.version(), all);
  signal.add_news_waker(signal.news(), news);
  signal.add_touch_waker(signal.touches(), touches);
  // The registry's bookkeeping: every plain waiter wakes, the news waiter sleeps on.
  signal.notify_bookkeeping();
  EXPECT_TRUE(all->woken());
  EXPECT_FALSE(news->woken());
  EXPECT_FALSE(touches->woken());
  // A bookkeeping touch is recorded but counts as a touch only for a watched owner.
  signal.touch_bookkeeping("job-owner");
  EXPECT_FALSE(news->woken());
  EXPECT_FALSE(touches->woken());
  EXPECT_EQ(signal.take_changed(), (WorkSignal::Owners{"job-owner"}));
  EXPECT_FALSE(signal.watch({"job-owner"}));
  signal.touch_bookkeeping("job-owner");
  EXPECT_TRUE(touches->woken());
  signal.notify();
  EXPECT_TRUE(news->woken());
  EXPECT_EQ(signal.version(), 4u);
  EXPECT_EQ(signal.news(), 1u);
  EXPECT_EQ(signal.touches(), 1u);
  // Watching an owner touched while it was not watched, and not yet taken, says so.
  (void)signal.take_changed();
  EXPECT_FALSE(signal.watch({}));
  signal.touch_bookkeeping("late");
  EXPECT_EQ(signal.touches(), 1u);
  EXPECT_TRUE(signal.watch({"late", "other"}));
  EXPECT_FALSE(signal.watch({"other"}));
  // A waiter that comes after the news it waits for wakes at once.
  auto late = runtime::Waker::create();
  signal.add_news_waker(0, late);
  EXPECT_TRUE(late->woken());
  auto later = runtime::Waker::create();
  signal.add_touch_waker(signal.touches(), later);
  signal.touch("item");
  EXPECT_TRUE(later->woken());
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

// The asynchronous reader-writer lock under load on the real runtime, and its waits that end
// early.
#include "runtime/async_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <asio/post.hpp>

#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::runtime {
namespace {

using testing::ready_within;
using testing::run_for;

std::unique_ptr<Runtime> lock_test_runtime() { return std::move(*Runtime::create()); }

// Shared by all tasks of the load test. A task counts itself in after it gets the lock and out
// before it lets go, so an overlap seen here is a real one.
struct Counters {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> max_readers{0};
  std::atomic<int> finished{0};
  std::atomic<int> violations{0};
};

asio::awaitable<void> hold(AsyncRwLock* lock, bool exclusive, Counters* counters, int tasks,
                           std::promise<void>* all) {
  std::optional<AsyncRwLock::Guard> guard;
  if (exclusive) {
    guard = co_await lock->lock(CancellationToken());
  } else {
    guard = co_await lock->lock_shared(CancellationToken());
  }
  EXPECT_TRUE(guard.has_value());
  if (exclusive) {
    if (++counters->writers != 1 || counters->readers.load() != 0) ++counters->violations;
  } else {
    const int now = ++counters->readers;
    if (counters->writers.load() != 0) ++counters->violations;
    int seen = counters->max_readers.load();
    // A failed exchange reloads `seen`, so the loop ends once the maximum is at least `now`: with
    // `now` 3 and another task storing 5 first, `seen` becomes 5 and nothing is written.
    while (now > seen && !counters->max_readers.compare_exchange_weak(seen, now)) {
    }
  }
  // Suspend while holding it: other workers run meanwhile.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // Counted out while the lock is still held; after the release, the next holder could find the
  // old count and report a false violation.
  if (exclusive) {
    --counters->writers;
  } else {
    --counters->readers;
  }
  guard.reset();
  // Exactly one task sees the full count, and by then every guard has been let go, so the test may
  // take the lock right after the future is ready.
  if (++counters->finished == tasks) all->set_value();
}

// Returns once an exclusive waiter is queued: shared holders are then refused at once.
void wait_until_queued(AsyncRwLock& lock) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A successful try is a temporary guard, released before the next round. The caller must hold
  // the lock shared itself: then a refusal means a queued waiter, not a writer already in. The
  // deadline turns a waiter that never comes into a failed assertion instead of a hang.
  while (lock.try_lock_shared() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_FALSE(lock.try_lock_shared().has_value());
}

TEST(AsyncRwLock, SharedHoldersTogetherAndExclusiveAloneAcrossSuspensions) {
  auto runtime = lock_test_runtime();
  AsyncRwLock lock;
  constexpr int kTasks = 3000;
  Counters counters;
  std::promise<void> all;
  auto future = all.get_future();
  for (int i = 0; i < kTasks; ++i) {
    // Multiples of 7 are exclusive: 429 writers among 2571 readers.
    spawn_detached(runtime->executor(), hold(&lock, i % 7 == 0, &counters, kTasks, &all));
  }
  ASSERT_TRUE(ready_within(future));
  EXPECT_EQ(counters.violations.load(), 0);
  // A lock that let holders in one at a time would also show no violation; this proves that
  // readers did overlap.
  EXPECT_GT(counters.max_readers.load(), 1);
  EXPECT_TRUE(lock.try_lock().has_value());
}

TEST(AsyncRwLock, AWaitingExclusiveHolderKeepsLaterSharedOnesOutUntilItsTurn) {
  auto runtime = lock_test_runtime();
  AsyncRwLock lock;
  auto reader = lock.try_lock_shared();
  ASSERT_TRUE(reader);
  std::promise<bool> got;
  auto got_future = got.get_future();
  std::promise<void> release;
  auto release_future = release.get_future().share();
  // The lambda captures nothing: its parameters are kept in the coroutine's frame, while captures
  // would be gone with the temporary lambda once the task suspends.
  spawn_detached(runtime->executor(),
                 [](AsyncRwLock* l, std::promise<bool>* g,
                    std::shared_future<void> r) -> asio::awaitable<void> {
                   auto guard = co_await l->lock(CancellationToken());
                   g->set_value(guard.has_value());
                   // Blocks the worker with the guard held, so the shared try below is sure to
                   // meet an exclusive holder.
                   r.wait();
                 }(&lock, &got, release_future));
  // The writer is queued: a new shared holder has to wait behind it.
  wait_until_queued(lock);
  EXPECT_NE(got_future.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  reader.reset();
  ASSERT_TRUE(ready_within(got_future));
  EXPECT_TRUE(got_future.get());
  EXPECT_FALSE(lock.try_lock_shared().has_value());
  release.set_value();
}

TEST(AsyncRwLock, ACancelledWaitGetsNoGuardAndLetsTheSharedOnesBehindItIn) {
  auto runtime = lock_test_runtime();
  AsyncRwLock lock;
  auto reader = lock.try_lock_shared();
  ASSERT_TRUE(reader);
  CancellationToken token;
  std::promise<bool> writer;
  auto writer_future = writer.get_future();
  spawn_detached(runtime->executor(),
                 [](AsyncRwLock* l, CancellationToken t,
                    std::promise<bool>* w) -> asio::awaitable<void> {
                   auto guard = co_await l->lock(t);
                   w->set_value(guard.has_value());
                 }(&lock, token, &writer));
  std::promise<bool> second;
  auto second_future = second.get_future();
  // The writer has to be queued before the second reader is spawned, or that reader would join the
  // first one at once and the test would show nothing.
  wait_until_queued(lock);
  spawn_detached(runtime->executor(),
                 [](AsyncRwLock* l, std::promise<bool>* s) -> asio::awaitable<void> {
                   auto guard = co_await l->lock_shared(CancellationToken());
                   // Let go before telling: the test takes the lock next.
                   const bool got = guard.has_value();
                   guard.reset();
                   s->set_value(got);
                 }(&lock, &second));
  // The first reader alone would not keep this one out; only the queued writer does.
  EXPECT_NE(second_future.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  // `reader` is still held here, so the second reader can get in only because the writer's
  // withdrawal grants what is queued behind it.
  token.cancel();
  ASSERT_TRUE(ready_within(writer_future));
  EXPECT_FALSE(writer_future.get());
  ASSERT_TRUE(ready_within(second_future));
  EXPECT_TRUE(second_future.get());
  // A free lock is taken at once, whatever the token says.
  reader.reset();
  CancellationToken cancelled;
  cancelled.cancel();
  auto late = run_for(*runtime, lock.lock(cancelled));
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->has_value());
}

// Waiters destroyed in the queue by the runtime's teardown do not keep the lock.
TEST(AsyncRwLock, WaitersDroppedWithTheRuntimeReleaseTheLock) {
  // Declared outside the runtime's scope, because the tasks hold a plain pointer to it.
  AsyncRwLock lock;
  auto held = lock.try_lock();
  {
    auto runtime = lock_test_runtime();
    for (int i = 0; i < 3; ++i) {
      // The middle one of the three is exclusive, so both kinds of ticket can be in the queue at
      // teardown.
      spawn_detached(runtime->executor(),
                     [](AsyncRwLock* l, bool exclusive) -> asio::awaitable<void> {
                       std::optional<AsyncRwLock::Guard> guard;
                       if (exclusive) {
                         guard = co_await l->lock(CancellationToken());
                       } else {
                         guard = co_await l->lock_shared(CancellationToken());
                       }
                     }(&lock, i == 1));
    }
    runtime->stop();
    // Released after the stop: a grant made now may go to a task that never resumes, and has to
    // come back when its frame is destroyed.
    held.reset();
  }
  // An exclusive try succeeds only with no hold left and an empty queue, so one leaked grant or
  // ticket would fail it.
  EXPECT_TRUE(lock.try_lock().has_value());
}

}  // namespace
}  // namespace pellix::runtime

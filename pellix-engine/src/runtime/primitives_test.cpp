// The small awaitable primitives (watch, notify, oneshot, async mutex) under load on the real
// runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "runtime/async_mutex.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"
#include "runtime/watch.h"

namespace pellix::runtime {
namespace {

using testing::ready_within;
using testing::run_for;

using testing::make_runtime;

// The receiver is taken by value so the coroutine frame owns it across suspensions. The atomic
// increment gives each reader a different count, so a single one sees `readers` and sets the
// promise, which would throw if set twice.
asio::awaitable<void> await_final(WatchReceiver<int> rx, int final_value, std::atomic<int>* seen,
                                  int readers, std::promise<void>* all) {
  auto done = [final_value](int v) { return v == final_value; };
  const bool reached = co_await rx.wait_for(done);
  EXPECT_TRUE(reached);
  if (++*seen == readers) all->set_value();
}

asio::awaitable<bool> await_change(WatchReceiver<int> rx) { co_return co_await rx.changed(); }

// The final value is 4 * 2000 = 8000, which the readers see only if no concurrent increment is
// lost. Intermediate values may be skipped, so the readers wait for the last one and don't count
// changes.
TEST(Watch, ReceiversSeeTheFinalValueAndTheLastSenderLeaving) {
  auto runtime = make_runtime();
  WatchSender<int> sender(0);
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 2000;
  constexpr int kReaders = 8;
  std::atomic<int> seen{0};
  std::promise<void> all;
  auto future = all.get_future();
  for (int r = 0; r < kReaders; ++r) {
    spawn_detached(runtime->executor(),
                   await_final(sender.subscribe(), kWriters * kPerWriter, &seen, kReaders, &all));
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([sender]() mutable {
      for (int i = 0; i < kPerWriter; ++i) sender.modify([](int& v) { return ++v, true; });
    });
  }
  // Joining also ends the writers' copies of the sender, leaving `sender` as the last one for the
  // second half of the test.
  for (auto& thread : writers) thread.join();
  ASSERT_TRUE(ready_within(future));

  // A receiver waiting for a change that never comes returns false when the senders go.
  auto rx = sender.subscribe();
  std::promise<bool> changed;
  auto changed_future = changed.get_future();
  // The lambda captures nothing and gets its data as parameters, which are kept in the coroutine
  // frame. Captures would die with the temporary lambda while the task is still running.
  spawn_detached(runtime->executor(),
                 [](WatchReceiver<int> rx, std::promise<bool>* out) -> asio::awaitable<void> {
                   out->set_value(co_await await_change(rx));
                 }(rx, &changed));
  { auto last = std::move(sender); }
  ASSERT_TRUE(ready_within(changed_future));
  EXPECT_FALSE(changed_future.get());
}

TEST(Watch, SendersCopiedAndDroppedOnManyThreadsEndTheWatchOnlyWithTheLast) {
  auto runtime = make_runtime();
  // Held in an optional so that reset() can destroy the first sender in the middle of the test.
  std::optional<WatchSender<int>> sender(std::in_place, 0);
  constexpr int kReaders = 8;
  // Sized up front and not grown afterwards, because the tasks keep pointers to the elements.
  std::vector<std::promise<bool>> changed(kReaders);
  std::vector<std::future<bool>> ended;
  for (auto& promise : changed) {
    ended.push_back(promise.get_future());
    spawn_detached(runtime->executor(),
                   [](WatchReceiver<int> rx, std::promise<bool>* out) -> asio::awaitable<void> {
                     out->set_value(co_await await_change(rx));
                   }(sender->subscribe(), &promise));
  }
  auto rx = sender->subscribe();
  // Each thread keeps one copy and churns through others; the first sender goes meanwhile.
  std::atomic<int> churned{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> holders;
  for (int t = 0; t < 4; ++t) {
    // The copy is made here on the test's thread, so the holders don't touch the optional that is
    // reset below.
    holders.emplace_back([kept = *sender, &churned, released] {
      for (int i = 0; i < 20000; ++i) {
        // One pass covers copying, copying a copy and assigning over a live sender, then destroys
        // both locals. A miscounted sender would end the watch early or keep it open after the
        // last one left.
        WatchSender<int> copy = kept;
        WatchSender<int> again(copy);
        again = kept;
      }
      ++churned;
      // Keeps the thread, and with it `kept`, alive until the checks on the open watch are done.
      released.wait();
    });
  }
  sender.reset();
  while (churned.load() < 4) std::this_thread::yield();
  // All four holders are past their loops and blocked, so exactly their four kept copies remain.
  EXPECT_FALSE(rx.senders_gone());
  for (auto& future : ended) {
    // A zero wait only polls: a timeout means this reader is still waiting for a change.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  release.set_value();
  for (auto& thread : holders) thread.join();
  EXPECT_TRUE(rx.senders_gone());
  for (auto& future : ended) {
    // The readers resume on the runtime's workers, so their answers may come a little after the
    // last join.
    ASSERT_TRUE(ready_within(future));
    EXPECT_FALSE(future.get());
  }
}

TEST(Notify, OnePermitIsKeptAndWaitersAreAllWoken) {
  auto runtime = make_runtime();
  Notify notify;
  notify.notify_one();  // nobody waits: the permit is kept for the next waiter
  auto first = run_for(*runtime, [](Notify* n) -> asio::awaitable<int> {
    co_await n->notified();
    co_return 1;
  }(&notify));
  // Nothing else notifies during this wait, so the result proves that the stored permit was taken.
  ASSERT_EQ(first, 1);

  constexpr int kWaiters = 200;
  std::atomic<int> registered{0}, woken{0};
  std::promise<void> all;
  for (int i = 0; i < kWaiters; ++i) {
    spawn_detached(runtime->executor(), [](Notify* n, std::atomic<int>* registered,
                                           std::atomic<int>* woken,
                                           std::promise<void>* all) -> asio::awaitable<void> {
      auto waker = Waker::create();
      // A notification may arrive between this registration and the wait below. It has already
      // removed the waker from the queue, so the waker itself must remember the wake.
      n->add_waker(waker);
      ++*registered;
      co_await waker->wait();
      if (++*woken == kWaiters) all->set_value();
    }(&notify, &registered, &woken, &all));
  }
  // notify_waiters wakes only those registered; repeat until all have registered and woken.
  auto future = all.get_future();
  // Bounds the loop, so a lost wake fails the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + testing::kTestTimeout;
  while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    notify.notify_waiters();
    std::this_thread::yield();
  }
  // The loop has already done the waiting; this only checks whether it ended by success or by the
  // deadline.
  ASSERT_TRUE(ready_within(future, std::chrono::milliseconds(0)));
}

TEST(Oneshot, DeliversOnceAndClosesWhenTheSenderGoes) {
  auto runtime = make_runtime();
  constexpr int kPairs = 2000;
  std::atomic<int> delivered{0}, closed{0};
  std::promise<void> all;
  auto future = all.get_future();
  std::vector<OneshotSender<int>> senders;
  for (int i = 0; i < kPairs; ++i) {
    auto [tx, rx] = make_oneshot<int>();
    // The vector is filled before the two threads start, and they use disjoint elements, even and
    // odd, so it needs no lock.
    senders.push_back(std::move(tx));
    spawn_detached(runtime->executor(),
                   [](OneshotReceiver<int> rx, int i, std::atomic<int>* delivered,
                      std::atomic<int>* closed, std::promise<void>* all) -> asio::awaitable<void> {
                     auto value = co_await rx.recv();
                     if (value) {
                       EXPECT_EQ(*value, i);
                       ++*delivered;
                     } else {
                       ++*closed;
                     }
                     if (*delivered + *closed == kPairs) all->set_value();
                   }(std::move(rx), i, &delivered, &closed, &all));
  }
  // Half are sent, half dropped unsent, from two threads racing the receivers.
  std::thread a([&] {
    for (int i = 0; i < kPairs; i += 2) senders[i].send(i);
  });
  std::thread b([&] {
    for (int i = 1; i < kPairs; i += 2) {
      // The moved-out sender dies at the end of the iteration and closes its channel. The element
      // left behind has no state, so its own destructor does nothing.
      auto gone = std::move(senders[i]);
    }
  });
  a.join();
  b.join();
  ASSERT_TRUE(ready_within(future));
  EXPECT_EQ(delivered, kPairs / 2);
  EXPECT_EQ(closed, kPairs / 2);

  auto [tx, rx] = make_oneshot<int>();
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(7); });
  // Either order of the two threads gives 7: the wait checks `sender_gone` under the mutex, so a
  // send that came first isn't missed.
  EXPECT_EQ(rx.blocking_recv(), 7);
  sender.join();
}

// The answer is taken without a wait only once the sender is done with it: sent, or gone unsent.
TEST(Oneshot, TakesWithoutWaitingOnlyOnceTheSenderIsDone) {
  using Taken = std::optional<std::optional<int>>;
  auto [tx, rx] = make_oneshot<int>();
  // The outer optional is empty while the sender may still send.
  EXPECT_EQ(rx.try_recv(), Taken());
  tx.send(3);
  EXPECT_EQ(rx.try_recv(), Taken(3));
  auto [dropped, unsent] = make_oneshot<int>();
  {
    auto gone = std::move(dropped);
  }
  // Here the outer optional is set and the inner one empty: the sender is done, and there is no
  // value.
  EXPECT_EQ(unsent.try_recv(), Taken(std::optional<int>()));
}

TEST(AsyncMutex, OneHolderAtATimeAcrossSuspensions) {
  auto runtime = make_runtime();
  AsyncMutex mutex;
  constexpr int kTasks = 2000;
  int counter = 0;  // guarded by mutex
  std::atomic<int> inside{0}, finished{0};
  std::promise<void> all;
  auto future = all.get_future();
  for (int i = 0; i < kTasks; ++i) {
    spawn_detached(runtime->executor(),
                   [](AsyncMutex* m, int* counter, std::atomic<int>* inside,
                      std::atomic<int>* finished,
                      std::promise<void>* all) -> asio::awaitable<void> {
                     auto guard = co_await m->lock();
                     EXPECT_EQ(++*inside, 1);
                     // Reading before the suspension and writing after it exposes a second holder:
                     // if two tasks both read 5, both write 6 and the total falls short of 2000.
                     int seen = *counter;
                     // Suspend inside the critical section: another worker may run meanwhile.
                     co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                     *counter = seen + 1;
                     // Must come before the unlock, or the next holder could count 2 inside.
                     --*inside;
                     // Unlocked by hand before the task is counted as finished, so the try_lock()
                     // after the wait can't meet a guard that is still held.
                     guard.unlock();
                     if (++*finished == kTasks) all->set_value();
                   }(&mutex, &counter, &inside, &finished, &all));
  }
  ASSERT_TRUE(ready_within(future));
  EXPECT_EQ(counter, kTasks);
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
}

// Waiters destroyed in the queue by the runtime's teardown do not keep the permit.
TEST(AsyncMutex, WaitersDroppedWithTheRuntimeReleaseTheLock) {
  // Declared outside the block so that the mutex outlives the runtime and the tasks that point to
  // it.
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  {
    auto runtime = make_runtime();
    std::promise<void> both;
    for (int i = 0; i < 2; ++i) {
      spawn_detached(runtime->executor(), [](AsyncMutex* m) -> asio::awaitable<void> {
        auto guard = co_await m->lock();
      }(&mutex));
    }
    // Hand the permit to the first waiter while the runtime is being torn down or after.
    runtime->stop();
    // stop() has joined the workers by now, so a waiter given the permit here can't run to release
    // it; destroying the waiter has to give it back.
    held.reset();
  }
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace pellix::runtime

/*
 * Exercises the runtime with real threads: worker count and names, the hop to the blocking pool
 * and back, teardown with a task still parked, and block_on's results. Tasks report to the test
 * thread through promises, and most waits on those are bounded by the support header's timeout.
 * Two tests depend on when the runtime is destroyed relative to a waker that outlives it, so the
 * order of their scopes, resets and joins is part of what they check.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/run_blocking.h"
#include "runtime/runtime_test_support.h"
#include "runtime/waker.h"

namespace pellix::runtime {
namespace {

using testing::run_for;

using testing::make_runtime;

TEST(Runtime, RunsFourWorkersNamedPellixEngine) {
  auto runtime = make_runtime();
  std::latch all_in(kWorkerThreads);
  std::mutex mutex;
  std::set<std::thread::id> ids;
  std::set<std::string> names;
  std::promise<void> done;
  std::atomic<int> left{static_cast<int>(kWorkerThreads)};
  for (std::size_t i = 0; i < kWorkerThreads; ++i) {
    asio::post(runtime->context(), [&] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
        names.insert(name);
      }
      // Holding every worker at once proves there are four of them.
      all_in.arrive_and_wait();
      // The decrement is atomic, so exactly one handler sees zero and set_value runs once; a
      // second call would throw. Every insert precedes it, which lets the test read both sets
      // without the mutex.
      if (--left == 0) done.set_value();
    });
  }
  auto future = done.get_future();
  ASSERT_TRUE(testing::ready_within(future));
  EXPECT_EQ(ids.size(), kWorkerThreads);
  EXPECT_EQ(names, std::set<std::string>{std::string(kWorkerThreadName)});
}

TEST(Runtime, RunBlockingLeavesTheWorkerAndReportsFailuresAsText) {
  auto runtime = make_runtime();
  Runtime* rt = runtime.get();
  // The pointer is a parameter, not a capture, because parameters are copied into the coroutine
  // frame while captures stay in the lambda object.
  auto outcome = run_for(*runtime, [](Runtime* rt) -> asio::awaitable<std::string> {
    auto value = co_await run_blocking(rt->blocking_pool(), [rt] {
      return rt->on_worker_thread() ? std::string("worker") : std::string("pool");
    });
    auto failed = co_await run_blocking(rt->blocking_pool(), []() -> int {
      throw std::runtime_error("disk on fire");
    });
    auto unit = co_await run_blocking(rt->blocking_pool(), [] {});
    // The last part is evaluated after three trips to the pool, so "back" shows that the coroutine
    // resumed on a worker.
    co_return *value + "|" + failed.error() + "|" + (unit.has_value() ? "void" : "?") + "|" +
        (rt->on_worker_thread() ? "back" : "elsewhere");
  }(rt));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "pool|disk on fire|void|back");
}

TEST(Runtime, TeardownDestroysTasksStillSuspended) {
  auto sentinel = std::make_shared<int>(0);
  auto never = Waker::create();
  {
    auto runtime = make_runtime();
    std::promise<void> parked;
    // The frame holds a copy of sentinel, raising its use count to 2 until the frame is destroyed.
    spawn_detached(runtime->executor(),
                   [](std::shared_ptr<int> /*held*/, std::shared_ptr<Waker> waker,
                      std::promise<void>* parked) -> asio::awaitable<void> {
                     parked->set_value();
                     co_await waker->wait();
                   }(sentinel, never, &parked));
    auto future = parked.get_future();
    ASSERT_TRUE(testing::ready_within(future));
    // The runtime goes while the task is parked on a Waker that outlives it.
  }
  EXPECT_EQ(sentinel.use_count(), 1);
  // Abandoning the wait cleared the waker's resumption and its link to the parked set, so this
  // only marks it woken.
  never->wake();  // nothing left to resume; must not touch the destroyed runtime
}

TEST(Runtime, AWakeFromAnotherThreadHasPostedBeforeTheRuntimeGoes) {
  // The waking thread may still be inside its post to the scheduler when the resumed task has
  // run and the runtime is destroyed: the teardown waits for it.
  for (int round = 0; round < 20; ++round) {
    auto runtime = make_runtime();
    auto waker = Waker::create();
    std::promise<void> parked;
    std::promise<void> resumed;
    spawn_detached(runtime->executor(),
                   [](std::shared_ptr<Waker> waker, std::promise<void>* parked,
                      std::promise<void>* resumed) -> asio::awaitable<void> {
                     parked->set_value();
                     co_await waker->wait();
                     resumed->set_value();
                   }(waker, &parked, &resumed));
    auto parked_future = parked.get_future();
    ASSERT_TRUE(testing::ready_within(parked_future));
    std::thread waking([waker] { waker->wake(); });
    auto resumed_future = resumed.get_future();
    // A non-fatal check, since returning here would destroy a joinable std::thread and terminate
    // the process.
    EXPECT_TRUE(testing::ready_within(resumed_future));
    // Reset comes before the join on purpose: joining first would let wake() finish and close the
    // race being tested.
    runtime.reset();
    waking.join();
  }
}

TEST(Runtime, BlockOnReturnsTheTaskResult) {
  auto runtime = make_runtime();
  auto value = runtime->block_on([]() -> asio::awaitable<int> { co_return 42; }());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
  auto thrown = runtime->block_on([]() -> asio::awaitable<int> {
    // The unreachable co_return below makes this lambda a coroutine, so the throw happens inside
    // the awaited task and block_on turns it into an empty optional.
    throw std::runtime_error("x");
    co_return 1;
  }());
  EXPECT_FALSE(thrown.has_value());
}

}  // namespace
}  // namespace pellix::runtime

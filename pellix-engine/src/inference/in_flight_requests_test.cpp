/*
 * Checks the life of a key in the table: admission, refusal, cancellation, closing and release.
 * The test thread holds the entries while cancel and wait run as coroutines on a runtime, and
 * futures show whether those have returned. Ending an entry by hand is what lets a waiting
 * coroutine finish.
 */
#include "inference/in_flight_requests.h"

#include <chrono>
#include <future>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::inference {
namespace {

using namespace std::chrono_literals;
using Refusal = InFlightRequests::Refusal;

class InFlightRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*runtime::Runtime::create(2, 1)); }
  // The future lets the test thread watch a coroutine that runs on the runtime's threads, without
  // being part of it.
  std::future<void> start(asio::awaitable<void> task) {
    return asio::co_spawn(runtime_->executor(), std::move(task), asio::use_future);
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  InFlightRequests table_;
};

TEST_F(InFlightRequestsTest, AKeyRunsOnceAndIsFreeAgainWhenItsEntryEnds) {
  auto first = table_.admit("job-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(table_.admit("job-1").error(), Refusal::duplicate);
  EXPECT_TRUE(table_.admit("job-2"));  // its entry ends at once
  EXPECT_FALSE(table_.empty());
  const auto token = first->token();
  first->end();
  EXPECT_TRUE(token->finished.is_done());
  EXPECT_TRUE(table_.empty());
  first->end();  // a second end changes nothing
  EXPECT_TRUE(table_.admit("job-1"));
}

TEST_F(InFlightRequestsTest, ACancelReachesItsKeyAndReturnsOnlyOnceTheRequestEnded) {
  // An optional, so that the entry can be destroyed in the middle of the test.
  std::optional<InFlightRequests::Entry> entry;
  entry.emplace(std::move(*table_.admit("job-1")));
  auto other = table_.admit("job-2");
  ASSERT_TRUE(other);
  auto cancelling = start(table_.cancel("job-1"));
  // The timeout shows that cancel is still waiting while the entry lives. It also gives the
  // coroutine time to reach the token before the next check.
  EXPECT_EQ(cancelling.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(entry->cancel().is_cancelled());
  EXPECT_FALSE(other->cancel().is_cancelled());
  // Destroying the entry ends the request, with no explicit call to end.
  entry.reset();
  EXPECT_TRUE(runtime::testing::ready_within(cancelling));
  // An unknown key returns at once.
  auto unknown = start(table_.cancel("job-9"));
  EXPECT_TRUE(runtime::testing::ready_within(unknown));
}

TEST_F(InFlightRequestsTest, AClosedTableCancelsWhatRunsAndAdmitsNothingMore) {
  auto running = table_.admit("job-1");
  ASSERT_TRUE(running);
  auto tokens = table_.close();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_TRUE(running->cancel().is_cancelled());
  EXPECT_EQ(table_.admit("job-2").error(), Refusal::closed);
  // Closing has already cancelled the request, yet the wait must last until its entry ends.
  auto waiting = start(InFlightRequests::wait(tokens));
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  running->end();
  EXPECT_TRUE(runtime::testing::ready_within(waiting));
}

// A task dropped before it ever ran still lets go of its key, so nobody waits for it forever.
TEST_F(InFlightRequestsTest, AnEntryMovedIntoATaskThatNeverRunsStillEnds) {
  auto admitted = table_.admit("job-1");
  ASSERT_TRUE(admitted);
  const auto token = admitted->token();
  {
    // An asio awaitable starts suspended, so the body never runs. The entry sits in the coroutine
    // frame and is destroyed with it when `task` leaves the block; the moved-from entry in
    // `admitted` no longer has a table to act on.
    auto task = [](InFlightRequests::Entry entry) -> asio::awaitable<void> {
      (void)entry;
      co_return;
    }(std::move(*admitted));
  }
  EXPECT_TRUE(token->finished.is_done());
  EXPECT_TRUE(table_.empty());
}

}  // namespace
}  // namespace pellix::inference

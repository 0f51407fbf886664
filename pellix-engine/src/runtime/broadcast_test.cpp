#include "runtime/broadcast.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace pellix::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kTestTimeout = 10s;

std::vector<int> drain(BroadcastReceiver<int>& receiver) {
  std::vector<int> got;
  int value = 0;
  while (receiver.try_recv(value) == BroadcastStatus::kReceived) got.push_back(value);
  return got;
}

TEST(Broadcast, ValuesBeforeTheFirstReceiverAreDropped) {
  BroadcastSender<int> sender(4);
  sender.send(1);
  auto receiver = sender.subscribe();
  sender.send(2);
  EXPECT_EQ(drain(receiver), std::vector<int>{2});
}

TEST(Broadcast, LaggingReceiverSkipsToTheOldestHeldValueOnce) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;
    std::vector<int> then;
  };
  const Case kCases[] = {
      {3, 3, 0, {0, 1, 2}},
      {3, 5, 2, {2, 3, 4}},
      {1, 4, 3, {3}},
      {0, 2, 1, {1}},  // a capacity of 0 holds one value rather than none
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.capacity);
    BroadcastSender<int> sender(c.capacity);
    auto receiver = sender.subscribe();
    auto idle = sender.subscribe();  // never reads, never holds anyone up
    for (int i = 0; i < c.sent; ++i) sender.send(i);
    int value = -1;
    std::uint64_t missed = 0;
    if (c.missed > 0) {
      ASSERT_EQ(receiver.try_recv(value, &missed), BroadcastStatus::kLagged);
      EXPECT_EQ(missed, c.missed);
    }
    EXPECT_EQ(drain(receiver), c.then);
    EXPECT_EQ(receiver.try_recv(value), BroadcastStatus::kEmpty);
  }
}

TEST(Broadcast, ReceiversSeeClosedAfterDrainingWhenTheLastSenderGoes) {
  std::optional<BroadcastSender<int>> sender(std::in_place, 4);
  auto copy = std::make_optional(*sender);
  auto receiver = sender->subscribe();
  sender->send(7);
  sender.reset();
  int value = 0;
  EXPECT_EQ(receiver.try_recv(value), BroadcastStatus::kReceived);
  EXPECT_EQ(receiver.try_recv(value), BroadcastStatus::kEmpty);  // one copy still alive
  copy.reset();
  EXPECT_EQ(receiver.try_recv(value), BroadcastStatus::kClosed);
  EXPECT_TRUE(receiver.wait_until(std::chrono::steady_clock::now() + kTestTimeout));
}

TEST(Broadcast, BlockingWaitEndsOnSendWakeOrDeadline) {
  BroadcastSender<int> sender(4);
  auto receiver = sender.subscribe();
  EXPECT_FALSE(receiver.wait_until(std::chrono::steady_clock::now() + 1ms));

  std::promise<void> parked;
  auto done = std::async(std::launch::async, [&] {
    parked.set_value();
    return receiver.wait_until(std::chrono::steady_clock::now() + kTestTimeout);
  });
  parked.get_future().wait();
  sender.send(1);
  ASSERT_EQ(done.wait_for(kTestTimeout), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// One value at a time, the next only once every blocked reader has the last: each send finds
// readers on their way to sleep, and nothing later rescues a wake-up it skipped (a burst's next
// send or the channel's end would). A reader that says it sleeps after its last look, or a send
// that looks for sleepers before its value is visible, leaves a reader asleep to its deadline.
TEST(Broadcast, EverySendWakesTheReadersThatJustParked) {
  constexpr int kReaders = 4;
  constexpr int kRounds = 20000;
  BroadcastSender<int> sender(8);
  std::vector<BroadcastReceiver<int>> receivers;
  for (int i = 0; i < kReaders; ++i) receivers.push_back(sender.subscribe());
  std::atomic<int> taken{0};  // values taken by all readers together
  std::atomic<int> slept_through{0};
  std::vector<std::thread> readers;
  for (auto& receiver : receivers) {
    readers.emplace_back([&receiver, &taken, &slept_through] {
      for (int round = 0; round < kRounds; ++round) {
        int value = -1;
        while (receiver.try_recv(value) == BroadcastStatus::kEmpty) {
          if (!receiver.wait_until(std::chrono::steady_clock::now() + kTestTimeout)) {
            ++slept_through;
            return;
          }
        }
        if (value != round) {
          ++slept_through;  // fails below as well: nothing may be lost or reordered here
          return;
        }
        taken.fetch_add(1, std::memory_order_release);
      }
    });
  }
  bool all_taken = true;
  for (int round = 0; round < kRounds && all_taken; ++round) {
    sender.send(round);
    const int wanted = (round + 1) * kReaders;
    const auto deadline = std::chrono::steady_clock::now() + 2 * kTestTimeout;
    // Spins before it yields: the next send then comes while the last reader to take a value is
    // still on its way to sleep, where a misordered park loses its wake-up.
    for (int spin = 1; taken.load(std::memory_order_acquire) < wanted && slept_through.load() == 0;
         ++spin) {
      if (spin % 256 != 0) continue;
      if (std::chrono::steady_clock::now() > deadline) {
        all_taken = false;
        break;
      }
      std::this_thread::yield();
    }
    if (slept_through.load() != 0) all_taken = false;
  }
  sender.wake_all_receivers();  // readers still waiting after a failure end at once
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(all_taken);
  EXPECT_EQ(slept_through.load(), 0);
  EXPECT_EQ(taken.load(), kReaders * kRounds);
}

// Several publishers and readers at once, readers on the async and the blocking path, one
// receiver that never reads: every reader accounts for every value exactly once (received or
// reported lost to a lag), sees each publisher's values in order, and ends when the channel
// closes.
TEST(Broadcast, ManyPublishersAndReadersUnderLoad) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 20000;
  constexpr std::uint64_t kTotal = kPublishers * kPerPublisher;
  std::optional<BroadcastSender<int>> sender(std::in_place, 64);
  auto idle = sender->subscribe();

  struct Seen {
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    bool ordered = true;
    std::vector<int> last = std::vector<int>(kPublishers, -1);

    // One step of a reader; false once the channel is closed and drained.
    bool step(BroadcastStatus status, int value, std::uint64_t missed_now) {
      switch (status) {
        case BroadcastStatus::kReceived: {
          const int publisher = value / kPerPublisher;
          if (value % kPerPublisher <= last[publisher]) ordered = false;
          last[publisher] = value % kPerPublisher;
          ++received;
          return true;
        }
        case BroadcastStatus::kLagged:
          missed += missed_now;
          return true;
        case BroadcastStatus::kEmpty:
          return true;
        case BroadcastStatus::kClosed:
          return false;
      }
      return false;
    }
  };

  std::vector<BroadcastReceiver<int>> blocking;
  for (int i = 0; i < 3; ++i) blocking.push_back(sender->subscribe());
  std::vector<std::future<Seen>> blocking_done;
  for (auto& receiver : blocking) {
    blocking_done.push_back(std::async(std::launch::async, [&receiver] {
      Seen seen;
      int value = 0;
      std::uint64_t missed = 0;
      for (;;) {
        const BroadcastStatus status = receiver.try_recv(value, &missed);
        if (!seen.step(status, value, missed)) return seen;
        if (status == BroadcastStatus::kEmpty &&
            !receiver.wait_until(std::chrono::steady_clock::now() + kTestTimeout)) {
          return seen;  // fails the count below
        }
      }
    }));
  }

  asio::io_context io;
  Seen async_seen;
  std::promise<void> async_finished;
  auto async_done = async_finished.get_future();
  auto async_receiver = sender->subscribe();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        int value = 0;
        std::uint64_t missed = 0;
        for (;;) {
          const BroadcastStatus status = async_receiver.try_recv(value, &missed);
          if (!async_seen.step(status, value, missed)) {
            async_finished.set_value();
            co_return;
          }
          if (status == BroadcastStatus::kEmpty) {
            auto waker = Waker::create();
            async_receiver.add_waker(waker);
            co_await waker->wait();
          }
        }
      },
      asio::detached);
  // Parked wakers are not io_context work: keep the loop alive until the reader has finished.
  auto work = asio::make_work_guard(io);
  std::thread async_thread([&] { io.run(); });

  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([mine = *sender, p]() mutable {
      for (int i = 0; i < kPerPublisher; ++i) mine.send(p * kPerPublisher + i);
    });
  }
  for (auto& t : publishers) t.join();
  sender.reset();  // the last sender: every reader drains what is left, then sees kClosed

  for (auto& done : blocking_done) {
    ASSERT_EQ(done.wait_for(kTestTimeout), std::future_status::ready);
    const Seen seen = done.get();
    EXPECT_TRUE(seen.ordered);
    EXPECT_EQ(seen.received + seen.missed, kTotal);
  }
  const bool async_ended = async_done.wait_for(kTestTimeout) == std::future_status::ready;
  work.reset();
  io.stop();
  async_thread.join();
  ASSERT_TRUE(async_ended);
  EXPECT_TRUE(async_seen.ordered);
  EXPECT_EQ(async_seen.received + async_seen.missed, kTotal);
  int value = 0;
  std::uint64_t missed = 0;
  EXPECT_EQ(idle.try_recv(value, &missed), BroadcastStatus::kLagged);
  EXPECT_EQ(missed, kTotal - 64);
}

}  // namespace
}  // namespace pellix::runtime

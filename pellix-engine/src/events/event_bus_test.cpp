#include "events/event_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::events {
namespace {

using namespace std::chrono_literals;
using runtime::testing::kTestTimeout;
using runtime::testing::run_for;
using Status = EventSubscription::WaitStatus;

std::unique_ptr<runtime::Runtime> make_runtime() {
  auto rt = runtime::Runtime::create();
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

std::optional<EngineEvent> next_now(EventSubscription& subscription) {
  auto waited = subscription.next_for(0ms);
  return waited.event;
}

TEST(EventKind, NamesAndCodes) {
  struct Case {
    std::uint8_t code;
    std::string_view name;
    bool wakes;
  };
  const Case kCases[] = {
      {0, "recording", true},     {1, "analysis", true}, {2, "ai_progress", false},
      {3, "job_activity", false}, {4, "deleted", true},  {5, "resync", false},
  };
  for (const Case& c : kCases) {
    const auto kind = event_kind_from_code(c.code);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(event_kind_name(*kind), c.name);
    EXPECT_EQ(wakes_work_signal(*kind), c.wakes) << c.name;
  }
  EXPECT_FALSE(event_kind_from_code(6).has_value());
}

TEST(EventBus, RevisionsStartAtOneAndRiseAcrossKindsEvenUnheard) {
  EventBus bus(kDefaultEventCapacity);
  EXPECT_EQ(bus.revision(), 0u);
  EXPECT_EQ(bus.publish(EventKind::kJobActivity), 1u);  // nobody listens: lost, but numbered
  auto subscription = bus.subscribe();
  EXPECT_EQ(bus.publish(EventKind::kRecording, "rec-1"), 2u);
  EXPECT_EQ(bus.publish(EventKind::kAiProgress, "rec-1"), 3u);
  EXPECT_EQ(next_now(subscription),
            (EngineEvent{.recording_id = "rec-1", .revision = 2, .kind = EventKind::kRecording}));
  EXPECT_EQ(next_now(subscription),
            (EngineEvent{.recording_id = "rec-1", .revision = 3, .kind = EventKind::kAiProgress}));
  EXPECT_EQ(subscription.next_for(0ms).status, Status::kTimedOut);
}

TEST(EventBus, OnlyWorkKindsTouchTheWorkSignal) {
  struct Case {
    EventKind kind;
    std::optional<std::string> owner;
    std::uint64_t version_step;
    jobs::WorkSignal::Owners changed;
  };
  const Case kCases[] = {
      {EventKind::kRecording, "a", 1, {"a"}},
      {EventKind::kAnalysis, std::nullopt, 1, {}},
      {EventKind::kDeleted, "d", 1, {"d"}},
      {EventKind::kAiProgress, "p", 0, {}},
      {EventKind::kJobActivity, std::nullopt, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(event_kind_name(c.kind));
    jobs::WorkSignal signal;
    EventBus bus(4, signal);
    bus.publish(c.kind, c.owner);
    EXPECT_EQ(signal.version(), c.version_step);
    EXPECT_EQ(signal.take_changed(), c.changed);
  }
}

TEST(EventBus, ARunningJobsStepReachesSubscribersWithoutWakingTheWorkSignal) {
  jobs::WorkSignal signal;
  EventBus bus(4, signal);
  auto subscription = bus.subscribe();
  const auto revision = bus.publish_step(EventKind::kAnalysis, "input");
  EXPECT_EQ(signal.version(), 0u);
  EXPECT_TRUE(signal.take_changed().empty());
  const auto event = next_now(subscription);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, EventKind::kAnalysis);
  EXPECT_EQ(event->recording_id, "input");
  EXPECT_EQ(event->revision, revision);
  // The job's end is news to admission again.
  bus.publish(EventKind::kAnalysis, "input");
  EXPECT_EQ(signal.version(), 1u);
}

TEST(EventBus, SlowSubscriberGetsOneResyncThenTheHeldEventsOldestFirst) {
  struct Case {
    std::size_t capacity;
    int published;
  };
  const Case kCases[] = {{128, 200}, {1, 3}, {8192, 8193}, {0, 2} /* clamped to 1 */};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.capacity);
    EventBus bus(c.capacity);
    auto subscription = bus.subscribe();
    for (int i = 0; i < c.published; ++i) bus.publish(EventKind::kAnalysis, std::to_string(i));
    const auto held = static_cast<int>(bus.capacity());
    auto resync = next_now(subscription);
    ASSERT_TRUE(resync.has_value());
    EXPECT_EQ(*resync, (EngineEvent{.recording_id = std::nullopt,
                                    .revision = static_cast<std::uint64_t>(c.published),
                                    .kind = EventKind::kResync}));
    EXPECT_TRUE(resync->requires_resync());
    for (int i = c.published - held; i < c.published; ++i) {
      auto event = next_now(subscription);
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(event->recording_id, std::to_string(i));
      EXPECT_EQ(event->revision, static_cast<std::uint64_t>(i + 1));
    }
    EXPECT_EQ(subscription.next_for(0ms).status, Status::kTimedOut);
  }
}

// Owner ids of any length arrive whole, also those of events a reader took from the channel
// before the publisher reused the long owners' places.
TEST(EventBus, OwnersOfAnyLengthArriveWhole) {
  const std::string kOwners[] = {"", "r", std::string(45, 'a'), std::string(46, 'b'),
                                 std::string(300, 'c') + std::string("\xff\x00z", 3)};
  EventBus bus(4);
  auto subscription = bus.subscribe();
  for (const auto& owner : kOwners) {
    SCOPED_TRACE(owner.size());
    const auto revision = bus.publish(EventKind::kRecording, owner);
    EXPECT_EQ(next_now(subscription),
              (EngineEvent{.recording_id = owner, .revision = revision, .kind = EventKind::kRecording}));
  }

  // The reader takes the four held events at once and hands out the first; the next four
  // publishes reuse the long owners' places before it hands out the other three.
  auto taken = bus.subscribe();
  for (int i = 0; i < 4; ++i) bus.publish(EventKind::kAnalysis, std::string(64, 'x'));
  EXPECT_EQ(next_now(taken)->recording_id, std::string(64, 'x'));
  for (int i = 0; i < 4; ++i) bus.publish(EventKind::kAnalysis, std::string(64, 'y'));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next_now(taken)->recording_id, std::string(64, 'x'));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next_now(taken)->recording_id, std::string(64, 'y'));
  EXPECT_EQ(taken.next_for(0ms).status, Status::kTimedOut);
}

// A reader that never lets more than the capacity of events pile up in the channel gets every
// event in order and never a "resync", whatever it holds taken but not yet handed out: here it
// takes a full channel, hands out one event, and the publisher refills the channel before the
// reader hands out the rest.
TEST(EventBus, ASubscriberThatKeepsUpIsNeverResynced) {
  struct Case {
    std::size_t capacity;
    std::size_t owner_size;  // 36: a UUID, held in the event; 64: held beside the channel
  };
  const Case kCases[] = {{1, 36}, {1, 64}, {4, 36}, {4, 64}, {128, 36}, {128, 64}, {200, 64}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.owner_size);
    EventBus bus(c.capacity);
    auto subscription = bus.subscribe();
    const auto owner_of = [&](std::uint64_t revision) {
      std::string owner = std::to_string(revision);
      owner.resize(c.owner_size, '-');
      return owner;
    };
    const auto publish = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        const auto revision = bus.revision() + 1;
        EXPECT_EQ(bus.publish(EventKind::kAiProgress, owner_of(revision)), revision);
      }
    };
    std::uint64_t expected = 1;
    const auto read = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i, ++expected) {
        auto event = next_now(subscription);
        ASSERT_TRUE(event.has_value());
        ASSERT_EQ(*event, (EngineEvent{.recording_id = owner_of(expected),
                                       .revision = expected,
                                       .kind = EventKind::kAiProgress}));
      }
    };
    for (int round = 0; round < 5; ++round) {
      publish(c.capacity);
      read(1);
      // Taking counts as reading: what the reader took left the channel with it.
      const std::size_t took = std::min<std::size_t>(c.capacity, 64);
      publish(took);
      read(c.capacity + took - 1);
      EXPECT_EQ(subscription.next_for(0ms).status, Status::kTimedOut);
    }
  }
}

TEST(EventBus, SubscriptionsEndOnCloseShutdownAndWhenTheBusIsGone) {
  enum class End { kClose, kShutdown, kBusDropped, kSubscribeAfterShutdown };
  for (End end : {End::kClose, End::kShutdown, End::kBusDropped, End::kSubscribeAfterShutdown}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::optional<EventBus> bus(std::in_place, 8);
    if (end == End::kSubscribeAfterShutdown) bus->shutdown();
    auto subscription = bus->subscribe();
    bus->publish(EventKind::kRecording, "r");
    switch (end) {
      case End::kClose:
        subscription.close();
        break;
      case End::kShutdown:
        bus->shutdown();
        break;
      case End::kBusDropped:
        bus.reset();
        // What was sent is still read; then the subscription ends.
        ASSERT_TRUE(next_now(subscription).has_value());
        break;
      case End::kSubscribeAfterShutdown:
        break;
    }
    EXPECT_EQ(subscription.next_for(kTestTimeout).status, Status::kEnded);
    EXPECT_EQ(subscription.next_for(kTestTimeout).status, Status::kEnded);
  }
}

// A pending wait, async or blocking, ends when the subscription is closed or the engine shuts
// down.
TEST(EventBus, PendingNextEndsOnCloseOrShutdown) {
  auto rt = make_runtime();
  for (bool by_shutdown : {false, true}) {
    SCOPED_TRACE(by_shutdown);
    EventBus bus(8);
    auto async_sub = bus.subscribe();
    auto blocking_sub = bus.subscribe();
    std::promise<std::optional<EngineEvent>> async_result;
    auto async_done = async_result.get_future();
    runtime::spawn_detached(rt->executor(), [](EventSubscription& s, auto& out)
                                                -> asio::awaitable<void> {
      out.set_value(co_await s.next());
    }(async_sub, async_result));
    auto blocking_done =
        std::async(std::launch::async, [&] { return blocking_sub.next_for(kTestTimeout); });
    if (by_shutdown) {
      bus.shutdown();
    } else {
      async_sub.close();
      blocking_sub.close();
    }
    ASSERT_TRUE(runtime::testing::ready_within(async_done));
    EXPECT_FALSE(async_done.get().has_value());
    ASSERT_TRUE(runtime::testing::ready_within(blocking_done));
    EXPECT_EQ(blocking_done.get().status, Status::kEnded);
  }
}

TEST(EventBus, AsyncNextWaitsForTheNextEvent) {
  auto rt = make_runtime();
  EventBus bus(8);
  auto subscription = bus.subscribe();
  std::promise<std::optional<EngineEvent>> result;
  auto done = result.get_future();
  runtime::spawn_detached(rt->executor(), [](EventSubscription& s, auto& out)
                                              -> asio::awaitable<void> {
    out.set_value(co_await s.next());
  }(subscription, result));
  bus.publish(EventKind::kDeleted, "gone");
  ASSERT_TRUE(runtime::testing::ready_within(done));
  EXPECT_EQ(done.get(),
            (EngineEvent{.recording_id = "gone", .revision = 1, .kind = EventKind::kDeleted}));
}

// Publishers on several threads, async subscribers on the runtime, blocking subscribers on
// their own threads, one subscriber that never reads and one closed while events flow: every
// reader sees strictly rising revisions, loses events only behind a "resync", and nobody waits
// for the idle one.
TEST(EventBus, ManyPublishersAndSubscribersUnderLoad) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 5000;
  constexpr std::uint64_t kTotal = kPublishers * kPerPublisher;
  auto rt = make_runtime();
  EventBus bus(256);
  auto idle = bus.subscribe();

  struct Tally {
    std::uint64_t events = 0;
    std::uint64_t resyncs = 0;
    bool rising = true;
    std::uint64_t last = 0;
    bool take(const EngineEvent& event) {
      if (event.kind == EventKind::kResync) {
        ++resyncs;
        return true;
      }
      if (event.revision <= last) rising = false;
      last = event.revision;
      ++events;
      return event.revision != kTotal + 1;  // the final marker
    }
  };

  std::vector<EventSubscription> async_subs;
  std::vector<EventSubscription> blocking_subs;
  for (int i = 0; i < 3; ++i) async_subs.push_back(bus.subscribe());
  for (int i = 0; i < 3; ++i) blocking_subs.push_back(bus.subscribe());
  auto closed_early = bus.subscribe();

  std::vector<std::future<Tally>> async_done;
  for (auto& sub : async_subs) {
    auto promise = std::make_shared<std::promise<Tally>>();
    async_done.push_back(promise->get_future());
    runtime::spawn_detached(rt->executor(), [](EventSubscription& s, std::shared_ptr<std::promise<Tally>> p)
                                                -> asio::awaitable<void> {
      Tally tally;
      while (auto event = co_await s.next()) {
        if (!tally.take(*event)) break;
      }
      p->set_value(tally);
    }(sub, promise));
  }
  std::vector<std::future<Tally>> blocking_done;
  for (auto& sub : blocking_subs) {
    blocking_done.push_back(std::async(std::launch::async, [&sub] {
      Tally tally;
      for (;;) {
        auto waited = sub.next_for(kTestTimeout);
        if (waited.status != Status::kEvent || !tally.take(*waited.event)) break;
      }
      return tally;
    }));
  }
  auto closing_reader = std::async(std::launch::async, [&closed_early] {
    std::uint64_t read = 0;
    while (closed_early.next_for(kTestTimeout).status == Status::kEvent) ++read;
    return read;
  });

  std::vector<std::thread> publishers;
  std::atomic<int> finished{0};
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&bus, &finished, &closed_early, p] {
      for (int i = 0; i < kPerPublisher; ++i) {
        bus.publish(i % 2 == 0 ? EventKind::kAiProgress : EventKind::kJobActivity);
        if (p == 0 && i == kPerPublisher / 2) closed_early.close();  // close racing publish
      }
      ++finished;
    });
  }
  for (auto& t : publishers) t.join();
  ASSERT_EQ(finished.load(), kPublishers);
  // The marker goes last, after every publisher is done: a reader that lagged still sees it
  // unless it lags again, which it then reports with a resync.
  EXPECT_EQ(bus.publish(EventKind::kJobActivity), kTotal + 1);

  auto check = [&](std::future<Tally>& done) {
    ASSERT_TRUE(runtime::testing::ready_within(done));
    const Tally tally = done.get();
    EXPECT_TRUE(tally.rising);
    EXPECT_EQ(tally.last, kTotal + 1);
    EXPECT_LE(tally.events, kTotal + 1);
    if (tally.events < kTotal + 1) {
      EXPECT_GT(tally.resyncs, 0u);
    }
  };
  for (auto& done : async_done) check(done);
  for (auto& done : blocking_done) check(done);
  ASSERT_TRUE(runtime::testing::ready_within(closing_reader));
  EXPECT_LE(closing_reader.get(), kTotal);
  EXPECT_EQ(closed_early.next_for(0ms).status, Status::kEnded);
  // The idle subscriber held nobody up and only lost the oldest events.
  EXPECT_TRUE(next_now(idle)->requires_resync());
}

}  // namespace
}  // namespace pellix::events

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

// Returns once an event published before this call is older than the grace on the bus's clock.
void outwait_lag_grace() {
  const std::uint32_t since = WireEvent::clock_ms();
  while (static_cast<std::uint32_t>(WireEvent::clock_ms() - since) <=
         static_cast<std::uint32_t>(kLagGrace.count())) {
    std::this_thread::sleep_for(10ms);
  }
}

// A subscriber that stays more than the capacity behind past the grace, or falls more than the
// bus holds behind, gets one "resync" carrying the latest revision, then the newest `capacity`
// events oldest first, then what comes next: nothing lost after the resync, nothing twice.
TEST(EventBus, SlowSubscriberGetsOneResyncThenTheNewestEventsOldestFirst) {
  struct Case {
    std::size_t capacity;
    int published;
    bool wait_out_grace;
  };
  const Case kCases[] = {{128, 200, true},
                         {1, 3, true},
                         {8192, 8193, true},
                         {8192, static_cast<int>(kHeldEvents) + 1, false},
                         {0, 2, true} /* clamped to 1 */,
                         {128, static_cast<int>(kHeldEvents) + 1, false},
                         {1, 3 * static_cast<int>(kHeldEvents), false}};
  // Every bus is filled first, so that one wait serves all.
  struct Stopped {
    EventBus bus;
    EventSubscription subscription;
  };
  std::vector<std::unique_ptr<Stopped>> stopped;
  for (const Case& c : kCases) {
    EventBus bus(c.capacity);
    stopped.push_back(std::make_unique<Stopped>(Stopped{bus, bus.subscribe()}));
    for (int i = 0; i < c.published; ++i) bus.publish(EventKind::kAnalysis, std::to_string(i));
  }
  const auto check = [&](std::size_t k) {
    const Case& c = kCases[k];
    SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.published);
    EventBus& bus = stopped[k]->bus;
    EventSubscription& subscription = stopped[k]->subscription;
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
    const auto after = static_cast<std::uint64_t>(c.published) + 1;
    EXPECT_EQ(bus.publish(EventKind::kRecording, "after"), after);
    EXPECT_EQ(next_now(subscription)->revision, after);
  };
  // Past what the bus holds, the resync comes at once; further behind than the capacity, once
  // the grace is over.
  for (std::size_t k = 0; k < std::size(kCases); ++k) {
    if (!kCases[k].wait_out_grace) check(k);
  }
  outwait_lag_grace();
  for (std::size_t k = 0; k < std::size(kCases); ++k) {
    if (kCases[k].wait_out_grace) check(k);
  }
}

// A subscriber the machine keeps from reading while a burst far past the capacity goes by (as
// a busy machine keeps a reader off its core for tens of milliseconds, or a publisher held off
// its own core sends at once what piled up meanwhile) gets every event of it whole and in
// order, and no "resync", up to a burst of everything the bus holds.
TEST(EventBus, ASubscriberKeptFromReadingForAMomentGetsEveryEventOfABurst) {
  struct Case {
    std::size_t capacity;
    std::size_t burst;
  };
  // A grace no loaded machine outlasts, however slowly a sanitized build publishes and reads the
  // burst: the bus's own grace is the other test's.
  const Case kCases[] = {{128, 129}, {128, 1000}, {1, 64}, {4, 1500}, {128, kHeldEvents}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.burst);
    EventBus bus(c.capacity, jobs::WorkSignal(), std::chrono::hours(1));
    auto subscription = bus.subscribe();
    // Inline and long owners alternate: both reach the reader.
    const auto owner_of = [](std::uint64_t revision) {
      return std::to_string(revision) + std::string(revision % 2 == 0 ? 36 : 60, '-');
    };
    for (std::size_t round = 0; round < 3; ++round) {
      const std::uint64_t first = bus.revision() + 1;
      for (std::size_t i = 0; i < c.burst; ++i) {
        bus.publish(EventKind::kAiProgress, owner_of(bus.revision() + 1));
      }
      for (std::uint64_t revision = first; revision < first + c.burst; ++revision) {
        auto event = next_now(subscription);
        ASSERT_TRUE(event.has_value());
        ASSERT_EQ(*event, (EngineEvent{.recording_id = owner_of(revision),
                                       .revision = revision,
                                       .kind = EventKind::kAiProgress}));
      }
      EXPECT_EQ(subscription.next_for(0ms).status, Status::kTimedOut);
    }
  }
}

// Readers on their own threads, blocking and async, while one publisher sends bursts far past
// the capacity, each burst as soon as every reader has had the one before: each reader gets
// every event once, in order, and never a "resync", whichever readers the machine runs late.
TEST(EventBus, ReadersOnTheirOwnThreadsGetEveryEventOfBurstsPastTheCapacity) {
  constexpr std::uint64_t kBurst = 600;  // past the capacity
  constexpr std::uint64_t kBursts = 12;
  constexpr std::uint64_t kTotal = kBurst * kBursts;
  auto rt = make_runtime();
  // A grace no loaded machine outlasts: a reader off its core is what the bus must bear here.
  EventBus bus(kDefaultEventCapacity, jobs::WorkSignal(), std::chrono::hours(1));

  struct Reader {
    std::atomic<std::uint64_t> last{0};
    std::uint64_t events = 0;
    std::uint64_t resyncs = 0;
    std::uint64_t out_of_order = 0;
    std::uint64_t wrong_owner = 0;
    // False once the last event is in.
    bool take(const EngineEvent& event) {
      if (event.requires_resync()) {
        ++resyncs;
        return true;
      }
      if (event.revision != last.load(std::memory_order_relaxed) + 1) ++out_of_order;
      if (event.recording_id != std::to_string(event.revision)) ++wrong_owner;
      ++events;
      last.store(event.revision, std::memory_order_release);
      return event.revision != kTotal;
    }
  };
  constexpr int kBlocking = 4;
  constexpr int kAsync = 2;
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<EventSubscription> subscriptions;
  for (int i = 0; i < kBlocking + kAsync; ++i) {
    readers.push_back(std::make_unique<Reader>());
    subscriptions.push_back(bus.subscribe());
  }
  std::vector<std::future<void>> done;
  for (int i = 0; i < kBlocking; ++i) {
    done.push_back(std::async(std::launch::async, [&subscription = subscriptions[i],
                                                   &reader = *readers[i]] {
      for (;;) {
        auto waited = subscription.next_for(kTestTimeout);
        if (waited.status != Status::kEvent || !reader.take(*waited.event)) return;
      }
    }));
  }
  for (int i = kBlocking; i < kBlocking + kAsync; ++i) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    runtime::spawn_detached(rt->executor(), [](EventSubscription& s, Reader& reader,
                                               std::shared_ptr<std::promise<void>> p)
                                                -> asio::awaitable<void> {
      while (auto event = co_await s.next()) {
        if (!reader.take(*event)) break;
      }
      p->set_value();
    }(subscriptions[i], *readers[i], finished));
  }

  bool all_read = true;
  for (std::uint64_t burst = 0; burst < kBursts && all_read; ++burst) {
    const std::uint64_t end = (burst + 1) * kBurst;
    for (std::uint64_t revision = burst * kBurst + 1; revision <= end; ++revision) {
      bus.publish(EventKind::kAiProgress, std::to_string(revision));
    }
    const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
    for (const auto& reader : readers) {
      while (reader->last.load(std::memory_order_acquire) < end &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      all_read = all_read && reader->last.load(std::memory_order_acquire) == end;
    }
  }
  EXPECT_TRUE(all_read);
  bus.shutdown();  // ends the readers still waiting when one fell short
  for (std::size_t i = 0; i < done.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(runtime::testing::ready_within(done[i]));
    EXPECT_EQ(readers[i]->events, kTotal);
    EXPECT_EQ(readers[i]->resyncs, 0u);
    EXPECT_EQ(readers[i]->out_of_order, 0u);
    EXPECT_EQ(readers[i]->wrong_owner, 0u);
  }
}

// The owners too long to travel in the ring are kept exactly as long as the ring may hold their
// events: whatever a stopped reader leaves unread, no more than the ring's worth stays.
TEST(EventBus, LongOwnersStayWithinTheRingsWorth) {
  LongOwners owners;
  const std::uint64_t kPut = 3 * kHeldEvents + 5;
  for (std::uint64_t revision = 1; revision <= kPut; ++revision) {
    owners.put(revision, std::to_string(revision) + std::string(60, '+'));
  }
  EXPECT_EQ(owners.size(), kHeldEvents);
  EXPECT_FALSE(owners.get(kPut - kHeldEvents).has_value());
  EXPECT_EQ(owners.get(kPut - kHeldEvents + 1), std::to_string(kPut - kHeldEvents + 1) + std::string(60, '+'));
  EXPECT_EQ(owners.get(kPut), std::to_string(kPut) + std::string(60, '+'));
  EXPECT_FALSE(owners.get(kPut + 1).has_value());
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

// A blocking wait answers the next event once it comes, and a caller's stop condition ends it
// without an event: set before the wait starts, or set and followed by wake() while it waits
// (the caller's own way to give up, as the binding does for a call the app abandoned). Neither
// takes an event from the subscription.
TEST(EventBus, BlockingWaitAnswersTheNextEventOrEndsOnItsStopCondition) {
  enum class Then { kPublish, kStopBefore, kStopAndWake };
  for (Then then : {Then::kPublish, Then::kStopBefore, Then::kStopAndWake}) {
    SCOPED_TRACE(static_cast<int>(then));
    EventBus bus(8);
    auto subscription = bus.subscribe();
    std::atomic<bool> stopped{then == Then::kStopBefore};
    auto waited = std::async(std::launch::async, [&] {
      return subscription.next_for(kTestTimeout, [&] { return stopped.load(); });
    });
    if (then == Then::kPublish) bus.publish(EventKind::kRecording, "r");
    if (then == Then::kStopAndWake) {
      stopped.store(true);
      subscription.wake();
    }
    ASSERT_TRUE(runtime::testing::ready_within(waited));
    const auto answer = waited.get();
    if (then == Then::kPublish) {
      EXPECT_EQ(answer.status, Status::kEvent);
      EXPECT_EQ(answer.event,
                (EngineEvent{.recording_id = "r", .revision = 1, .kind = EventKind::kRecording}));
      continue;
    }
    EXPECT_EQ(answer.status, Status::kTimedOut);
    EXPECT_FALSE(answer.event.has_value());
    bus.publish(EventKind::kRecording, "r");
    EXPECT_EQ(next_now(subscription)->revision, 1u);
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
  // Together past what the bus holds, so that the idle subscriber falls out of it.
  constexpr int kPerPublisher = static_cast<int>(kHeldEvents / kPublishers) + 1000;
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

/*
 * These tests drive the scheduler in two ways. The synchronous ones submit requests, take permits
 * with try_acquire and compare states, snapshot rows and signal versions after each step. The
 * others start acquire coroutines on a real runtime and wait for their futures, with the permit
 * handed over through shared storage so that the test decides when it is dropped. Snapshot rows
 * are addressed by position throughout: image 0 to 2, video 3 to 5, audio 6 and 7, manual 8 to 10.
 */
#include "scheduling/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::scheduling {
namespace {

using records::AIKind;
using records::SourceClass;
using runtime::testing::kTestTimeout;
using runtime::testing::ready_within;

// Order stays 0 and priority false, so arrival decides between requests made here unless a test
// sets them. The group is the request's own id, so nothing counts as a continuation until a test
// gives two requests the same group.
SchedulerRequest request(std::string id, std::string owner, SourceClass source, AIKind kind,
                         std::string provider = "codex") {
  SchedulerRequest r;
  r.id = std::move(id);
  r.owner_id = std::move(owner);
  r.group_id = r.id;
  r.inference.provider = std::move(provider);
  r.ready = true;
  r.source_class = source;
  r.kind = kind;
  return r;
}

std::unique_ptr<runtime::Runtime> make_runtime() {
  auto rt = runtime::Runtime::create();
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// Starts an acquire on the runtime; the future answers whether it got a permit, which it keeps
// in `held` until the test drops it.
struct Acquiring {
  // The coroutine outlives start_acquire, so the permit goes into storage both sides share. A test
  // must reset it before it can expect the run to end.
  std::future<bool> admitted;
  std::shared_ptr<std::optional<SchedulerPermit>> held =
      std::make_shared<std::optional<SchedulerPermit>>();
};
Acquiring start_acquire(runtime::Runtime& rt, const std::shared_ptr<Scheduler>& scheduler,
                        SchedulerRequest r, runtime::CancellationToken cancel, bool join) {
  Acquiring acquiring;
  auto promise = std::make_shared<std::promise<bool>>();
  acquiring.admitted = promise->get_future();
  // The lambda captures nothing and takes everything as parameters, which are kept in the
  // coroutine frame. Captures would live in the lambda object, which is gone after this statement
  // while the coroutine may still be suspended.
  runtime::spawn_detached(
      rt.executor(),
      [](std::shared_ptr<Scheduler> s, SchedulerRequest r, runtime::CancellationToken c, bool join,
         std::shared_ptr<std::promise<bool>> p,
         std::shared_ptr<std::optional<SchedulerPermit>> held) -> asio::awaitable<void> {
        *held = co_await s->acquire(std::move(r), std::move(c), join);
        // Set after the write to held, so a test that has got the future's answer can read the
        // permit without a race.
        p->set_value(held->has_value());
      }(scheduler, std::move(r), std::move(cancel), join, promise, acquiring.held));
  return acquiring;
}

TEST(Scheduler, OneOwnerPerClassOneRequestPerKind) {
  auto s = Scheduler::create(jobs::WorkSignal());
  auto transcription = s->try_acquire("t1", false);
  EXPECT_FALSE(transcription.has_value());  // nothing queued yet
  s->submit(request("t1", "A", SourceClass::audio, AIKind::transcription));
  transcription = s->try_acquire("t1", false);
  ASSERT_TRUE(transcription.has_value());

  s->submit(request("s2", "B", SourceClass::audio, AIKind::summary));
  s->submit(request("t1b", "A", SourceClass::audio, AIKind::transcription));
  auto own_summary = request("s1", "A", SourceClass::audio, AIKind::summary);
  s->submit(own_summary);
  s->submit(request("i1", "B", SourceClass::image, AIKind::recognition));

  struct Case {
    std::string_view id;
    AdmissionState state;
  };
  const Case kCases[] = {
      {"s2", AdmissionState::kSourceBusy},      // another owner holds audio
      {"t1b", AdmissionState::kOperationBusy},  // A already transcribes
      {"s1", AdmissionState::kSourceBusy},      // B waits for audio: A may not take more
      {"i1", AdmissionState::kReady},           // other classes are independent
      {"absent", AdmissionState::kReady},
  };
  for (const Case& c : kCases) EXPECT_EQ(s->state_of(c.id), c.state) << c.id;

  // A continuation of the running transcription may start even while B waits.
  own_summary.group_id = "t1";
  // The running t1 has group "t1", its own id. s1 now shares it, so same_group_runs is true and
  // the waiting s2 no longer blocks s1.
  s->submit(own_summary);
  EXPECT_EQ(s->state_of("s1"), AdmissionState::kReady);
  // Without a waiting competitor it may start anyway.
  own_summary.group_id = "other";
  s->submit(own_summary);
  // With s2 gone, A is the one owner left competing for audio. B's i1 is in the image class and
  // does not count.
  s->finish("s2");
  EXPECT_EQ(s->state_of("s1"), AdmissionState::kReady);

  EXPECT_EQ(admission_code(AdmissionState::kSourceBusy), "source_busy");
  EXPECT_EQ(admission_code(AdmissionState::kOperationBusy), "operation_busy");
  EXPECT_EQ(admission_code(AdmissionState::kModelBusy), "model_busy");
  EXPECT_EQ(admission_code(AdmissionState::kReady), std::nullopt);
}

TEST(Scheduler, RankingOfAFreeClass) {
  struct Entry {
    std::string id;
    std::string owner;
    bool priority;
    std::uint64_t order;
  };
  struct Case {
    std::string_view name;
    std::vector<Entry> submitted;  // in arrival order
    std::string_view winner;
  };
  // Keys are (not priority, order, arrival). In the first case they are a (1, 1, 0), b (0, 9, 1)
  // and c (1, 0, 2), so b is smallest. In the last, b is scanned first with (1, 3, 1) and z
  // replaces it with (1, 3, 0), which shows that arrival outranks id order.
  const Case kCases[] = {
      {"priority beats a smaller order",
       {{"a", "A", false, 1}, {"b", "B", true, 9}, {"c", "A", false, 0}},
       "b"},
      {"smaller order without priority", {{"a", "A", false, 5}, {"b", "B", false, 2}}, "b"},
      {"earlier arrival on equal keys", {{"a", "A", false, 3}, {"b", "B", false, 3}}, "a"},
      {"earlier arrival, ids in reverse", {{"z", "A", false, 3}, {"b", "B", false, 3}}, "z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new scheduler for each case, so arrival numbers start at 0 again and no request is left
    // over.
    auto s = Scheduler::create(jobs::WorkSignal());
    for (const Entry& e : c.submitted) {
      auto r = request(e.id, e.owner, SourceClass::manual, AIKind::summary);
      r.priority = e.priority;
      r.order = e.order;
      s->submit(r);
    }
    std::string winner_owner;
    for (const Entry& e : c.submitted) {
      if (e.id == c.winner) winner_owner = e.owner;
    }
    // The winner's owner takes the class: each of its requests may start, nobody else's.
    for (const Entry& e : c.submitted) {
      // Comparing the two booleans checks both directions: the winner's owner must be ready and
      // the others must not be.
      EXPECT_EQ(s->state_of(e.id) == AdmissionState::kReady, e.owner == winner_owner) << e.id;
    }
    EXPECT_TRUE(s->try_acquire(std::string(c.winner), false).has_value());
  }
}

TEST(Scheduler, BusyProviderIsModelBusyAndStopsCompeting) {
  jobs::WorkSignal signal;
  auto s = Scheduler::create(signal);
  s->submit(request("a", "A", SourceClass::audio, AIKind::summary, "claude-code"));
  s->submit(request("b", "B", SourceClass::audio, AIKind::summary, "codex"));
  s->set_provider_busy("codex", true);
  // The provider is checked before the class, so this is the answer whoever holds or wins audio.
  EXPECT_EQ(s->state_of("b"), AdmissionState::kModelBusy);
  EXPECT_EQ(s->state_of("a"), AdmissionState::kReady);  // b no longer competes
  auto a = s->try_acquire("a", false);
  ASSERT_TRUE(a.has_value());
  const std::uint64_t before = signal.version();
  s->set_provider_busy("codex", false);
  EXPECT_EQ(signal.version(), before + 1);
  // The provider is free again, but A's permit still holds the audio class.
  EXPECT_EQ(s->state_of("b"), AdmissionState::kSourceBusy);
}

TEST(Scheduler, ResubmittingOnlyWakesOnAChange) {
  jobs::WorkSignal signal;
  auto s = Scheduler::create(signal);
  auto r = request("a", "A", SourceClass::image, AIKind::recognition);
  r.ready = false;
  s->submit(r);
  const std::uint64_t after_first = signal.version();
  s->submit(r);
  // The same request compares equal to the queued one, so submit returns before waking.
  EXPECT_EQ(signal.version(), after_first);
  EXPECT_FALSE(s->try_acquire("a", false).has_value());  // not ready
  r.ready = true;
  s->submit(r);
  // One step for the changed ready flag, and none for the refused try_acquire in between.
  EXPECT_EQ(signal.version(), after_first + 1);
  EXPECT_TRUE(s->try_acquire("a", false).has_value());
}

TEST(Scheduler, JoinedPermitsKeepTheRequestRunningUntilAllAreReleased) {
  jobs::WorkSignal signal;
  auto s = Scheduler::create(signal);
  s->submit(request("a", "A", SourceClass::video, AIKind::translation));
  auto first = s->try_acquire("a", false);
  ASSERT_TRUE(first.has_value());
  // A running id has left the queue, so without join there is nothing to admit.
  EXPECT_FALSE(s->try_acquire("a", false).has_value());
  auto second = s->try_acquire("a", true);
  ASSERT_TRUE(second.has_value());
  const std::uint64_t before = signal.version();
  // The holds go from 2 to 1. This release wakes through notify_bookkeeping, which must still move
  // the version.
  first.reset();
  EXPECT_TRUE(s->is_running("a"));
  EXPECT_EQ(signal.version(), before + 1);  // every release wakes
  second.reset();
  EXPECT_FALSE(s->is_running("a"));
}

TEST(Scheduler, SnapshotListsElevenResources) {
  auto s = Scheduler::create(jobs::WorkSignal());
  auto idle = s->snapshot();
  ASSERT_EQ(idle.size(), 11u);
  for (const auto& resource : idle) {
    EXPECT_EQ(resource.capacity, 1u);
    EXPECT_EQ(resource.running + resource.queued, 0u);
    EXPECT_FALSE(resource.owner_id.has_value());
  }
  EXPECT_EQ(idle[6].source_class, SourceClass::audio);
  EXPECT_EQ(idle[6].kind, AIKind::transcription);
  EXPECT_EQ(idle[10].source_class, SourceClass::manual);
  EXPECT_EQ(idle[10].kind, AIKind::summary);

  s->submit(request("t", "rec", SourceClass::audio, AIKind::transcription));
  s->submit(request("s", "rec", SourceClass::audio, AIKind::summary));
  auto permit = s->try_acquire("t", false);
  ASSERT_TRUE(permit.has_value());
  auto busy = s->snapshot();
  EXPECT_EQ(busy[6].owner_id, "rec");
  EXPECT_EQ(busy[6].running, 1u);
  // The owner belongs to the class, so the summary row names it although just the transcription
  // runs.
  EXPECT_EQ(busy[7].owner_id, "rec");
  EXPECT_EQ(busy[7].queued, 1u);
  EXPECT_FALSE(busy[0].owner_id.has_value());
}

TEST(Scheduler, ArrivalNumbersSaturate) {
  // x gets max - 1, which moves the counter to max, where it stays for b and a. Wrapping would
  // give a the number 0 and put it ahead of x.
  auto s = Scheduler::create(jobs::WorkSignal(), std::numeric_limits<std::uint64_t>::max() - 1);
  // Both later arrivals get the largest number: the tie goes to the one met first (by id).
  s->submit(request("x", "X", SourceClass::manual, AIKind::summary));
  s->submit(request("b", "B", SourceClass::manual, AIKind::summary));
  s->submit(request("a", "A", SourceClass::manual, AIKind::summary));
  EXPECT_EQ(s->state_of("x"), AdmissionState::kReady);
  EXPECT_EQ(s->state_of("a"), AdmissionState::kSourceBusy);
  // b and a now have equal keys. The scan meets a first, and b does not replace it because its key
  // is not smaller.
  s->finish("x");
  EXPECT_EQ(s->state_of("a"), AdmissionState::kReady);
}

TEST(Scheduler, WithdrawalsLeaveRunningRequestsAlone) {
  auto s = Scheduler::create(jobs::WorkSignal());
  s->submit(request("img", "A", SourceClass::image, AIKind::recognition));
  auto running = s->try_acquire("img", false);
  ASSERT_TRUE(running.has_value());
  s->submit(request("img2", "A", SourceClass::image, AIKind::summary));
  s->submit(request("vid", "B", SourceClass::video, AIKind::summary));
  s->submit(request("man", "B", SourceClass::manual, AIKind::summary));
  // The set lists neither img nor man: img is running and man is not visual, so vid alone is
  // withdrawn.
  s->retain_visual({"img2"});
  auto snapshot = s->snapshot();
  EXPECT_EQ(snapshot[2].queued, 1u);  // img2 kept
  EXPECT_EQ(snapshot[5].queued, 0u);  // vid gone
  // Takes img2 out of the queue although the same owner has img running.
  s->cancel_owner("A");
  EXPECT_EQ(s->snapshot()[2].queued, 0u);
  EXPECT_TRUE(s->is_running("img"));
  s->clear();
  EXPECT_EQ(s->snapshot()[10].queued, 0u);
  EXPECT_TRUE(s->is_running("img"));
}

// The queue's counts in the snapshot follow every way a request enters, changes or leaves the
// queue: after each step, each resource's queued count is what the queue holds of it.
TEST(Scheduler, SnapshotCountsFollowEveryChangeOfTheQueue) {
  auto s = Scheduler::create(jobs::WorkSignal());
  // Kept outside the steps so that t runs from its admission to the end of the test. The steps
  // share one scheduler and build on each other, so their order matters.
  std::optional<SchedulerPermit> held;
  struct Step {
    const char* name;
    std::function<void()> apply;
    // Queued counts at resources image summary (2), video summary (5), audio transcription (6),
    // audio summary (7) and manual summary (10); every other resource has none.
    std::array<std::uint32_t, 5> queued;
  };
  const Step kSteps[] = {
      {"submitted", [&] { s->submit(request("t", "rec", SourceClass::audio, AIKind::transcription)); },
       {0, 0, 1, 0, 0}},
      {"another owner's", [&] { s->submit(request("t2", "rec2", SourceClass::audio, AIKind::transcription)); },
       {0, 0, 2, 0, 0}},
      {"resubmitted as it is", [&] { s->submit(request("t2", "rec2", SourceClass::audio, AIKind::transcription)); },
       {0, 0, 2, 0, 0}},
      {"resubmitted as another kind", [&] { s->submit(request("t2", "rec2", SourceClass::audio, AIKind::summary)); },
       {0, 0, 1, 1, 0}},
      {"admitted", [&] { held = s->try_acquire("t", false); }, {0, 0, 0, 1, 0}},
      {"resubmitted while running", [&] { s->submit(request("t", "rec", SourceClass::audio, AIKind::transcription)); },
       {0, 0, 0, 1, 0}},
      {"visual and manual", [&] {
         // i lands at resource 2, v and v2 both at 5 and m at 10. The 1 at resource 7 is t2, which
         // an earlier step turned into a summary.
         s->submit(request("i", "A", SourceClass::image, AIKind::summary));
         s->submit(request("v", "B", SourceClass::video, AIKind::summary));
         s->submit(request("v2", "B", SourceClass::video, AIKind::summary));
         s->submit(request("m", "M", SourceClass::manual, AIKind::summary));
       },
       {1, 2, 0, 1, 1}},
      {"visual kept", [&] { s->retain_visual({"v2"}); }, {0, 1, 0, 1, 1}},
      {"owner cancelled", [&] { s->cancel_owner("rec2"); }, {0, 1, 0, 0, 1}},
      {"finished", [&] { s->finish("v2"); }, {0, 0, 0, 0, 1}},
      {"finished twice", [&] { s->finish("v2"); }, {0, 0, 0, 0, 1}},
      {"cleared", [&] { s->clear(); }, {0, 0, 0, 0, 0}},
      {"after the clear", [&] { s->submit(request("m", "M", SourceClass::manual, AIKind::summary)); },
       {0, 0, 0, 0, 1}},
      {"shut down", [&] { s->shutdown(); }, {0, 0, 0, 0, 0}},
  };
  constexpr std::array<std::size_t, 5> kAt = {2, 5, 6, 7, 10};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.apply();
    const auto snapshot = s->snapshot();
    ASSERT_EQ(snapshot.size(), 11u);
    for (std::size_t index = 0; index < snapshot.size(); ++index) {
      // A position missing from kAt must show 0, so a request counted in the wrong row fails as
      // well.
      const auto at = std::find(kAt.begin(), kAt.end(), index);
      const std::uint32_t expected =
          at == kAt.end() ? 0 : step.queued[static_cast<std::size_t>(at - kAt.begin())];
      EXPECT_EQ(snapshot[index].queued, expected) << index;
    }
  }
  // Shutdown withdraws queued requests but leaves the held permit valid.
  EXPECT_TRUE(s->is_running("t"));
}

// Every way an acquire can end: admitted when the class frees up, joined, cancelled,
// withdrawn, shut down, and (without join) queued behind an earlier run of the same id.
TEST(Scheduler, AcquireEndsOnAdmissionCancellationWithdrawalAndShutdown) {
  auto rt = make_runtime();
  enum class End { kRelease, kCancel, kWithdraw, kShutdown, kRunEndsWithoutJoin };
  for (End end : {End::kRelease, End::kCancel, End::kWithdraw, End::kShutdown,
                  End::kRunEndsWithoutJoin}) {
    SCOPED_TRACE(static_cast<int>(end));
    jobs::WorkSignal signal;
    auto s = Scheduler::create(signal);
    const bool same_id = end == End::kRunEndsWithoutJoin;
    // A's run blocks the acquire in each case: B's "second" finds audio taken, and with the same
    // id the acquire has to wait for this very run.
    s->submit(request("first", "A", SourceClass::audio, AIKind::transcription));
    auto blocker = s->try_acquire("first", false);
    ASSERT_TRUE(blocker.has_value());

    runtime::CancellationToken cancel;
    // Read before the acquire starts, so its submission cannot slip by between this read and the
    // wait below.
    std::uint64_t seen = signal.version();
    auto waiting = start_acquire(
        *rt, s,
        request(same_id ? "first" : "second", "B", SourceClass::audio, AIKind::summary), cancel,
        false);
    // The wait is parked until something changes; nothing here relies on timing.
    switch (end) {
      case End::kRelease:
      case End::kRunEndsWithoutJoin:
        // Ends the run and frees audio. The waiting acquire is then admitted, or, with the same
        // id, first queues its request and is admitted in the same look.
        blocker.reset();
        break;
      case End::kCancel:
        // It does not matter whether the acquire has queued yet: a first look that finds the token
        // cancelled ends without submitting.
        cancel.cancel();
        break;
      case End::kWithdraw:
        // Only a queued request can be withdrawn: wait until the acquire has queued it (its
        // submission wakes the signal).
        while (s->snapshot()[7].queued == 0) {
          const std::uint64_t now = signal.wait_newer(seen, kTestTimeout);
          ASSERT_NE(now, seen) << "the acquire never queued its request";
          seen = now;
        }
        // The acquire wakes, finds its id neither running nor queued, and takes that as withdrawn.
        s->cancel_owner("B");
        break;
      case End::kShutdown:
        s->shutdown();
        break;
    }
    ASSERT_TRUE(ready_within(waiting.admitted));
    const bool admitted = waiting.admitted.get();
    EXPECT_EQ(admitted, end == End::kRelease || end == End::kRunEndsWithoutJoin);
    if (!admitted) {
      EXPECT_EQ(s->snapshot()[7].queued, 0u);  // an ended wait leaves nothing queued
    }
    // Drops the permit of an admitted case before the next round; in the other cases there is none
    // to release.
    waiting.held->reset();
  }
}

TEST(Scheduler, AcquireWithJoinSharesARunningRequest) {
  auto rt = make_runtime();
  auto s = Scheduler::create(jobs::WorkSignal());
  s->submit(request("a", "A", SourceClass::manual, AIKind::translation));
  auto first = s->try_acquire("a", false);
  ASSERT_TRUE(first.has_value());
  auto joined = start_acquire(*rt, s, request("a", "A", SourceClass::manual, AIKind::translation),
                              runtime::CancellationToken(), true);
  // Waits before the first permit is dropped. Otherwise the acquire could find nothing running and
  // be admitted from the queue instead of joining.
  ASSERT_TRUE(ready_within(joined.admitted));
  EXPECT_TRUE(joined.admitted.get());
  first.reset();
  EXPECT_TRUE(s->is_running("a"));
  joined.held->reset();
  EXPECT_FALSE(s->is_running("a"));
}

// Many acquires of several owners racing cancellations and permit releases: each acquire ends,
// no two owners ever run in one class at once, and nothing is left running or queued.
TEST(Scheduler, AcquiresRacingCancelAndReleaseUnderLoad) {
  constexpr int kRequests = 200;
  auto rt = make_runtime();
  auto s = Scheduler::create(jobs::WorkSignal());
  auto owners_mutex = std::make_shared<std::mutex>();
  auto owners = std::make_shared<std::multiset<std::string>>();  // owners holding a permit
  std::atomic<bool> overlap{false};
  std::atomic<int> admitted{0};
  std::vector<runtime::CancellationToken> tokens(kRequests);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kRequests; ++i) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    // Five owners and two kinds mix so that each owner has requests of both: owner0 gets r0 as
    // transcription and r5 as summary. Two permits at once are therefore legal, if they belong to
    // one owner.
    auto r = request("r" + std::to_string(i), "owner" + std::to_string(i % 5), SourceClass::audio,
                     i % 2 == 0 ? AIKind::transcription : AIKind::summary);
    r.order = static_cast<std::uint64_t>(i % 7);
    runtime::spawn_detached(
        rt->executor(),
        [](std::shared_ptr<Scheduler> s, SchedulerRequest r, runtime::CancellationToken c,
           std::shared_ptr<std::promise<void>> p, std::shared_ptr<std::mutex> owners_mutex,
           std::shared_ptr<std::multiset<std::string>> owners, std::atomic<bool>& overlap,
           std::atomic<int>& admitted) -> asio::awaitable<void> {
          const std::string owner = r.owner_id;
          if (auto permit = co_await s->acquire(std::move(r), std::move(c), false)) {
            ++admitted;
            {
              // The inner block unlocks before the suspension below, since the coroutine may
              // resume on another thread.
              std::lock_guard lock(*owners_mutex);
              owners->insert(owner);
              if (std::set<std::string>(owners->begin(), owners->end()).size() > 1) overlap = true;
              // With one owner and two kinds, a third permit would mean that a kind runs twice.
              if (owners->size() > 2) overlap = true;  // at most one request per kind
            }
            // Hold the permit across a suspension so that others run meanwhile.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            // This lock and the erase come before the permit's destructor, which runs at the end
            // of the if. The owner is thus off the list before the next one can be admitted; the
            // other order would report false overlaps.
            std::lock_guard lock(*owners_mutex);
            // Erases one entry through its iterator. Erasing by value would also remove the
            // owner's second permit from the list.
            owners->erase(owners->find(owner));
          }
          // Set after the permit is gone, so once all futures are ready the final snapshot can
          // expect nothing running.
          p->set_value();
        }(s, std::move(r), tokens[static_cast<std::size_t>(i)], promise, owners_mutex, owners,
          overlap, admitted));
  }
  std::thread canceller([&] {
    // Cancels from a thread outside the runtime, so a cancel can hit an acquire before it queues,
    // while it waits or after its admission.
    for (int i = 0; i < kRequests; i += 3) tokens[static_cast<std::size_t>(i)].cancel();
  });
  canceller.join();
  for (auto& d : done) ASSERT_TRUE(ready_within(d));
  EXPECT_FALSE(overlap.load());
  // Indexes 0, 3, up to 198 are cancelled, which is (200 + 2) / 3 = 67, so at least 133 must be
  // admitted. It is a lower bound because a cancelled request may have been admitted first.
  EXPECT_GE(admitted.load(), kRequests - (kRequests + 2) / 3);
  for (const auto& resource : s->snapshot()) {
    EXPECT_EQ(resource.running + resource.queued, 0u);
  }
}

}  // namespace
}  // namespace pellix::scheduling

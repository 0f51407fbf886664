/*
 * Exercises the job registry's rules for admission, settling, parent and child jobs, cancellation
 * and shutdown. Tests that need exact control register handles and call mark_ready and try_admit
 * by hand, so nothing else moves the jobs. The others submit requests whose bodies wait behind a
 * per-owner gate until the test releases or cancels them, and read the outcome from the reply and
 * from registry snapshots. A job's slot comes free when its last handle goes, which can be later
 * than its reply, so checks after a reply poll where the state may still change.
 */
#include "jobs/job_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "jobs/job_registry_test_support.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::jobs {
namespace {

using engine::EngineError;
using testing::eventually;
using testing::GatedBodies;

// Kinds without a case of their own become a ScreenCapture request, so passing kTranscription, for
// instance, would silently submit a different kind of job. Add a case before using a new kind in a
// test.
JobRequest request_of(JobKind kind, std::string owner) {
  switch (kind) {
    case JobKind::kSaveImage: return request::SaveImage{std::move(owner), {}};
    case JobKind::kAssembleVideo: return request::AssembleVideo{std::move(owner), 0, std::nullopt};
    case JobKind::kRecoverVideo: return request::RecoverVideo{std::move(owner)};
    case JobKind::kRecoverAudio: return request::RecoverAudio{std::move(owner), {}, nullptr};
    case JobKind::kRemoveMedia: return request::RemoveCaptureMedia{std::move(owner)};
    case JobKind::kRemoveHistory: return request::RemoveRecordingHistory{std::move(owner)};
    case JobKind::kPruneWork: return request::PruneVideoWork{std::move(owner), true};
    case JobKind::kScreenCheckpoint: return request::ScreenCheckpoint{std::move(owner), 0};
    default: return request::ScreenCapture{std::move(owner), {}};
  }
}

// The registry gets no scheduler, so admission here rests on the group rules alone. It shares one
// work signal with its event bus.
class JobRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*runtime::Runtime::create());
    registry_ = JobRegistry::create(runtime_->context().get_executor(), signal_,
                                    events::EventBus(128, signal_), nullptr, bodies_.runner());
  }
  void TearDown() override {
    // This drops only the fixture's own reference: job tasks still in the runtime hold the
    // registry too, and they go with the runtime on the next line.
    registry_.reset();
    runtime_.reset();
  }

  // Submits and waits until the job waits for admission, so jobs queue in submission order.
  JobReply submit(JobKind kind, const std::string& owner) {
    // Read before submitting, since the wait below expects exactly one more ready row: with two
    // jobs registered it waits for three. This holds only while every earlier job is ready and
    // none settles in between. Admitted jobs still count as ready.
    const auto before = registry_->job_count();
    auto reply = registry_->submit(request_of(kind, owner));
    EXPECT_TRUE(reply.has_value());
    EXPECT_TRUE(ready_count_is(before + 1));
    return std::move(*reply);
  }
  // Admitted jobs by owner, in id order.
  std::vector<std::string> admitted() const {
    std::vector<std::string> owners;
    for (const auto& row : registry_->snapshot()) {
      if (row.admitted) owners.push_back(row.owner);
    }
    return owners;
  }
  // Compares the whole list, so one admitted job too many fails just as a missing one does. List
  // the owners in order of registration, not in the order they were admitted.
  bool admitted_are(std::vector<std::string> owners) {
    return eventually(*registry_, [&] { return admitted() == owners; });
  }
  bool ready_count_is(std::size_t n) {
    return eventually(*registry_, [&] {
      std::size_t ready = 0;
      for (const auto& row : registry_->snapshot()) ready += row.ready ? 1 : 0;
      return ready == n;
    });
  }

  WorkSignal signal_;
  GatedBodies bodies_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<JobRegistry> registry_;
};

// Each case registers its jobs, checks who got in, drops one handle and checks again. No tasks
// run, so a refused job stays refused until the loop tries it again.
TEST_F(JobRegistryTest, MediaBudgetGroupCapacityAndOwnerRule) {
  struct Step {
    JobKind kind;
    const char* owner;
  };
  struct Case {
    const char* name;
    std::vector<Step> jobs;
    std::vector<std::string> admitted_first;
    const char* release;  // then this owner's job finishes
    std::vector<std::string> admitted_after;
  };
  // In the owner-rule case, the second job of "a" is refused while the first is live, yet "b"
  // still gets in behind it. Releasing "b" frees a media slot, but the first job of "a" still
  // blocks the second, so the list ends as one "a" and not two.
  const Case kCases[] = {
      {"budget of two media jobs",
       {{JobKind::kSaveImage, "a"}, {JobKind::kSaveImage, "b"}, {JobKind::kSaveImage, "c"}},
       {"a", "b"},
       "a",
       {"b", "c"}},
      {"budget shared across media groups",
       {{JobKind::kAssembleVideo, "a"}, {JobKind::kRemoveMedia, "b"}, {JobKind::kRecoverAudio, "c"}},
       {"a", "b"},
       "b",
       {"a", "c"}},
      {"one media-processing job per owner; a blocked job does not hold back later ones",
       {{JobKind::kSaveImage, "a"}, {JobKind::kAssembleVideo, "a"}, {JobKind::kSaveImage, "b"}},
       {"a", "b"},
       "b",
       {"a"}},
      {"capture group is never held by the media budget",
       {{JobKind::kSaveImage, "a"}, {JobKind::kSaveImage, "b"}, {JobKind::kScreenCheckpoint, "c"}},
       {"a", "b", "c"},
       "c",
       {"a", "b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Driven by hand, so the order of attempts is the order of registration.
    std::vector<std::pair<std::string, JobHandle>> handles;
    for (const auto& step : c.jobs) {
      auto handle = registry_->register_job(step.owner, step.kind, {});
      ASSERT_TRUE(handle.has_value());
      registry_->mark_ready(*handle);
      // The answer is ignored because a refusal is a valid outcome here; the snapshot below shows
      // which jobs got in.
      registry_->try_admit(handle->id());
      handles.emplace_back(step.owner, std::move(*handle));
    }
    EXPECT_EQ(admitted(), c.admitted_first);
    // The vector holds the only copy of each handle, so erasing the entry settles the job and
    // frees its slot before the next line. The owner in `release` must be among the jobs, as
    // erasing the end iterator is undefined.
    handles.erase(std::find_if(handles.begin(), handles.end(),
                               [&](const auto& entry) { return entry.first == c.release; }));
    for (const auto& [owner, handle] : handles) registry_->try_admit(handle.id());
    EXPECT_EQ(admitted(), c.admitted_after);
    // The registry is shared by all cases, so a job left over here would take up budget in the
    // next one.
    handles.clear();
    EXPECT_EQ(registry_->job_count(), 0u);
  }
}

// The same rules through submitted jobs and their bodies: a released body frees its slot for
// the job waiting behind it.
TEST_F(JobRegistryTest, ASettledJobWakesTheNextWaitingOne) {
  auto a = submit(JobKind::kSaveImage, "a");
  ASSERT_TRUE(admitted_are({"a"}));
  auto b = submit(JobKind::kSaveImage, "b");
  ASSERT_TRUE(admitted_are({"a", "b"}));
  auto c = submit(JobKind::kSaveImage, "c");
  // submit has already waited until "c" is ready, so this shows it being held back by the two jobs
  // that fill the budget, not merely being late.
  ASSERT_TRUE(admitted_are({"a", "b"}));
  bodies_.release("a");
  // The outer value says that the job answered at all; the inner has_value says that its body
  // succeeded.
  EXPECT_TRUE(a.blocking_recv()->has_value());
  EXPECT_TRUE(admitted_are({"b", "c"}));
  bodies_.release("b");
  bodies_.release("c");
  EXPECT_TRUE(b.blocking_recv()->has_value());
  EXPECT_TRUE(c.blocking_recv()->has_value());
}

// A cancelled job must not stay queued until a slot comes free. The gate of "c" is never released,
// so its reply can come only through the cancellation.
TEST_F(JobRegistryTest, CancellingAWaitingJobLetsItThroughWithoutASlot) {
  auto a = submit(JobKind::kSaveImage, "a");
  auto b = submit(JobKind::kSaveImage, "b");
  auto c = submit(JobKind::kSaveImage, "c");
  ASSERT_TRUE(admitted_are({"a", "b"}));
  registry_->cancel_owner("c");
  auto result = c.blocking_recv();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->error().is<EngineError::Closed>());
  // Read without polling: the gates of "a" and "b" are still shut, so both keep their slots, and
  // "c" must have answered without being marked admitted.
  EXPECT_EQ(admitted(), (std::vector<std::string>{"a", "b"}));
  bodies_.release("a");
  bodies_.release("b");
  EXPECT_TRUE(a.blocking_recv()->has_value());
  EXPECT_TRUE(b.blocking_recv()->has_value());
}

TEST_F(JobRegistryTest, RequeueFreesTheSlotAtOnce) {
  auto parent = registry_->register_job("a", JobKind::kRecoverAudio, {});
  ASSERT_TRUE(parent.has_value());
  auto other = registry_->register_job("b", JobKind::kSaveImage, {});
  auto third = registry_->register_job("c", JobKind::kSaveImage, {});
  registry_->mark_ready(*parent);
  registry_->mark_ready(*other);
  registry_->mark_ready(*third);
  EXPECT_TRUE(registry_->try_admit(parent->id()));
  EXPECT_TRUE(registry_->try_admit(other->id()));
  EXPECT_FALSE(registry_->try_admit(third->id()));
  // The handle of "a" stays alive, yet its slot is given up: use of the media budget goes from two
  // to one, and "c", refused just before, takes the free place. A requeued job has to be admitted
  // again.
  registry_->requeue(*parent, JobKind::kSaveAudio);
  EXPECT_TRUE(registry_->try_admit(third->id()));
}

// Turns the result into an optional so that a test can drop the handle with reset(). The handle is
// moved, not copied, because a stray copy would keep the job from settling. The error is lost, so
// use this only where success is expected.
std::optional<JobHandle> held(std::expected<JobHandle, EngineError> handle) {
  if (!handle) return std::nullopt;
  return std::move(*handle);
}

TEST_F(JobRegistryTest, IdsCountFromOneAndChildrenShareTheCounterAndHoldTheirParent) {
  auto parent = held(registry_->register_job("rec", JobKind::kSaveAudio, {}));
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(parent->id(), 1u);
  // A waiting parent cannot have children.
  auto early = registry_->reserve_child_media_io(*parent, "rec", JobKind::kRecoverAudio, {});
  ASSERT_FALSE(early.has_value());
  // A parent that has not been admitted yet is refused with the same text as one that has settled.
  EXPECT_EQ(early.error().message(), kParentSettledText);
  registry_->mark_ready(*parent);
  ASSERT_TRUE(registry_->try_admit(parent->id()));
  // Fill the budget: the child still gets in, on its parent's reservation.
  auto other = registry_->register_job("x", JobKind::kSaveImage, {});
  registry_->mark_ready(*other);
  ASSERT_TRUE(registry_->try_admit(other->id()));

  JobCancellation child_pair;
  auto child = held(registry_->reserve_child_media_io(*parent, "rec", JobKind::kRecoverAudio, child_pair));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->id(), 3u);  // after the parent (1) and "x" (2); a refusal takes no id
  // A child can lend the borrowed reservation on to a child of its own, even though the budget is
  // full.
  auto grandchild = held(registry_->reserve_child_media_io(*child, "rec", JobKind::kPruneWork, {}));
  EXPECT_TRUE(grandchild.has_value());
  std::uint32_t media_admitted = 0;
  for (const auto& row : registry_->snapshot()) media_admitted += row.admitted ? 1 : 0;
  // Four jobs are registered but only the parent and "x" count as admitted: children on a borrowed
  // reservation take no slot of their own.
  EXPECT_EQ(media_admitted, 2u);

  // Dropping the parent's own handle leaves it registered until its children are gone.
  const auto parent_id = parent->id();
  // Subscribed while the parent's handle is still at hand. The receiver does not keep the job
  // alive, so the flag can be read after the job is gone.
  auto settled = parent->cancellation().settled.subscribe();
  parent.reset();
  auto has = [&](std::uint64_t id) {
    for (const auto& row : registry_->snapshot()) {
      if (row.id == id) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(parent_id));
  grandchild.reset();
  // The child's guard holds the last copy of the parent's handle, so this one reset settles the
  // child and then the parent, in this thread. That is why the checks below need no polling.
  child.reset();
  EXPECT_FALSE(has(parent_id));
  EXPECT_TRUE(settled.borrow());
  EXPECT_TRUE(child_pair.settled.borrow());
}

TEST_F(JobRegistryTest, ChildRefusals) {
  auto analysis = registry_->register_job("o", JobKind::kTranscription, {});
  registry_->mark_ready(*analysis);
  ASSERT_TRUE(registry_->try_admit(analysis->id()));
  auto media_child = registry_->reserve_child_media_io(*analysis, "o", JobKind::kRemoveMedia, {});
  ASSERT_FALSE(media_child.has_value());
  EXPECT_EQ(media_child.error(), EngineError(EngineError::InvalidState{std::string(kNoMediaReservationText)}));
  // The same parent may have a child that needs no media reservation. The returned handle is a
  // temporary, so that child settles at the end of the statement.
  EXPECT_TRUE(registry_->reserve_child_media_io(*analysis, "o", JobKind::kTranscription, {}).has_value());

  WorkSignal other_signal;
  auto other = JobRegistry::create(runtime_->context().get_executor(), other_signal,
                                   events::EventBus(8, other_signal), nullptr, bodies_.runner());
  // The owner matches, but the parent's handle comes from another registry, and that alone is
  // enough for a refusal.
  auto unrelated = other->reserve_child_media_io(*analysis, "o", JobKind::kSummary, {});
  ASSERT_FALSE(unrelated.has_value());
  EXPECT_EQ(unrelated.error().message(), kUnrelatedParentText);

  // Children of running parents are still accepted after close; top-level jobs are not.
  registry_->close();
  EXPECT_TRUE(registry_->reserve_child_media_io(*analysis, "o", JobKind::kSummary, {}).has_value());
  JobCancellation refused;
  auto late = registry_->register_job("o", JobKind::kSaveImage, refused);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is<EngineError::Closed>());
  // A refused registration still sets the settle flag of the pair it was given, so code waiting on
  // that flag is not left hanging.
  EXPECT_TRUE(refused.settled.borrow());
}

TEST_F(JobRegistryTest, SnapshotCancelOwnerVideoJobsAndHandleClones) {
  auto history = registry_->register_job("o", JobKind::kRemoveHistory, {});
  auto media = registry_->register_job("o", JobKind::kRemoveMedia, {});
  registry_->cancel_owner("o");
  // cancel_owner passes over the history removal and cancels the media removal of the same owner.
  // The phases below show the same split: the first row keeps waiting, the second is settling.
  EXPECT_FALSE(history->token().is_cancelled());
  EXPECT_TRUE(media->token().is_cancelled());
  auto rows = registry_->snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].phase, JobPhase::kWaiting);
  EXPECT_EQ(rows[1].phase, JobPhase::kSettling);
  EXPECT_TRUE(registry_->has_job("o", JobKind::kRemoveMedia));
  EXPECT_FALSE(registry_->has_job("O", JobKind::kRemoveMedia));

  auto first = registry_->register_video_job("item", JobKind::kAssembleVideo);
  ASSERT_TRUE(first->created.has_value());
  // A live video job of the owner is joined even when the kind asked for differs: this recovery
  // attaches to the running assembly and gets its token and settle flag, but no handle.
  auto attached = registry_->register_video_job("item", JobKind::kRecoverVideo);
  EXPECT_FALSE(attached->created.has_value());
  EXPECT_TRUE(attached->cancellation.token == first->created->token());

  auto clone = *first->created;
  first->created.reset();
  EXPECT_TRUE(registry_->has_job("item", JobKind::kAssembleVideo));
  // Assigning over the clone drops the last handle of the "item" job. The attached pair does not
  // count as a handle, so the job settles at once, and the next video registration makes a new
  // one.
  clone = *registry_->register_job("z", JobKind::kSaveImage, {});
  EXPECT_FALSE(registry_->has_job("item", JobKind::kAssembleVideo));
  EXPECT_TRUE(attached->cancellation.settled.borrow());
  auto fresh = registry_->register_video_job("item", JobKind::kRecoverVideo);
  EXPECT_TRUE(fresh->created.has_value());
}

// Many jobs from several threads, a third of them cancelled while they wait or run, the rest
// released in random order: every reply answers once, no body runs twice, nothing stays behind.
TEST_F(JobRegistryTest, LoadFromManyThreadsWithCancellationRacingCompletion) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 150;
  // A kind added here must be one that cancel_owner reaches. A kRemoveHistory job picked for
  // cancelling would be neither cancelled nor released, and its blocking_recv would never return.
  const JobKind kKinds[] = {JobKind::kSaveImage, JobKind::kRemoveMedia, JobKind::kScreenCheckpoint,
                            JobKind::kRecoverVideo, JobKind::kPruneWork};
  std::atomic<int> answered{0}, succeeded{0}, cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread's number repeats each thread's choices from run to run; only the
      // interleaving of the threads varies.
      std::mt19937 random(t);
      std::vector<std::pair<std::string, JobReply>> mine;
      for (int i = 0; i < kPerThread; ++i) {
        auto owner = "o" + std::to_string(t) + "-" + std::to_string(i);
        auto reply = registry_->submit(request_of(kKinds[random() % 5], owner));
        // Inside the lambda a failed ASSERT ends only this thread's work. The total of 900 answers
        // checked after the join then fails as well.
        ASSERT_TRUE(reply.has_value());
        mine.emplace_back(owner, std::move(*reply));
      }
      std::shuffle(mine.begin(), mine.end(), random);
      // Every job is released or cancelled before any reply is awaited. Waiting inside this loop
      // could block for good, with the media slots held by jobs whose gates this thread has yet to
      // open. A release may also come before its body has started.
      for (auto& [owner, reply] : mine) {
        if (random() % 3 == 0) {
          registry_->cancel_owner(owner);
        } else {
          bodies_.release(owner);
        }
      }
      for (auto& [owner, reply] : mine) {
        auto result = reply.blocking_recv();
        ASSERT_TRUE(result.has_value());
        ++answered;
        ++(result->has_value() ? succeeded : cancelled);
        EXPECT_LE(bodies_.runs_of(owner), 1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, kThreads * kPerThread);
  // Cancelled jobs count too: a job cancelled while waiting still has its body run once, and the
  // body reports the cancellation.
  EXPECT_EQ(bodies_.total_runs(), succeeded + cancelled);
  // A reply can arrive before its job settles, so the count is read only after draining. The empty
  // list means waiting until no job at all is left.
  auto drained = runtime::testing::run_for(*runtime_, registry_->wait_drained({}));
  ASSERT_TRUE(drained.has_value());
  EXPECT_TRUE(*drained);
  EXPECT_EQ(registry_->job_count(), 0u);
}

TEST_F(JobRegistryTest, ClosedRegistryAndDroppedTasks) {
  auto waiting_a = submit(JobKind::kSaveImage, "a");
  auto waiting_b = submit(JobKind::kSaveImage, "b");
  auto queued = submit(JobKind::kSaveImage, "c");
  ASSERT_TRUE(admitted_are({"a", "b"}));
  // Closing refuses new jobs but leaves the two running and the one waiting untouched, which is
  // why the bounded drain below reports false.
  registry_->close();
  EXPECT_TRUE(registry_->submit(request_of(JobKind::kSaveImage, "d")).error().is<EngineError::Closed>());
  // A bounded drain gives up while jobs still run.
  auto soon = Clock::now() + std::chrono::milliseconds(20);
  auto drained = runtime::testing::run_for(*runtime_, registry_->wait_drained({}, soon));
  ASSERT_TRUE(drained.has_value());
  EXPECT_FALSE(*drained);
  // The runtime goes with jobs running and one waiting for admission: every reply closes.
  runtime_.reset();
  EXPECT_FALSE(waiting_a.blocking_recv().has_value());
  EXPECT_FALSE(waiting_b.blocking_recv().has_value());
  EXPECT_FALSE(queued.blocking_recv().has_value());
  EXPECT_EQ(registry_->job_count(), 0u);
}

// Registration, readiness and an admission on the spot are one change to a reader: a
// submitted job that never waits is published once when it starts and once when it settles.
TEST(JobRegistryActivity, AJobAdmittedOnTheSpotIsPublishedOnceBeforeItSettles) {
  auto runtime = std::move(*runtime::Runtime::create());
  WorkSignal signal;
  events::EventBus bus(128, signal);
  auto noop = [](JobRequest, JobContext) -> asio::awaitable<JobResult> { co_return JobOutput{}; };
  auto registry =
      JobRegistry::create(runtime->context().get_executor(), signal, bus, nullptr, noop);
  // The subscription and the version are both taken before the submit, so no change made by the
  // job can be missed.
  auto events = bus.subscribe();
  const auto version = signal.version();

  auto reply = registry->submit(request_of(JobKind::kScreenCheckpoint, "item"));
  ASSERT_TRUE(reply.has_value());
  auto result = reply->blocking_recv();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  ASSERT_TRUE(eventually(*registry, [&] { return registry->job_count() == 0; }));

  // The settling is published just after the job leaves the count: wait for the two changes,
  // then nothing more may be there.
  int activity = 0;
  for (; activity < 2; ++activity) {
    auto waited = events.next_for(std::chrono::seconds(5));
    ASSERT_EQ(waited.status, events::EventSubscription::WaitStatus::kEvent) << activity;
    EXPECT_EQ(waited.event->kind, events::EventKind::kJobActivity);
  }
  // A zero timeout picks up only an event that is already there, so a third publication would show
  // up here.
  EXPECT_NE(events.next_for(std::chrono::milliseconds(0)).status,
            events::EventSubscription::WaitStatus::kEvent);
  EXPECT_EQ(signal.version(), version + 2);
  // The start is published as bookkeeping, which wakes waiters but brings no news, so the owner is
  // reported on account of the settling.
  EXPECT_EQ(signal.take_changed(), jobs::WorkSignal::Owners{"item"});
  registry.reset();
  runtime.reset();
}

// Answers and requests keep their large values on the heap: a copy is a value of its own, and
// reading an answer for the wrong kind finds nothing.
TEST(JobRequestValues, BoxedValuesCopyApartAndReadOnlyAsTheirKind) {
  records::CaptureItem item;
  item.id = "item";
  const JobResult answer = JobOutput(item);
  JobResult copy = answer;
  output_if<records::CaptureItem>(*copy)->id = "changed";
  EXPECT_EQ(output_if<records::CaptureItem>(*answer)->id, "item");
  EXPECT_EQ(output_if<records::RecordingSnapshot>(*answer), nullptr);
  // The answer is a temporary, so the pointer is only compared with null and never read through.
  EXPECT_EQ(output_if<records::CaptureItem>(JobOutput{}), nullptr);
  auto moved = std::move(copy);
  EXPECT_EQ(output_if<records::CaptureItem>(*moved)->id, "changed");

  const auto start = std::get<request::ScreenCapture>(request_of(JobKind::kScreenCapture, "o"));
  EXPECT_EQ(*start.start, records::ScreenStart{});
  auto other = start;
  // Writes through the copy's boxed value. Were the box shared between copies, the original's
  // width would read 640 instead of 0.
  other.start->width = 640;
  EXPECT_EQ(start.start->width, 0u);
}

TEST_F(JobRegistryTest, BlockingSubmitFromAWorkerIsRefused) {
  std::promise<JobResult> out;
  asio::post(runtime_->context(), [&] {
    out.set_value(registry_->submit_blocking(request_of(JobKind::kSaveImage, "w")));
  });
  auto future = out.get_future();
  // The gate of "w" is never opened, so a call that blocked instead of refusing would hang the
  // worker. The bounded wait turns that into a test failure before get() is reached.
  ASSERT_TRUE(runtime::testing::ready_within(future));
  EXPECT_EQ(future.get().error().message(), kBlockingOnRuntimeText);
}

}  // namespace
}  // namespace pellix::jobs

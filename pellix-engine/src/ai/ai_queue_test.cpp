// The queue's operations, planning, the engine's operations on AI jobs and recovery at open, on a
// real library. The worker is stopped where a test arranges the queue by hand.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "ai/ai_operations.h"
#include "ai/ai_queue.h"
#include "ai/ai_test_support.h"
#include "ai/visual_planning.h"
#include "database/migrate.h"
#include "records/summary_records.h"
#include "storage/job_states_before.h"
#include "storage/planning_store.h"
#include "storage/storage.h"
#include "storage/visual_store.h"

namespace pellix::ai::testing {
namespace {

using namespace std::chrono_literals;
using records::AIKind;
using records::ArtifactContract;
using records::InputBinding;

// Gives the tests a queue they can arrange by hand and a plan of two chained jobs. A test that
// fills the queue itself calls stop_worker first, since a running worker could take or change
// entries between the arrangement and the assertions.
class AiQueueTest : public AiEngineTest {
 protected:
  // The worker stops at its next pass: the queue stays as the test arranges it.
  void stop_worker() {
    {
      // The closing flag is set under the admission lock, and the inner scope releases that lock
      // before the signal below, so a worker woken by it does not have to wait for this thread.
      std::lock_guard lock(*state().ai().admission());
      state().ai().set_closing();
    }
    jobs::WorkSignal(state().jobs()->work_signal()).notify();
  }
  std::deque<VisualWork> queue() {
    // Returns a copy, so assertions read a snapshot outside with_queue. Changing the returned
    // deque has no effect on the engine; a test that wants to change the queue goes through
    // with_queue or push_pending.
    return state().ai().with_queue([](std::deque<VisualWork>& q) { return q; });
  }
  // A plan of a recognition "a" and a translation "b" that reads its document.
  records::ExecutionPlan two_job_plan(const std::string& item) {
    records::ExecutionPlan plan;
    plan.id = "plan-1";
    plan.owner_id = item;
    plan.source = records::SourceSnapshot{"src", item, ArtifactContract::image, 1, 1, 0, std::nullopt,
                                          std::nullopt};
    records::PlannedJob a;
    a.id = "a";
    a.operation = AIKind::recognition;
    a.input = InputBinding{InputBinding::Source{"src"}};
    a.output = ArtifactContract::ocr_document;
    a.executor.selection = inference::default_for(AIKind::recognition);
    records::PlannedJob b;
    b.id = "b";
    b.operation = AIKind::translation;
    // This binding is what makes "b" a dependent job: refresh_dependencies looks only at entries
    // whose input is a JobOutput, and it asks for the output of "a" under exactly this contract.
    // The output contract of "a" above has to match it.
    b.input = InputBinding{InputBinding::JobOutput{"a", ArtifactContract::ocr_document}};
    b.output = ArtifactContract::plain_translation;
    b.executor.selection = kFakeSelection;
    plan.jobs = {a, b};
    plan.outputs = {{ArtifactContract::plain_translation, "b", "image.translation.text"}};
    plan.template_id = "general";
    return plan;
  }
};

// push_pending is called directly with a job that is otherwise ready to run, in state Queued, so
// the live flag alone accounts for the empty queue.
TEST_F(AiQueueTest, LiveWorkIsNeverQueued) {
  stop_worker();
  const auto item = screenshot(false, false);
  auto live = recognition(item, "live", AnalysisJobState::Queued);
  live.job.live = true;
  push_pending(state().ai(), live);
  EXPECT_TRUE(queue().empty());
}

// Follows one entry through two refreshes: first while its producer is Running, then after the
// producer has Succeeded and its document is recorded. Both times the refresh runs inside
// with_queue, as refresh_dependencies expects the queue to be held by its caller.
TEST_F(AiQueueTest, DependencyRefreshFollowsTheProducingJob) {
  stop_worker();
  const auto item = screenshot(false, false);
  const auto plan = two_job_plan(item);
  ASSERT_TRUE(planning::store::insert_plan(library(), plan));
  auto producer = recognition(item, "a", AnalysisJobState::Running);
  store(producer);
  ASSERT_TRUE(enqueue_planned_job(state(), plan, plan.jobs[1]));

  // Still running: the entry waits, unsaved.
  state().ai().with_queue([&](std::deque<VisualWork>& q) { refresh_dependencies(state(), q); });
  ASSERT_EQ(queue().size(), 1u);
  // The queue entry and the stored row differ on purpose here. The waiting reason is set in memory
  // only, so the row of "b" still has none.
  EXPECT_EQ(queue()[0].job.waiting_reason, "dependencies");
  EXPECT_EQ(job("b")->job.waiting_reason, std::nullopt);

  // Succeeded with its document: the entry reads that document.
  producer.job.state = AnalysisJobState::Succeeded;
  store(producer);
  // Success alone would not be enough. Without a recorded output under the ocr_document contract,
  // the refresh would find no artifact and fail "b" instead of rebinding it.
  ASSERT_TRUE(library().with_connection([](database::Connection& conn) {
    return analysis::store::record_job_output(conn, "a", "doc-1", ArtifactContract::ocr_document);
  }));
  state().ai().with_queue([&](std::deque<VisualWork>& q) { refresh_dependencies(state(), q); });
  ASSERT_EQ(queue().size(), 1u);
  // Read from the store, not from the queue: unlike the waiting marker, the rebinding is saved.
  // The document id shows up both as the input version and in the documents, and the artifact
  // keeps the id of the plan's source.
  const auto rebound = *job("b");
  EXPECT_EQ(rebound.job.state, AnalysisJobState::Queued);
  EXPECT_EQ(rebound.job.waiting_reason, std::nullopt);
  EXPECT_EQ(rebound.job.error, std::nullopt);
  EXPECT_EQ(rebound.job.input_version, "doc-1");
  EXPECT_EQ(rebound.documents, (std::vector<std::string>{"doc-1"}));
  ASSERT_TRUE(rebound.input);
  EXPECT_EQ(std::get<InputBinding::Artifact>(rebound.input->value).artifact.source_id, "src");
}

// The producer is stored as Failed before "b" is queued, so a single refresh settles it. The entry
// leaves the queue, while the stored row remains and carries the reason.
TEST_F(AiQueueTest, AFailedDependencyFailsTheEntryAndTakesItOut) {
  stop_worker();
  const auto item = screenshot(false, false);
  const auto plan = two_job_plan(item);
  ASSERT_TRUE(planning::store::insert_plan(library(), plan));
  store(recognition(item, "a", AnalysisJobState::Failed));
  ASSERT_TRUE(enqueue_planned_job(state(), plan, plan.jobs[1]));
  state().ai().with_queue([&](std::deque<VisualWork>& q) { refresh_dependencies(state(), q); });
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(state_of("b"), AnalysisJobState::Failed);
  EXPECT_EQ(job("b")->job.error, "dependency_failed");
}

// Two jobs of the same owner differ only in id and state. The parked one neither counts as use of
// the media nor survives cancel_waiting_for_owner; the Queued one does both.
TEST_F(AiQueueTest, WorkWaitingForAProviderNeitherHoldsMediaNorSurvivesTheirRemoval) {
  stop_worker();
  const auto item = screenshot(false, false);
  auto waiting = recognition(item, "waiting", AnalysisJobState::WaitingForProvider);
  auto queued = recognition(item, "queued", AnalysisJobState::Queued);
  store(waiting);
  store(queued);
  push_pending(state().ai(), waiting);
  // Asked while only the parked job is in the queue. Pushing both jobs first would hide a parked
  // job that wrongly holds the media, because the Queued one makes the answer true anyway.
  EXPECT_FALSE(owner_in_use(state(), item));
  push_pending(state().ai(), queued);
  EXPECT_TRUE(owner_in_use(state(), item));

  ASSERT_TRUE(cancel_waiting_for_owner(state(), item));
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0].job.id, "queued");
  // Both stored rows are checked as well as the queue, since the cancellation has to be saved and
  // must not touch the other job's row.
  EXPECT_EQ(state_of("waiting"), AnalysisJobState::Cancelled);
  EXPECT_EQ(state_of("queued"), AnalysisJobState::Queued);
}

// Both entries belong to the same owner, so the plan id is the only thing that can tell them
// apart. Nothing is stored here, because remove_plan_work acts on the queue and not on the job
// rows.
TEST_F(AiQueueTest, RemovingAPlansWorkTakesOnlyItsEntries) {
  stop_worker();
  const auto item = screenshot(false, false);
  auto first = recognition(item, "first", AnalysisJobState::Queued);
  first.plan_id = "p1";
  auto second = recognition(item, "second", AnalysisJobState::Queued);
  second.plan_id = "p2";
  push_pending(state().ai(), first);
  push_pending(state().ai(), second);
  remove_plan_work(state(), "p1");
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0].job.id, "second");
}

// Neither the plan nor its jobs are put in the library, so the record has to be built from the
// plan alone: owner, operation and inference selection come from the plan's values, and the
// Interrupted state says that admission never finished.
TEST_F(AiQueueTest, APlanJobNeverStoredShowsAdmissionInterrupted) {
  const auto item = screenshot(false, false);
  const auto plan = two_job_plan(item);
  auto record = planned_job_record(state(), plan, plan.jobs[1]);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->state, AnalysisJobState::Interrupted);
  EXPECT_EQ(record->error, "admission_interrupted");
  EXPECT_EQ(record->inference, kFakeSelection);
}

TEST_F(AiQueueTest, FramesAreRetainedOncePerJobAndGivenBackOnce) {
  stop_worker();
  const auto item = screenshot(false, false);
  auto work = recognition(item, "live-frame", AnalysisJobState::Queued);
  // Replacing the handle turns the request's frame into a live one. The "saved" job below keeps
  // the handle the helper gave it and therefore retains nothing.
  work.request.frame->handle = "frame-7";
  ASSERT_TRUE(retain_frame(state().ai(), work));
  // The repeated call for the same job id succeeds but does not reach the provider again, so the
  // count stays at one. A second retain would need a second release.
  ASSERT_TRUE(retain_frame(state().ai(), work));
  EXPECT_EQ(images_->retains().size(), 1u);
  // A saved-media frame, or work reading another job's output, retains nothing.
  auto saved = recognition(item, "saved", AnalysisJobState::Queued);
  ASSERT_TRUE(retain_frame(state().ai(), saved));
  // A copy that still has the live handle "frame-7". Only the JobOutput binding differs apart from
  // the id, which shows that the binding decides before the frame does.
  auto chained = work;
  chained.job.id = "chained";
  chained.input = InputBinding{InputBinding::JobOutput{"x", ArtifactContract::ocr_document}};
  ASSERT_TRUE(retain_frame(state().ai(), chained));
  EXPECT_EQ(images_->retains().size(), 1u);

  // While a frame is retained the provider cannot be replaced, as the frame has to be given back
  // to the one that keeps it. After the release below, the same installation succeeds.
  EXPECT_EQ(engine_->install_model_image_provider(images_).error(),
            engine::EngineError::InvalidState{"Image provider is busy"});
  state().ai().release_frame("live-frame");
  // Releasing again, or releasing a job that never retained anything, must do nothing: the
  // provider sees exactly one release for its one retain.
  state().ai().release_frame("live-frame");
  state().ai().release_frame("never");
  EXPECT_EQ(images_->releases(), (std::vector<std::string>{"frame-7"}));
  EXPECT_TRUE(engine_->install_model_image_provider(images_));
}

// A refused frame is an outcome of the job, not an error of the admission: enqueue_planned_job
// still returns success, while the job is stored as Failed with the provider's reason and stays
// out of the queue.
TEST_F(AiQueueTest, AFrameTheProviderRefusesFailsTheAdmittedJob) {
  stop_worker();
  const auto item = screenshot(false, false);
  auto plan = two_job_plan(item);
  plan.source.frame = records::ScreenFrame{item, 1, 1, 0, "frame-9"};
  plan.jobs[0].input = InputBinding{InputBinding::Source{"src"}};
  images_->refuse_retain = core::AnalysisError::failed("frame_gone");
  ASSERT_TRUE(planning::store::insert_plan(library(), plan));
  ASSERT_TRUE(enqueue_planned_job(state(), plan, plan.jobs[0]));
  EXPECT_EQ(state_of("a"), AnalysisJobState::Failed);
  EXPECT_EQ(job("a")->job.error, "AI failed: frame_gone");
  EXPECT_TRUE(queue().empty());
  // Live work is stored Interrupted and never queued.
  plan.live = true;
  // Uses "b", which reads the output of "a" and so needs no frame. The provider's refusal, still
  // in force, therefore plays no part in this outcome.
  ASSERT_TRUE(enqueue_planned_job(state(), plan, plan.jobs[1]));
  EXPECT_EQ(state_of("b"), AnalysisJobState::Interrupted);
  EXPECT_EQ(job("b")->job.error, "manual_screen_analysis_required");
  EXPECT_TRUE(queue().empty());
}

// Runs kind and scope through plan_visual_job and checks the flow it picks and the contract of the
// source it builds. A cumulative summary reads the OCR history, whereas a current summary and a
// translation read a single OCR document.
TEST_F(AiQueueTest, PlanningGivesEachKindAndScopeItsFlow) {
  stop_worker();
  const auto item = screenshot(false, false);
  struct Case {
    AIKind kind;
    records::SummaryScope scope;
    const char* flow;
    ArtifactContract source;
  };
  const Case kCases[] = {
      {AIKind::summary, records::SummaryScope::cumulative, "screen.summary.cumulative",
       ArtifactContract::ocr_history},
      {AIKind::summary, records::SummaryScope::current, "ocr.summary", ArtifactContract::ocr_document},
      {AIKind::translation, records::SummaryScope::current, "ocr.translation.aligned",
       ArtifactContract::ocr_document},
  };
  int n = 0;
  for (const auto& c : kCases) {
    auto work = recognition(item, "job-" + std::to_string(n++), AnalysisJobState::Failed);
    work.job.kind = c.kind;
    work.job.inference = kFakeSelection;
    work.request.scope = c.scope;
    auto planned = plan_visual_job(state(), work);
    ASSERT_TRUE(planned) << planned.error().text();
    EXPECT_EQ(planned->flow, c.flow);
    EXPECT_EQ(planned->source->contract, c.source);
    // The works come in without a source, so planning makes one whose id is derived from the job
    // id: "job-0" gets "legacy:job-0".
    EXPECT_EQ(planned->source->id, "legacy:" + work.job.id);
    // The plan id must be in the stored job too, not just in the returned work. That is what lets
    // a later call recognise the job as planned and return the same plan.
    EXPECT_EQ(job(work.job.id)->plan_id, planned->plan_id);
    // Planning a planned work changes nothing.
    auto again = plan_visual_job(state(), *planned);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->plan_id, planned->plan_id);
  }
}

// Covers three answers of a retry: a Succeeded job comes back unchanged, an unknown id is an
// error, and a Failed job is refused once its capture no longer has its source text.
TEST_F(AiQueueTest, RetryRefusesDiscardedTextAndLeavesSettledJobsAlone) {
  stop_worker();
  const auto item = screenshot(false, false);
  auto done = recognition(item, "done", AnalysisJobState::Succeeded);
  done.plan_id = "p";
  store(done);
  auto retried = engine_->retry_visual_job("done");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->state, AnalysisJobState::Succeeded);
  // Compares the index of the error's variant, so the test fixes the kind of error without
  // depending on its message.
  EXPECT_EQ(engine_->retry_visual_job("missing").error().kind().index(),
            engine::EngineError::Kind(engine::EngineError::Storage{}).index());

  auto failed = recognition(item, "failed", AnalysisJobState::Failed);
  failed.plan_id = "p";
  store(failed);
  // Only the capture item changes; the job itself stays Failed and thus retryable. The refusal
  // therefore comes from the missing source and not from the job's state.
  ASSERT_TRUE(capture::store::update_item(library(), item, [](records::CaptureItem& it) {
    it.source_available = false;
  }));
  EXPECT_EQ(engine_->retry_visual_job("failed").error(),
            engine::EngineError::InvalidState{"Original screen text was discarded"});
}

// A Queued job is cancelled at once, without a worker, and disappears from the queue. For a job
// that has already Failed the request succeeds but changes nothing, so its outcome is not
// overwritten with Cancelled.
TEST_F(AiQueueTest, CancelSettlesQueuedJobsAndLeavesFailedOnesAsTheyAre) {
  stop_worker();
  const auto item = screenshot(false, false);
  auto queued = recognition(item, "queued", AnalysisJobState::Queued);
  store(queued);
  push_pending(state().ai(), queued);
  ASSERT_TRUE(engine_->request_cancel_visual("queued"));
  EXPECT_EQ(state_of("queued"), AnalysisJobState::Cancelled);
  EXPECT_TRUE(queue().empty());
  store(recognition(item, "failed", AnalysisJobState::Failed));
  ASSERT_TRUE(engine_->request_cancel_visual("failed"));
  EXPECT_EQ(state_of("failed"), AnalysisJobState::Failed);
}

// The engine's general retry and cancel hand a visual job to the visual rules, and hold an audio
// job's retry to the same twenty places of the AI queue as every other admission.
TEST_F(AiQueueTest, TheGeneralRetryAndCancelFollowEachKindsRulesAndTheQueueLimit) {
  stop_worker();
  const auto item = screenshot(false, false);
  store(recognition(item, "visual"));
  auto retried = engine_->retry_ai_job("visual");
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(retried->state, AnalysisJobState::Queued);
  // The retry puts the job back in the in-memory queue as well as changing its state; the cancel
  // that follows has to undo both.
  EXPECT_EQ(queue().size(), 1u);
  ASSERT_TRUE(engine_->request_cancel_ai_job("visual"));
  EXPECT_EQ(state_of("visual"), AnalysisJobState::Cancelled);
  EXPECT_TRUE(queue().empty());

  records::RecordingSnapshot recording;
  recording.id = "rec";
  recording.title = "Meeting";
  recording.state = records::RecordingState::Ready;
  records::StoredSummary summary;
  summary.job.id = "summary";
  summary.job.recording_id = "rec";
  summary.job.state = AnalysisJobState::Failed;
  summary.job.error = "AI failed: broken";
  summary.job.template_id = "general";
  summary.job.inference = kFakeSelection;
  summary.prompt = "Summarize.";
  ASSERT_TRUE(storage::testing::with_db(library(), [&](database::Connection& conn) {
    return conn.execute_batch(
        "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES('rec','" +
        records::write_json(recording) + "',1,0);INSERT INTO summary_jobs(id,recording_id,body) "
        "VALUES('summary','rec','" + records::write_json(summary) + "')");
  }));
  // These twenty jobs are stored but never pushed to the in-memory queue, which suffices because
  // admission counts from storage. Their plan is not in the library, so they count as manual jobs
  // one by one and not as a single waiting plan.
  for (int i = 0; i < 20; ++i) {
    auto waiting = recognition(item, "waiting-" + std::to_string(i), AnalysisJobState::Queued);
    waiting.manual = true;
    waiting.plan_id = "old-plan";
    store(waiting);
  }
  EXPECT_EQ(engine_->retry_ai_job("summary").error(),
            engine::EngineError::InvalidState{std::string(kQueueFullText)});
  EXPECT_EQ(capture::store::visual_job(library(), "waiting-0").has_value(), true);
  // A refused retry must leave the job as it was. Had the state been changed before the admission
  // check, the summary would now show as Queued without holding a place.
  auto unchanged = planning::store::load_job(library(), "summary");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->state, AnalysisJobState::Failed);
  // With nineteen places taken the retry is admitted.
  ASSERT_TRUE(engine_->request_cancel_ai_job("waiting-0"));
  auto admitted = engine_->retry_ai_job("summary");
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(admitted->state, AnalysisJobState::Queued);
  EXPECT_EQ(admitted->error, std::nullopt);
}

TEST_F(AiQueueTest, CapabilitiesAreLimitedToThirtyTwo) {
  // One more than the limit. The refused list is shortened by one and accepted, so the two calls
  // test both sides of the boundary at 32.
  std::vector<records::AICapability> list(33, records::AICapability{
                                                  AIKind::summary, records::AvailabilityState::available, {}});
  EXPECT_EQ(engine_->set_ai_capabilities(list).error(),
            engine::EngineError::InvalidInput{"Too many capabilities"});
  list.pop_back();
  ASSERT_TRUE(engine_->set_ai_capabilities(list));
  EXPECT_EQ(engine_->ai_overview()->capabilities.size(), 32u);
}

// Stores 60 settled and 60 active jobs, 120 in all against a limit of 100. The active ones fill
// places 0 to 59 and the newest settled ones take the remaining 40, so the list shows both the
// grouping and the order within each group.
TEST_F(AiQueueTest, OverviewListsActiveJobsFirstNewestFirstAndAtMostOneHundred) {
  stop_worker();
  const auto item = screenshot(false, false);
  for (int i = 0; i < 60; ++i) {
    auto settled = recognition(item, "settled-" + std::to_string(i), AnalysisJobState::Failed);
    // Both groups use the same times, so a list sorted by time alone would mix them. The active
    // jobs come first only if state is compared before age.
    settled.job.created_at_ms = 1000 + i;
    store(settled);
    auto active = recognition(item, "active-" + std::to_string(i), AnalysisJobState::Queued);
    active.job.created_at_ms = 1000 + i;
    active.plan_id = "p";
    store(active);
  }
  auto overview = engine_->ai_overview();
  ASSERT_TRUE(overview) << overview.error().text();
  ASSERT_EQ(overview->jobs.size(), 100u);
  EXPECT_EQ(overview->jobs.front().id, "active-59");
  EXPECT_EQ(overview->jobs[59].id, "active-0");
  EXPECT_EQ(overview->jobs[60].id, "settled-59");
  EXPECT_EQ(overview->providers.front().id, "apple");
  EXPECT_EQ(overview->resources.size(), 4u);
  // Every collected job's source is named, also those the list leaves out.
  EXPECT_EQ(overview->job_sources.size(), 100u);
  EXPECT_EQ(overview->job_sources.front().source_class, records::SourceClass::image);
  EXPECT_EQ(overview->models.front().id, "apple.vision.text-recognition");
}

// Over more recordings than the overview shows, a recording whose newest summary cannot be read
// whole is left out of the list and of the sources even where the columns beside its body read
// well, and the next one moves up; one whose body is torn is left out below the list too.
TEST_F(AiQueueTest, OverviewLeavesOutRecordingsWhoseJobsCannotBeReadAndMovesTheNextUp) {
  // The engine is shut down and destroyed first, because the rows below are written past it
  // through a connection of their own. They include bodies that the engine's own writer would not
  // produce.
  engine_->shutdown();
  engine_.reset();
  constexpr int kRecordings = kOverviewJobLimit + 5;
  // Starting at 1000 keeps the numbers at four digits, from 1000 to 1104, so the ids sort as text
  // in the same order as the jobs were created.
  const auto id_of = [](const char* prefix, int i) { return prefix + std::to_string(1000 + i); };
  {
    auto conn = database::Connection::open(
        (dir_.path() / "library" / std::string(storage::kDatabaseFileName)).string(),
        SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn) << conn.error().message;
    for (int i = 0; i < kRecordings; ++i) {
      const std::string owner = id_of("rec-", i);
      const auto item = storage::testing::capture_item(owner, records::MediaRetentionState::saved);
      records::StoredSummary summary;
      summary.job.id = id_of("s-", i);
      summary.job.recording_id = owner;
      summary.job.transcript_id = "t-" + owner;
      summary.job.state = AnalysisJobState::Failed;
      summary.job.created_at_ms = 5000 + static_cast<std::uint64_t>(i);
      // Two of the 105 bodies are replaced. The newest is valid JSON whose inference has the wrong
      // type, with a time that would put it at the head of the list; the oldest is cut off in the
      // middle.
      std::string body = records::write_json(summary);
      // The newest: its id, state and time are as they should be, its inference is not.
      if (i == kRecordings - 1) body = R"({"job":{"id":")" + summary.job.id +
                                       R"(","state":"Failed","created_at_ms":6000,"inference":5}})";
      if (i == 0) body = R"({"job":)";
      ASSERT_TRUE(conn->execute(
          "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,0,0)",
          {owner, records::write_json(storage::testing::recording_snapshot(owner))}));
      ASSERT_TRUE(conn->execute("INSERT INTO capture_items(id,body,deleted) VALUES(?1,?2,0)",
                                {owner, records::write_json(item)}));
      ASSERT_TRUE(conn->execute(
          "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES(?1,?2,'audio_summary',?3)",
          {summary.job.id, owner, body}));
    }
  }
  open();
  auto overview = engine_->ai_overview();
  ASSERT_TRUE(overview) << overview.error().text();
  ASSERT_EQ(overview->jobs.size(), kOverviewJobLimit);
  // Index 104 is unreadable, so the list starts at 103 and its hundred entries end at 4, which is
  // 105 - 1 - 100. The sources cover all 103 readable jobs, including 3, 2 and 1, which the list
  // has no room for.
  EXPECT_EQ(overview->jobs.front().id, id_of("s-", kRecordings - 2));
  EXPECT_EQ(overview->jobs.front().title, "Capture " + id_of("rec-", kRecordings - 2));
  EXPECT_EQ(overview->jobs.front().input_version, "t-" + id_of("rec-", kRecordings - 2));
  EXPECT_EQ(overview->jobs.back().id, id_of("s-", kRecordings - 1 - kOverviewJobLimit));
  ASSERT_EQ(overview->job_sources.size(), static_cast<std::size_t>(kRecordings - 2));
  for (const auto& source : overview->job_sources) {
    EXPECT_NE(source.job_id, id_of("s-", kRecordings - 1));
    EXPECT_NE(source.job_id, id_of("s-", 0));
    EXPECT_EQ(source.source_class, records::SourceClass::audio);
  }
  // One recording's refresh answers the same of it.
  auto newest = engine_->ai_overview_of(id_of("rec-", kRecordings - 1));
  ASSERT_TRUE(newest) << newest.error().text();
  EXPECT_TRUE(newest->jobs.empty());
  EXPECT_TRUE(newest->job_sources.empty());
  auto next = engine_->ai_overview_of(id_of("rec-", kRecordings - 2));
  ASSERT_TRUE(next) << next.error().text();
  ASSERT_EQ(next->jobs.size(), 1u);
  EXPECT_EQ(next->jobs.front(), overview->jobs.front());
}

// The overview lists the audio jobs of the recordings alone: owners of audio jobs without a
// recording, whose ids sort before, between and after the recordings', are passed over, as are
// recordings without jobs, also many of them in a row.
TEST_F(AiQueueTest, OverviewListsTheAudioJobsOfRecordingsAloneWhereOtherOwnersSortBetweenThem) {
  engine_->shutdown();
  engine_.reset();
  struct Owner {
    std::string id;
    bool recording;
    bool job = true;
  };
  // The ids are chosen for their text order: "rec-0999" sorts before every recording, "rec-1001a"
  // right after "rec-1001", "rec-10030" right after "rec-1003", and "rec-9999" last. A walk over
  // owners that steps from one recording to the next has to pass each of them.
  std::vector<Owner> kOwners = {{"rec-0999", false},  {"rec-1000", true}, {"rec-1001", true},
                                      {"rec-1001a", false}, {"rec-1002", true}, {"rec-1003", true},
                                      {"rec-10030", false}, {"rec-9999", false}};
  // A run of recordings without jobs between two with jobs.
  for (int i = 0; i < 12; ++i) kOwners.push_back({"rec-1001b" + std::to_string(10 + i), true, false});
  {
    auto conn = database::Connection::open(
        (dir_.path() / "library" / std::string(storage::kDatabaseFileName)).string(),
        SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn) << conn.error().message;
    std::uint64_t created = 5000;
    for (const auto& [owner, recording, job] : kOwners) {
      records::StoredSummary summary;
      summary.job.id = "s-" + owner;
      summary.job.recording_id = owner;
      summary.job.transcript_id = "t-" + owner;
      summary.job.state = AnalysisJobState::Failed;
      // Times rise in the order of the vector, so "rec-9999" gets the newest of the first eight
      // jobs. If owners without a recording were let in, it would stand at the head of the list.
      summary.job.created_at_ms = created++;
      if (recording) {
        ASSERT_TRUE(conn->execute(
            "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,0,0)",
            {owner, records::write_json(storage::testing::recording_snapshot(owner))}));
      }
      // Owners without a recording get a capture item too, so the missing recordings row is the
      // only thing that keeps their jobs out.
      ASSERT_TRUE(conn->execute("INSERT INTO capture_items(id,body,deleted) VALUES(?1,?2,0)",
                                {owner, records::write_json(storage::testing::capture_item(
                                            owner, records::MediaRetentionState::saved))}));
      if (!job) continue;
      ASSERT_TRUE(conn->execute(
          "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES(?1,?2,'audio_summary',?3)",
          {summary.job.id, owner, records::write_json(summary)}));
    }
  }
  open();
  auto overview = engine_->ai_overview();
  ASSERT_TRUE(overview) << overview.error().text();
  const std::vector<std::string> kListed = {"s-rec-1003", "s-rec-1002", "s-rec-1001", "s-rec-1000"};
  std::vector<std::string> jobs;
  for (const auto& job : overview->jobs) jobs.push_back(job.id);
  EXPECT_EQ(jobs, kListed);
  std::vector<std::string> sources;
  for (const auto& source : overview->job_sources) {
    sources.push_back(source.job_id);
    EXPECT_EQ(source.source_class, records::SourceClass::audio);
  }
  EXPECT_EQ(sources, kListed);
  // The overview of one owner has to agree with the full one: a job appears only where there is
  // both a recording and a job, and for any other owner the call succeeds with empty lists.
  for (const auto& [owner, recording, job] : kOwners) {
    auto alone = engine_->ai_overview_of(owner);
    ASSERT_TRUE(alone) << alone.error().text();
    EXPECT_EQ(alone->jobs.size(), recording && job ? 1u : 0u) << owner;
    EXPECT_EQ(alone->job_sources.size(), recording && job ? 1u : 0u) << owner;
  }
}

// Compares requests purely in memory, without touching the library. Each case changes one part of
// an otherwise equal request, so a comparison that overlooks that part fails under the case's
// name.
TEST_F(AiQueueTest, AnEqualRequestReusesItsJobAndAnyChangedPolicyMakesANewOne) {
  VisualWork work;
  work.language = records::RecognitionLanguage::English;
  work.template_id = "general";
  work.job.inference = kFakeSelection;
  work.source = records::SourceSnapshot{"src", "item", ArtifactContract::ocr_document, 1, 1, 0,
                                        std::nullopt, std::nullopt};
  records::TranslationSnapshot snapshot;
  snapshot.specification.options = records::default_translation_options();
  snapshot.specification.context = {"menu labels", "keep it short"};
  snapshot.style_version = 3;
  work.translation = snapshot;

  struct Case {
    const char* name;
    std::function<void(records::TranslationSpecification&, std::uint64_t&,
                       records::RecognitionLanguage&)>
        change;
    bool same;
  };
  const Case kCases[] = {
      {"unchanged", [](auto&, auto&, auto&) {}, true},
      {"another style", [](auto& spec, auto&, auto&) { spec.options.style_id = "casual"; }, false},
      {"a new style version", [](auto&, auto& version, auto&) { version = 4; }, false},
      {"another hint", [](auto& spec, auto&, auto&) { spec.context.hint = "error dialogs"; }, false},
      {"another instruction",
       [](auto& spec, auto&, auto&) { spec.context.additional_instruction.clear(); }, false},
      {"another language",
       [](auto&, auto&, auto& language) { language = records::RecognitionLanguage::Japanese; }, false},
  };
  for (const auto& c : kCases) {
    // Fresh copies for each case keep one change from leaking into the next. The work itself is
    // never altered, and the copies stand for the new request.
    auto specification = snapshot.specification;
    std::uint64_t version = snapshot.style_version;
    auto language = work.language;
    c.change(specification, version, language);
    EXPECT_EQ(same_translation_request(work, language, specification, version), c.same) << c.name;
  }
  // Work without a translation snapshot has nothing to compare the specification with, so it never
  // matches, even though everything else is equal.
  auto unplanned = work;
  unplanned.translation.reset();
  EXPECT_FALSE(same_translation_request(unplanned, work.language, snapshot.specification,
                                        snapshot.style_version));

  // The scope is left at its default in the work and matches current. The checks below then vary
  // the source's artifact, the speed, the template and the scope, one at a time.
  EXPECT_TRUE(same_visual_request(work, *work.source, kFakeSelection, "general",
                                  records::SummaryScope::current));
  auto other_source = *work.source;
  other_source.artifact = records::ArtifactRef{"doc-2", "item", ArtifactContract::ocr_document, "src"};
  EXPECT_FALSE(same_visual_request(work, other_source, kFakeSelection, "general",
                                   records::SummaryScope::current));
  auto fast = kFakeSelection;
  fast.speed = records::InferenceSpeed::fast;
  EXPECT_FALSE(same_visual_request(work, *work.source, fast, "general",
                                   records::SummaryScope::current));
  EXPECT_FALSE(same_visual_request(work, *work.source, kFakeSelection, "meeting",
                                   records::SummaryScope::current));
  EXPECT_FALSE(same_visual_request(work, *work.source, kFakeSelection, "general",
                                   records::SummaryScope::cumulative));
}

// Takes a current library back to revision 8, adds rows whose bodies cannot be read, and opens it
// again. The migration has to fill in the job states without failing on those rows, and the counts
// and reads afterwards have to pass over them.
TEST_F(AiQueueTest, ALibraryFromBeforeTheStateColumnOpensAndCountsPastUnreadableJobs) {
  const auto item = screenshot(false, false);
  auto queued = recognition(item, "manual-1", AnalysisJobState::Queued);
  queued.manual = true;
  store(queued);
  engine_->shutdown();
  engine_.reset();
  const auto library_dir = dir_.path() / "library";
  {
    auto conn = database::Connection::open(
        (library_dir / std::string(storage::kDatabaseFileName)).string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn) << conn.error().message;
    // Back to the library an older build left, then rows it could have left.
    ASSERT_TRUE(conn->execute_batch(storage::testing::kBackToBeforeQueuePlacesSql));
    ASSERT_TRUE(conn->execute_batch(storage::testing::kBackToBeforeJobStatesSql));
    ASSERT_TRUE(conn->execute_batch(
        "DROP INDEX analysis_jobs_open; DROP INDEX recordings_deleted; "
        "DROP INDEX capture_items_deleted; DROP INDEX capture_items_open; "
        "DROP INDEX capture_items_removals; DROP INDEX capture_items_undecided; "
        "DROP INDEX analysis_plan_jobs_job; DROP INDEX analysis_dependencies_dependency; "
        "DROP INDEX analysis_jobs_state; ALTER TABLE analysis_jobs DROP COLUMN state; "
        "DELETE FROM pellix_migrations WHERE revision>=9; PRAGMA user_version=8;"));
    // Confirms that the step back worked. Otherwise the open below could find a library that needs
    // no migration, and the test would pass without testing anything.
    ASSERT_EQ(database::check(*conn).value_or(0), 8u);
    ASSERT_TRUE(conn->execute(
        "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES('torn',?1,'visual','{\"job\":'),"
        "('blob',?1,'visual',x'7b00')",
        {item}));
  }
  {
    auto opened = storage::open(library_dir, records::AppEnvironment::local);
    ASSERT_TRUE(opened) << opened.error().text();
    auto& storage = **opened;
    // The fallback of 99 turns a failed count into a mismatch that cannot be mistaken for a real
    // answer. With a limit of 0 the result is 0 although one job is waiting, because counting
    // stops at the limit.
    EXPECT_EQ(capture::store::queued_manual_visual_jobs(storage).value_or(99), 1u);
    EXPECT_EQ(capture::store::queued_manual_visual_jobs(storage, 0).value_or(99), 0u);
    // The unreadable rows are left out of the reads and reported, not failed on.
    auto active = capture::store::active_visual_jobs(storage, std::nullopt);
    ASSERT_TRUE(active) << active.error().text();
    ASSERT_EQ(active->size(), 1u);
    EXPECT_EQ(active->front().job.id, "manual-1");
    storage::close(storage);
  }
  // Opens the same library once more through the whole engine, after the bare storage was closed,
  // so that admission counting and the overview are also shown to cope with the unreadable rows.
  open();
  EXPECT_TRUE(queue_occupancy(state()));
  EXPECT_TRUE(engine_->ai_overview());
}

// Stores jobs in the states a stopped engine can leave behind, reopens the library and checks
// where each one ends up. A Running job ends differently by provider: for "apple" it is
// Interrupted and can be retried, for the other it is Failed because its outcome is unknown.
TEST_F(AiQueueTest, RecoveryAtOpenSettlesEveryOpenJob) {
  const auto item = screenshot(false, false);
  struct Case {
    std::string id;
    AnalysisJobState stored;
    std::string provider;
    AnalysisJobState expected;
    std::optional<std::string> error;
  };
  const Case kCases[] = {
      {"remote-running", AnalysisJobState::Running, "opencode-go", AnalysisJobState::Failed,
       "provider_outcome_unknown"},
      {"apple-running", AnalysisJobState::Running, "apple", AnalysisJobState::Interrupted, {}},
      {"cancelling", AnalysisJobState::Cancelling, "opencode-go", AnalysisJobState::Cancelled, {}},
      {"setup", AnalysisJobState::AwaitingSetup, "opencode-go", AnalysisJobState::AwaitingSetup,
       "AI failed: broken"},
  };
  stop_worker();
  for (const auto& c : kCases) {
    auto work = recognition(item, c.id, c.stored);
    work.job.inference.provider = c.provider;
    // With a plan id these jobs count as planned already. The "unplannable" job below has none, so
    // the recovery must try to plan it.
    work.plan_id = "p";
    if (c.error) work.job.error = c.error;
    store(work);
  }
  // A job whose model left the catalogue cannot be planned: it fails alone with the reason, the
  // open goes on, and it leaves the queue the capture recovery handed it to.
  auto unplannable = recognition(item, "unplannable", AnalysisJobState::WaitingForProvider);
  unplannable.job.kind = AIKind::summary;
  unplannable.job.inference = records::InferenceSelection{"apple", "no.such.model", std::nullopt, {}};
  store(unplannable);
  reopen();
  for (const auto& c : kCases) {
    EXPECT_EQ(state_of(c.id), c.expected) << c.id;
    if (c.error) {
      EXPECT_EQ(job(c.id)->job.error, c.error) << c.id;
    }
  }
  EXPECT_EQ(state_of("unplannable"), AnalysisJobState::Failed);
  // Only the start of the message is compared, as the rest gives the particular reason. On a
  // mismatch the whole text is printed.
  EXPECT_TRUE(job("unplannable")->job.error.value_or("").starts_with("AI unavailable: "))
      << job("unplannable")->job.error.value_or("");
  // The job awaiting setup is back in the queue as it was, and stays parked.
  ASSERT_TRUE(eventually([&] { return state().ai().pending_count() == 1u; }));
}

}  // namespace
}  // namespace pellix::ai::testing

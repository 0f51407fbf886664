// Analysis plans of screen captures through the engine: a real library, runtime and AI worker,
// scripted fakes for the providers and the UI layer's services.

#include <gtest/gtest.h>

#include "capture/capture_service.h"
#include "planning/plan_request.h"
#include "planning/planning_test_support.h"
#include "storage/planning_store.h"

namespace pellix::planning::testing {
namespace {

using engine::EngineError;
using records::AIKind;

// Three outputs give three jobs, with the recognition first. The submission at the end shows that
// the preview left nothing behind that gets in the way of a real run of the same request.
TEST_F(PlanningTest, PreviewPlansWithTheOnDeviceRecognitionFirstAndStoresNothing) {
  provider_->otherwise(echo_answer);
  const auto item = screenshot();
  auto preview = engine_->preview_analysis(screen_analysis(item));
  ASSERT_TRUE(preview) << preview.error().text();
  ASSERT_EQ(preview->outputs.size(), 3u);
  for (const auto& output : preview->outputs) EXPECT_EQ(output.state, AnalysisJobState::Queued);
  EXPECT_EQ(preview->outputs[1].flow, "image.translation.text");
  ASSERT_EQ(preview->jobs.size(), 3u);
  EXPECT_EQ(preview->jobs[0].kind, AIKind::recognition);
  EXPECT_EQ(preview->jobs[0].inference.model, "apple.vision.text-recognition");
  // The first job's id is the plan's id followed by "-0", so job ids differ between plans as long
  // as the plan ids do.
  EXPECT_EQ(preview->jobs[0].id, preview->id + "-0");
  for (const auto& job : preview->jobs) {
    // Holds for the translation and the summary too, since the snapshot stamps the plan's source
    // on every job.
    EXPECT_EQ(job.input_version, preview->source_id);
    EXPECT_EQ(job.state, AnalysisJobState::Queued);
  }
  // Two checks: the read itself must succeed, and the optional inside it must be empty.
  auto latest = engine_->latest_analysis_plan(item);
  ASSERT_TRUE(latest);
  EXPECT_FALSE(*latest) << "a preview stores no plan";
  EXPECT_TRUE(jobs_of(item).empty());

  auto submitted = engine_->submit_analysis(screen_analysis(item));
  ASSERT_TRUE(submitted) << submitted.error().text();
  // Each planning run draws a fresh id, so a preview's id can't be used to find the plan submitted
  // later.
  EXPECT_NE(submitted->id, preview->id);
  EXPECT_TRUE(output_reaches(submitted->id, ArtifactContract::summary, AnalysisJobState::Succeeded));
}

TEST_F(PlanningTest, ASubmittedPlanRunsToTheEndAndItsSnapshotsShowEveryOutput) {
  provider_->otherwise(echo_answer);
  const auto item = screenshot();
  auto submitted = engine_->submit_analysis(screen_analysis(item));
  ASSERT_TRUE(submitted) << submitted.error().text();
  // The outputs finish in the background, so each is waited for; on a timeout the whole snapshot
  // is printed to show which job held things up.
  for (const auto contract : {ArtifactContract::ocr_document, ArtifactContract::plain_translation,
                              ArtifactContract::summary}) {
    EXPECT_TRUE(output_reaches(submitted->id, contract, AnalysisJobState::Succeeded))
        << records::write_json(*engine_->analysis_plan_snapshot(submitted->id));
  }
  auto plans = engine_->analysis_plans(item);
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 1u);
  EXPECT_EQ(plans->front().id, submitted->id);
  auto latest = engine_->latest_analysis_plan(item);
  ASSERT_TRUE(latest && *latest);
  // One job per output: the recognition that makes the text output is not planned again for the
  // translation or the summary.
  EXPECT_EQ((*latest)->jobs.size(), 3u);
  // The translation's result is traced back to its conditions.
  auto results = results_of(item);
  // Without this check an empty list would skip the loop below and the test would pass having
  // traced nothing.
  ASSERT_FALSE(results.empty());
  for (const auto& result : results) {
    auto conditions = engine_->analysis_conditions(item, result.id);
    ASSERT_TRUE(conditions) << conditions.error().text();
    ASSERT_TRUE(*conditions) << result.id;
    // The conditions are text, so the test only looks for the id of the job that made the result
    // somewhere inside it.
    EXPECT_NE((*conditions)->find(result.job_id), std::string::npos);
  }
  // value() throws on an error, so this also requires the call to succeed: an unknown artifact is
  // an empty answer, not a failure.
  EXPECT_EQ(engine_->analysis_conditions(item, "no-such-artifact").value(), std::nullopt);
}

TEST_F(PlanningTest, RequestsThePlannerRefusesStoreNothing) {
  const auto item = screenshot();
  struct Case {
    const char* name;
    std::function<void(records::AnalysisRequest&)> change;
    EngineError error;
  };
  // Each row spoils a valid request in one way and names the exact error, text included. The epoch
  // row asks for one above the saved frame's, and the transcript row asks an image for something
  // only audio can give.
  const Case kCases[] = {
      {"a live screen request", [](auto& r) { r.live = true; },
       EngineError::InvalidInput{"Automatic screen analysis is no longer supported"}},
      {"no output", [](auto& r) { r.outputs.clear(); },
       EngineError::InvalidInput{"Invalid analysis request"}},
      {"the same output twice", [](auto& r) { r.outputs.push_back(r.outputs.front()); },
       EngineError::InvalidInput{"Duplicate requested output"}},
      {"a frame of an older epoch",
       [](auto& r) { r.frame->epoch += 1; }, EngineError::InvalidInput{"Retired screen frame"}},
      {"recognized text that was never made",
       [](auto& r) { r.source = ArtifactContract::ocr_document; r.outputs.erase(r.outputs.begin()); },
       EngineError::InvalidState{"No recognized text"}},
      {"an output no flow makes",
       [](auto& r) { r.outputs = {{ArtifactContract::transcript, inference::default_for(AIKind::transcription)}}; },
       EngineError::InvalidInput{"No declared flow for the requested output"}},
      {"an unknown template", [](auto& r) { r.template_id = "no-such-template"; },
       EngineError::NotFound{"no-such-template"}},
  };
  for (const auto& c : kCases) {
    // Built anew for each row, so that one row's change doesn't carry over into the next.
    auto request = screen_analysis(item);
    c.change(request);
    auto submitted = engine_->submit_analysis(request);
    ASSERT_FALSE(submitted) << c.name;
    EXPECT_EQ(submitted.error(), c.error) << c.name << ": " << submitted.error().text();
  }
  // Checked once for all seven rows: they share the item, so a plan or job stored by any of them
  // would show up here.
  EXPECT_FALSE(*engine_->latest_analysis_plan(item));
  EXPECT_TRUE(jobs_of(item).empty());
}

TEST_F(PlanningTest, AJobChainWalksProducersAndStopsAtACycleOrALeftPlan) {
  // Makes a bare job that reads either the named job's output or, with nullopt, the source. The
  // contract in the binding is the same throughout, as these cases differ only in their ids.
  auto job = [](std::string id, std::optional<std::string> reads) {
    records::PlannedJob made;
    made.id = std::move(id);
    if (reads) {
      made.input.value = records::InputBinding::JobOutput{*reads, ArtifactContract::ocr_document};
    } else {
      made.input.value = records::InputBinding::Source{"src"};
    }
    return made;
  };
  const std::vector<records::PlannedJob> chain{job("a", "b"), job("b", std::nullopt)};
  EXPECT_EQ(service::output_job_chain(chain, "a"), (std::vector<std::string>{"a", "b"}));
  // From "a" the walk goes to "b", which leads back to "a"; that id has been seen, so the chain
  // ends with two entries instead of running forever.
  const std::vector<records::PlannedJob> cycle{job("a", "b"), job("b", "a")};
  EXPECT_EQ(service::output_job_chain(cycle, "a"), (std::vector<std::string>{"a", "b"}));
  // The id being read is listed even though no job in the plan has it. The walk ends there because
  // there is no job to read further from, so callers can meet ids that match no planned job.
  const std::vector<records::PlannedJob> leaves{job("a", "elsewhere")};
  EXPECT_EQ(service::output_job_chain(leaves, "a"), (std::vector<std::string>{"a", "elsewhere"}));
}

// The recognition is held open, so at the moment of the cancellation it is still unfinished and
// could be stopped by mistake. It must survive because the summary also reads its text.
TEST_F(PlanningTest, CancellingTheTranslationKeepsTheRecognitionTheSummaryNeeds) {
  recognizer_->respond = nullptr;  // the recognition waits until answered
  const auto item = screenshot();
  auto plan = engine_->submit_analysis(screen_analysis(item));
  ASSERT_TRUE(plan) << plan.error().text();
  const auto* translation = output_of(*plan, ArtifactContract::plain_translation);
  const auto* recognition = output_of(*plan, ArtifactContract::ocr_document);
  ASSERT_TRUE(translation && recognition);
  ASSERT_TRUE(engine_->cancel_plan_output(plan->id, ArtifactContract::plain_translation));
  EXPECT_EQ(state_of(translation->job_id), AnalysisJobState::Cancelled);
  // Both states are ruled out, since a stop that was asked for but has not settled would show as
  // Cancelling and pass a check for Cancelled alone.
  EXPECT_NE(state_of(recognition->job_id), AnalysisJobState::Cancelled);
  EXPECT_NE(state_of(recognition->job_id), AnalysisJobState::Cancelling);
  // The job's state was checked above; this is the output's own state in the plan, which a
  // cancellation marks as well.
  EXPECT_EQ(output_state(plan->id, ArtifactContract::plain_translation), AnalysisJobState::Cancelled);
  // The two refusals differ: a contract the plan doesn't have is invalid input, while an unknown
  // plan is not found and carries the id that was asked for.
  EXPECT_EQ(engine_->cancel_plan_output(plan->id, ArtifactContract::cumulative_summary).error(),
            EngineError(EngineError::InvalidInput{"Unknown plan output"}));
  EXPECT_EQ(engine_->cancel_plan_output("no-such-plan", ArtifactContract::summary).error(),
            EngineError(EngineError::NotFound{"no-such-plan"}));
}

// Follows one output through finished, cancelled and retried, and checks at each stage which
// actions are open and whether an older reference still works.
TEST_F(PlanningTest, ARetriedOutputRunsAgainAndAStaleReferenceIsRefused) {
  provider_->otherwise(echo_answer);
  const auto item = screenshot();
  auto plan = engine_->submit_analysis(screen_analysis(item));
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_TRUE(output_reaches(plan->id, ArtifactContract::summary, AnalysisJobState::Succeeded));
  ASSERT_TRUE(output_reaches(plan->id, ArtifactContract::plain_translation, AnalysisJobState::Succeeded));

  // A finished output cannot be cancelled or retried.
  auto done = execution(item, plan->id, ArtifactContract::summary);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->retry_block_reason, "analysis_action_not_retryable");
  EXPECT_EQ(done->cancel_block_reason, "analysis_action_not_cancellable");
  // The block reason shown in the execution is also the error text when the action is tried
  // anyway.
  EXPECT_EQ(engine_->execute_analysis_action({done->reference, records::AnalysisAction::cancel}).error(),
            EngineError(EngineError::InvalidState{"analysis_action_not_cancellable"}));

  // Cancelled, then the reference the user saw before goes stale.
  ASSERT_TRUE(engine_->cancel_plan_output(plan->id, ArtifactContract::summary));
  EXPECT_EQ(output_state(plan->id, ArtifactContract::summary), AnalysisJobState::Cancelled);
  // The cancellation raised the output's generation, so the token in the old reference no longer
  // matches; that is reported as stale even though a retry is now open.
  EXPECT_EQ(engine_->execute_analysis_action({done->reference, records::AnalysisAction::retry}).error(),
            EngineError(EngineError::InvalidState{"analysis_action_stale"}));

  // A cancelled output whose jobs all succeeded is succeeded again after a retry, with nothing run.
  const auto generations = provider_->generations();
  // Fetched again because the earlier reference is stale; this one shows the retry is no longer
  // blocked.
  auto cancelled = execution(item, plan->id, ArtifactContract::summary);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->retry_block_reason, std::nullopt);
  ASSERT_TRUE(engine_->retry_plan_output(plan->id, ArtifactContract::summary));
  EXPECT_EQ(output_state(plan->id, ArtifactContract::summary), AnalysisJobState::Succeeded);
  auto after = execution(item, plan->id, ArtifactContract::summary);
  ASSERT_TRUE(after);
  // The token ends in the generation. The cancellation and the retry each raised it by one, giving
  // 2; the refused actions in between raised nothing.
  EXPECT_TRUE(after->reference.token.ends_with(":2")) << after->reference.token;
  // No new call to the provider: the output went back to Succeeded on the results its jobs already
  // had.
  EXPECT_EQ(provider_->generations(), generations);
}

TEST_F(PlanningTest, AFailedOutputIsRetriedThroughItsActionAndRunsAgain) {
  // Only the first provider call fails and later ones are answered. Translation is switched off so
  // that this one failure falls on the summary.
  provider_->then_fail(core::AnalysisError::failed("provider_said_no")).otherwise(echo_answer);
  const auto item = screenshot(/*translate=*/false, /*summarize=*/true);
  auto plan = engine_->submit_analysis(screen_analysis(item));
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_TRUE(output_reaches(plan->id, ArtifactContract::summary, AnalysisJobState::Failed));
  // Stored Failed, the job may still be finishing in the worker: until then a retry waits.
  std::optional<records::AnalysisExecutionSnapshot> failed;
  // Keeps the last execution read, both for the failure message and for the steps below, which
  // need the reference from the moment the retry was open.
  ASSERT_TRUE(ai::testing::eventually([&] {
    failed = execution(item, plan->id, ArtifactContract::summary);
    return failed && !failed->retry_block_reason;
  })) << failed->retry_block_reason.value_or("");
  EXPECT_EQ(failed->cancel_block_reason, "analysis_action_not_cancellable");
  auto executions = engine_->execute_analysis_action({failed->reference, records::AnalysisAction::retry});
  ASSERT_TRUE(executions) << executions.error().text();
  EXPECT_TRUE(output_reaches(plan->id, ArtifactContract::summary, AnalysisJobState::Succeeded));
  // The reference acted once; a second retry with it is stale.
  EXPECT_EQ(engine_->execute_analysis_action({failed->reference, records::AnalysisAction::retry}).error(),
            EngineError(EngineError::InvalidState{"analysis_action_stale"}));
}

// Translation, summary and source text are all off, so the frame has no output to ask for.
TEST_F(PlanningTest, AFrameWhoseSettingsSelectNothingStoresNothing) {
  const auto item = screenshot(false, false);
  auto settings = capture::store::item(library(), item)->settings;
  settings.include_source_text = false;
  ASSERT_TRUE(engine_->update_screen_settings(item, settings));
  auto submitted = engine_->submit_screen_frame(saved_frame(item));
  ASSERT_TRUE(submitted) << submitted.error().text();
  // The call succeeds with an empty optional: having nothing to do is not an error.
  EXPECT_FALSE(*submitted);
  EXPECT_FALSE(*engine_->latest_analysis_plan(item));
}

// The frame and settings are valid and belong to the item; the refusal comes from the item itself,
// a saved image and not a running capture. The next test changes exactly that state to get past
// it.
TEST_F(PlanningTest, TheCurrentScreenOfASavedImageIsNoLongerLive) {
  const auto item = screenshot();
  auto settings = capture::store::item(library(), item)->settings;
  EXPECT_EQ(engine_->analyze_current_screen(saved_frame(item), settings).error(),
            EngineError(EngineError::InvalidInput{"Screen capture is no longer active"}));
}

TEST_F(PlanningTest, AnalysingTheCurrentScreenAgainCancelsWhatThePreviousPlanStillRuns) {
  // The first plan has to be unfinished when the second arrives, or there would be nothing left to
  // cancel.
  recognizer_->respond = nullptr;  // nothing finishes
  const auto item = screenshot(/*translate=*/true, /*summarize=*/false);
  // The item as a running screen capture whose frames come in live.
  ASSERT_TRUE(capture::store::update_item(library(), item, [](records::CaptureItem& edited) {
    edited.kind = records::CaptureKind::screen;
    edited.state = records::ScreenState::capturing;
  }));
  // The stored record alone is not the whole state: the capture service keeps its own table of
  // live inputs, and the item is entered there too.
  state().capture().with_tables([&](capture::CaptureService::Tables& tables) {
    tables.live_inputs.insert(item);
  });
  auto frame = saved_frame(item);
  frame.handle = "frame-1";
  auto settings = capture::store::item(library(), item)->settings;
  auto first = engine_->analyze_current_screen(frame, settings);
  ASSERT_TRUE(first) << first.error().text();
  // The progress tracker names the first plan now and must name the second after the next call, so
  // it follows the newest one.
  EXPECT_EQ(state().progress()->current_plan(item), first->id);
  // A new sequence and handle make this a different frame of the same item, not a repeat of the
  // first.
  frame.sequence = 2;
  frame.handle = "frame-2";
  auto second = engine_->analyze_current_screen(frame, settings);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(state().progress()->current_plan(item), second->id);
  // The snapshots are held here: a loop over a member of a temporary would read freed memory.
  const auto first_snapshot = engine_->analysis_plan_snapshot(first->id);
  ASSERT_TRUE(first_snapshot) << first_snapshot.error().text();
  for (const auto& output : first_snapshot->outputs) {
    EXPECT_EQ(output.state, AnalysisJobState::Cancelled) << records::write_json(output);
  }
  const auto second_snapshot = engine_->analysis_plan_snapshot(second->id);
  ASSERT_TRUE(second_snapshot) << second_snapshot.error().text();
  // Only Cancelled is ruled out, because how far the second plan has come by now depends on the
  // worker.
  for (const auto& output : second_snapshot->outputs) {
    EXPECT_NE(output.state, AnalysisJobState::Cancelled) << records::write_json(output);
  }
  // Takes back the entry made above, so the item no longer counts as live when the fixture is torn
  // down.
  state().capture().with_tables([&](capture::CaptureService::Tables& tables) {
    tables.live_inputs.erase(item);
  });
}

TEST_F(PlanningTest, ASecondVisualJobRequestWhileTheFirstIsActiveReturnsTheFirst) {
  // An unanswered recognition keeps the first job active, which is the condition for the second
  // request to be given the same job.
  recognizer_->respond = nullptr;
  const auto item = screenshot(false, false);
  const records::VisualJobRequest request{item, AIKind::recognition, records::SummaryScope::current,
                                          saved_frame(item), false};
  auto first = engine_->submit_visual_job(request);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->kind, AIKind::recognition);
  auto second = engine_->submit_visual_job(request);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->id, first->id);
  // The copy differs only in its live flag. It is refused even though an active job for the same
  // item exists, so that job is not handed back to a live request.
  auto live = request;
  live.live = true;
  EXPECT_EQ(engine_->submit_visual_job(live).error(),
            EngineError(EngineError::InvalidInput{"Automatic screen analysis is no longer supported"}));
}

TEST_F(PlanningTest, AnOwnerWithMorePlansThanTheListShowsListsTheNewestHundred) {
  const auto item = screenshot(false, false);
  auto request = screen_analysis(item);
  // The planner is called directly to get one valid unsaved plan as a pattern; submitting 150
  // requests would also start their jobs.
  auto plan = service::plan_request(state(), request, false);
  ASSERT_TRUE(plan) << plan.error().text();
  // Stored once, because the 150 copies all refer to this same source.
  ASSERT_TRUE(store::insert_source(library(), plan->source));
  for (int i = 0; i < 150; ++i) {
    auto copy = *plan;
    copy.id = "plan-" + std::to_string(i);
    // Jobs and outputs of a copy all get one id. That fits only because translation and summary
    // are off, which leaves a single recognition job; with more jobs the ids would clash.
    for (auto& job : copy.jobs) job.id = copy.id + "-job";
    for (auto& output : copy.outputs) output.job_id = copy.id + "-job";
    ASSERT_TRUE(store::insert_plan(library(), copy));
  }
  auto plans = engine_->analysis_plans(item);
  ASSERT_TRUE(plans) << plans.error().text();
  ASSERT_EQ(plans->size(), 100u);
  // Plans 0 to 149 are stored, so the newest hundred run from 149 down to 50. The copies share one
  // creation time, so the order among them has to follow insertion; sorted as text, "plan-99"
  // would come first.
  EXPECT_EQ(plans->front().id, "plan-149");
  EXPECT_EQ(plans->back().id, "plan-50");
  // Jobs the library never received show as interrupted admissions.
  EXPECT_EQ(plans->front().outputs.front().state, AnalysisJobState::Interrupted);
}

}  // namespace
}  // namespace pellix::planning::testing

// Whole runs of screen-image AI work through the engine: a real library, the real runtime and
// worker, scripted fakes for the providers and the UI layer's services.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "ai/ai_queue.h"
#include "ai/ai_worker.h"
#include "ai/ai_test_support.h"
#include "ai/visual_worker.h"
#include "events/engine_event.h"
#include "jobs/job_functions.h"
#include "jobs/job_registry.h"
#include "storage/capture_item_edits.h"

namespace pellix::ai::testing {
namespace {

using namespace std::chrono_literals;
using records::AIKind;
using records::ArtifactContract;

// Answers every generation by what it asks: a translation echoes its input marked, a summary
// names its input's size.
inference::GenerationResult answer(const inference::GenerationRequest& request) {
  if (request.system_text.starts_with("Translate")) {
    return inference::GenerationOutput{"EN: " + request.user_text,
                                       records::GenerationUsage{10, 5}, "fake-runtime-1"};
  }
  return inference::GenerationOutput{"- the screen shows " + std::to_string(request.user_text.size()) +
                                         " characters",
                                     records::GenerationUsage{20, 7}, "fake-runtime-1"};
}

class AiRoadTest : public AiEngineTest {
 protected:
  void SetUp() override {
    AiEngineTest::SetUp();
    recognizer_->respond = [](const records::OcrRequest&) {
      return std::optional<engine::AnalysisResult<std::vector<records::TextBlock>>>(
          std::vector<records::TextBlock>{block("b1", "ようこそ"), block("b2", "設定を開く")});
    };
  }
  // The item's planned job of a kind; none until planning made it.
  std::optional<VisualWork> planned(const std::string& item, AIKind kind) {
    for (auto& work : jobs_of(item)) {
      if (work.job.kind == kind) return work;
    }
    return std::nullopt;
  }
  // Retries the stored recognition, which plans the screen's analysis and queues it.
  void analyse(const std::string& item, const std::string& job_id) {
    store(recognition(item, job_id));
    auto retried = engine_->retry_visual_job(job_id);
    ASSERT_TRUE(retried) << retried.error().text();
    EXPECT_EQ(retried->state, AnalysisJobState::Queued);
  }
  // A screenshot analysed for a translation whose provider call is running and held; the
  // translation job's id.
  std::string running_translation(std::string& item, bool cancel_ends = true) {
    provider_->hold_generations(true, cancel_ends);
    provider_->otherwise(answer);
    item = screenshot(true, false);
    analyse(item, "rec-1");
    EXPECT_TRUE(eventually([&] { return provider_->held() == 1; }));
    auto translation = planned(item, AIKind::translation);
    return translation ? translation->job.id : std::string();
  }
};

TEST_F(AiRoadTest, ScreenshotIsRecognizedThenTranslatedAndSummarized) {
  provider_->otherwise(answer);
  provider_->hold_generations(true);
  const auto respond = std::exchange(recognizer_->respond, nullptr);  // held until answered
  auto events = engine_->subscribe();
  const auto item = screenshot();
  analyse(item, "rec-1");

  // The job activity shows each step while it runs, with the capture it belongs to as its
  // target (only the owners of shown jobs are read for it).
  const auto listed = [&](const std::string& id) {
    auto activity = engine_->job_activity();
    return activity && activity->find(id) != std::string::npos &&
           activity->find("\"" + item + "\"") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return recognizer_->held() == 1; }));
  EXPECT_TRUE(listed("rec-1"));
  ASSERT_TRUE(recognizer_->answer("rec-1", *respond(recognizer_->requests().front())));
  ASSERT_TRUE(reaches("rec-1", AnalysisJobState::Succeeded));
  ASSERT_TRUE(eventually([&] { return provider_->held() == 2; }));
  for (auto& work : jobs_of(item)) {
    if (work.job.kind != AIKind::recognition) {
      EXPECT_TRUE(listed(work.job.id)) << work.job.id;
    }
  }
  provider_->hold_generations(false);
  provider_->release_all();

  auto translation = planned(item, AIKind::translation);
  auto summary = planned(item, AIKind::summary);
  ASSERT_TRUE(translation && summary);
  ASSERT_TRUE(reaches(translation->job.id, AnalysisJobState::Succeeded)) << records::write_json(job(translation->job.id)->job);
  ASSERT_TRUE(reaches(summary->job.id, AnalysisJobState::Succeeded)) << records::write_json(job(summary->job.id)->job);

  // The recognizer read the saved screenshot; the document is what both later jobs read.
  ASSERT_EQ(recognizer_->requests().size(), 1u);
  EXPECT_TRUE(recognizer_->requests()[0].media_path.has_value());
  EXPECT_EQ(recognizer_->cancels(), (std::vector<std::string>{"rec-1"}));
  const auto documents = capture::store::screen_documents(library(), item);
  ASSERT_TRUE(documents && documents->size() == 1u);
  EXPECT_EQ(job(translation->job.id)->documents, (std::vector<std::string>{documents->front().id}));

  auto results = results_of(item);
  ASSERT_EQ(results.size(), 2u);
  const auto& translated = results[0].summary ? results[1] : results[0];
  const auto& summarized = results[0].summary ? results[0] : results[1];
  EXPECT_EQ(translated.translation_text, "EN: ようこそ\n設定を開く");
  EXPECT_EQ(translated.usage.input_tokens, 10u);
  EXPECT_EQ(translated.runtime_version, "fake-runtime-1");
  EXPECT_EQ(translated.provenance.artifacts.at(0).id, documents->front().id);
  EXPECT_EQ(translated.provenance.flow, "image.translation.text");
  ASSERT_TRUE(summarized.summary);
  EXPECT_TRUE(summarized.summary->starts_with("- the screen shows"));
  EXPECT_EQ(summarized.document_ids, (std::vector<std::string>{documents->front().id}));

  // The UI layer heard of the progress.
  bool progress_seen = false;
  for (auto waited = events.next_for(100ms); waited.event; waited = events.next_for(100ms)) {
    progress_seen = progress_seen || waited.event->kind == events::EventKind::kAiProgress;
  }
  EXPECT_TRUE(progress_seen);
  EXPECT_EQ(state().ai().pending_count(), 0u);
}

TEST(AiWorkerRetry, ARetryThatCameDueSinceTheQueueWasReadIsLookedAtAtOnce) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::uint64_t> earliest;
    std::uint64_t now;
    std::optional<milliseconds> after;
  } const kCases[] = {
      {std::nullopt, 1000, std::nullopt},
      {1400, 1000, milliseconds(400)},
      {1000, 1000, milliseconds(0)},  // due on the dot
      {999, 1000, milliseconds(0)},   // came due between the queue's read and the clock's
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ai::retry_after(c.earliest, c.now), c.after) << c.earliest.value_or(0) << " at " << c.now;
  }
}

TEST_F(AiRoadTest, RateLimitWithARetryTimeRunsAgainAtThatTimeByItself) {
  const auto retry_at = now() + 400;
  provider_->then_fail(core::AnalysisError::rate_limited(retry_at)).otherwise(answer);
  const auto item = screenshot(/*translate=*/true, /*summarize=*/false);
  analyse(item, "rec-1");
  ASSERT_TRUE(eventually([&] { return planned(item, AIKind::translation).has_value(); }));
  const auto id = planned(item, AIKind::translation)->job.id;
  ASSERT_TRUE(reaches(id, AnalysisJobState::WaitingForProvider));
  EXPECT_EQ(job(id)->job.retry_at_ms, retry_at);
  EXPECT_EQ(job(id)->job.error, "provider_rate_limited");
  // Nothing else happens in the library or the engine: the worker wakes at the retry time.
  ASSERT_TRUE(reaches(id, AnalysisJobState::Succeeded, 10s));
  EXPECT_GE(now(), retry_at);
  EXPECT_EQ(provider_->generations(), 2u);
}

TEST_F(AiRoadTest, RateLimitWithoutARetryTimeStaysParkedUntilRetried) {
  provider_->then_fail(core::AnalysisError::rate_limited()).otherwise(answer);
  const auto item = screenshot(true, false);
  analyse(item, "rec-1");
  ASSERT_TRUE(eventually([&] { return planned(item, AIKind::translation).has_value(); }));
  const auto id = planned(item, AIKind::translation)->job.id;
  ASSERT_TRUE(reaches(id, AnalysisJobState::WaitingForProvider));
  EXPECT_EQ(job(id)->job.retry_at_ms, std::nullopt);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(state_of(id), AnalysisJobState::WaitingForProvider);
  EXPECT_EQ(provider_->generations(), 1u);
  // Parked work does not hold the capture's media.
  EXPECT_FALSE(owner_in_use(state(), item));

  ASSERT_TRUE(engine_->retry_visual_job(id));
  ASSERT_TRUE(reaches(id, AnalysisJobState::Succeeded));
}

TEST_F(AiRoadTest, CancelWhileRunningEndsCancelledAndALateAnswerStoresNothing) {
  std::string item;
  const auto id = running_translation(item);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(owner_in_use(state(), item));
  ASSERT_TRUE(engine_->request_cancel_visual(id));
  EXPECT_TRUE(state_of(id) == AnalysisJobState::Cancelling ||
              state_of(id) == AnalysisJobState::Cancelled);
  ASSERT_TRUE(reaches(id, AnalysisJobState::Cancelled));
  provider_->release_all();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state_of(id), AnalysisJobState::Cancelled);
  EXPECT_TRUE(results_of(item).empty());
  // A second cancel of a settled job changes nothing.
  EXPECT_TRUE(engine_->request_cancel_visual(id));
  EXPECT_EQ(state_of(id), AnalysisJobState::Cancelled);
}

TEST_F(AiRoadTest, DeletingTheItemMidRunCancelsAndAsksNoProviderAgain) {
  provider_->hold_generations(true);
  provider_->otherwise(answer);
  const auto item = screenshot();
  analyse(item, "rec-1");
  ASSERT_TRUE(eventually([&] { return provider_->held() >= 1; }));
  ASSERT_TRUE(engine_->discard_capture(item));
  ASSERT_TRUE(eventually([&] { return !state().ai().any_running(); }));
  const auto calls = provider_->generations();
  provider_->release_all();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(provider_->generations(), calls);
  EXPECT_EQ(state().ai().pending_count(), 0u);
}

TEST_F(AiRoadTest, ASecondDiscardAndARetryOfTheGoneItemsWorkAskNoProviderAgain) {
  provider_->hold_generations(true);
  provider_->otherwise(answer);
  const auto item = screenshot();
  analyse(item, "rec-1");
  ASSERT_TRUE(eventually([&] { return provider_->held() >= 1; }));
  const auto translation = planned(item, AIKind::translation)->job.id;
  ASSERT_TRUE(engine_->discard_capture(item));
  ASSERT_TRUE(engine_->discard_capture(item));
  ASSERT_TRUE(eventually([&] { return !state().ai().any_running(); }));
  const auto calls = provider_->generations();
  provider_->release_all();
  provider_->hold_generations(false);
  // Neither a retry nor a cancel of the gone item's work starts anything.
  EXPECT_FALSE(engine_->retry_visual_job(translation));
  (void)engine_->request_cancel_visual(translation);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(provider_->generations(), calls);
  EXPECT_EQ(state().ai().pending_count(), 0u);
  EXPECT_FALSE(state().ai().any_running());
  EXPECT_FALSE(owner_in_use(state(), item));
}

TEST_F(AiRoadTest, ASecondCancelOfARunningJobChangesNothingMore) {
  std::string item;
  const auto id = running_translation(item, /*cancel_ends=*/false);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(engine_->request_cancel_visual(id));
  ASSERT_TRUE(engine_->request_cancel_visual(id));
  EXPECT_TRUE(state_of(id) == AnalysisJobState::Cancelling ||
              state_of(id) == AnalysisJobState::Cancelled);
  provider_->release_all();
  ASSERT_TRUE(reaches(id, AnalysisJobState::Cancelled));
  ASSERT_TRUE(engine_->request_cancel_visual(id));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state_of(id), AnalysisJobState::Cancelled);
  EXPECT_EQ(provider_->generations(), 1u);
  EXPECT_TRUE(results_of(item).empty());
  // A retry runs it once more, and only once.
  provider_->hold_generations(false);
  ASSERT_TRUE(engine_->retry_visual_job(id));
  ASSERT_TRUE(reaches(id, AnalysisJobState::Succeeded));
  EXPECT_EQ(provider_->generations(), 2u);
  EXPECT_EQ(results_of(item).size(), 1u);
}

TEST_F(AiRoadTest, WrongJobIdsAreRefusedAndChangeNothing) {
  const auto item = screenshot(false, false);
  store(recognition(item, "rec-1", AnalysisJobState::Failed));
  const std::string kIds[] = {"", "no-such-job", "rec-1'; DROP TABLE analysis_jobs; --",
                              std::string(100'000, 'x'), std::string("rec-1\0", 6)};
  for (const auto& id : kIds) {
    SCOPED_TRACE(id.substr(0, 40));
    EXPECT_FALSE(engine_->retry_visual_job(id));
    EXPECT_FALSE(engine_->request_cancel_visual(id));
  }
  EXPECT_EQ(state_of("rec-1"), AnalysisJobState::Failed);
  EXPECT_EQ(state().ai().pending_count(), 0u);
  auto overview = engine_->ai_overview();
  ASSERT_TRUE(overview) << overview.error().text();
}

TEST_F(AiRoadTest, ShutdownMidJobLeavesItForTheNextOpenWhichRunsItOnce) {
  std::string item;
  const auto id = running_translation(item);
  ASSERT_FALSE(id.empty());
  engine_->shutdown();
  engine_.reset();
  EXPECT_EQ(provider_->generations(), 1u);
  // The cancelled call ended before any answer: the next open knows it was never answered.
  provider_->hold_generations(false);
  open();
  const auto settled = job(id);
  ASSERT_TRUE(settled);
  ASSERT_TRUE(settled->job.state == AnalysisJobState::Interrupted ||
              settled->job.state == AnalysisJobState::Queued ||
              settled->job.state == AnalysisJobState::Running ||
              settled->job.state == AnalysisJobState::Succeeded)
      << records::write_json(settled->job);
  if (settled->job.state == AnalysisJobState::Interrupted) {
    ASSERT_TRUE(engine_->retry_visual_job(id));
  }
  ASSERT_TRUE(reaches(id, AnalysisJobState::Succeeded));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(provider_->generations(), 2u);
  EXPECT_EQ(results_of(item).size(), 1u);
}

TEST_F(AiRoadTest, ShutdownWithAProviderThatNeverAnswersEndsWithinTheGrace) {
  engine_->shutdown();
  engine_.reset();
  open(300ms);
  provider_->hold_generations(true, /*cancel_ends=*/false);
  const auto item = screenshot(true, false);
  analyse(item, "rec-1");
  ASSERT_TRUE(eventually([&] { return provider_->held() == 1; }));
  const auto id = planned(item, AIKind::translation)->job.id;
  const auto started = std::chrono::steady_clock::now();
  engine_->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  engine_.reset();
  // The call's outcome is unknown: the next open says so rather than sending it again.
  provider_->release_all();
  provider_->hold_generations(false);
  open();
  EXPECT_EQ(state_of(id), AnalysisJobState::Failed);
  EXPECT_EQ(job(id)->job.error, "provider_outcome_unknown");
}

// A worker pass may admit a job, store it Running and enter its control just before a quit
// closes the engine, and only then spawn its body: the body still runs and settles it, so the quit
// does not wait on the control for the whole grace period and the job is not left Running. Its
// body may meet the closed engine (leasing the saved image is refused) before the quit cancels it,
// or be cancelled first; either way the user's job ends Interrupted, never Failed.
TEST_F(AiRoadTest, AJobAdmittedAsTheQuitBeginsSettlesInterruptedWithoutHoldingIt) {
  for (const bool body_first : {true, false}) {
    SCOPED_TRACE(body_first ? "the body ends before the quit goes on" : "the quit goes on at once");
    if (!engine_) open();
    recognizer_->respond = nullptr;  // a recognition that starts is held until cancelled
    const auto item = screenshot(false, false);
    auto work = recognition(item, body_first ? "body-first" : "quit-first", AnalysisJobState::Running);
    store(work);
    state().scheduler()->submit(scheduling::SchedulerRequest{
        work.job.id, item, work.job.id, work.job.inference, work.job.created_at_ms, false, true,
        records::SourceClass::image, work.job.kind});
    auto control = std::make_shared<RunControl>(item);
    auto admitted = state().jobs()->try_start_analysis_job(
        item, work.job.id, jobs::JobKind::kRecognition, jobs::JobCancellation{control->token});
    ASSERT_TRUE(admitted);
    state().ai().add_running(work.job.id, control);
    // The quit's first step, as the engine takes it.
    state().with_table([&](engine::EngineTable& table) {
      state().mark_closed(table);
      state().jobs()->close();
    });
    jobs::request::VisualWork request{item, work.job.id, jobs::JobKind::kRecognition,
                                      jobs::JobCancellation{control->token}, work};
    auto reply = state().jobs()->run_admitted(std::move(admitted->first),
                                              std::move(admitted->second), std::move(request));
    if (body_first) {
      ASSERT_TRUE(reply.blocking_recv());
      EXPECT_FALSE(control->token.is_cancelled());
    }
    engine_->shutdown();
    EXPECT_TRUE(control->finished.subscribe().borrow_and_mark_seen());
    EXPECT_FALSE(state().ai().any_running());
    // A recognition it began was cancelled, not left behind.
    EXPECT_EQ(recognizer_->held(), 0u);
    engine_.reset();
    // Read as the quit left it, before any open settles what it finds.
    auto opened = storage::open(dir_.path() / "library", records::AppEnvironment::local);
    ASSERT_TRUE(opened) << opened.error().text();
    auto stored = capture::store::visual_job(**opened, work.job.id);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->job.state, AnalysisJobState::Interrupted) << records::write_json(stored->job);
    storage::close(**opened);
  }
}

TEST_F(AiRoadTest, TheTwentyFirstWaitingRequestIsRefused) {
  const auto item = screenshot(false, false);
  for (int i = 0; i < 19; ++i) {
    auto waiting = recognition(item, "manual-" + std::to_string(i), AnalysisJobState::Queued);
    waiting.manual = true;
    waiting.plan_id = "old-plan";
    store(waiting);
  }
  EXPECT_EQ(*queue_occupancy(state()), 19u);
  EXPECT_TRUE(check_admission(state()));
  auto twentieth = recognition(item, "manual-19", AnalysisJobState::Queued);
  twentieth.manual = true;
  twentieth.plan_id = "old-plan";
  store(twentieth);
  EXPECT_EQ(check_admission(state()).error(),
            engine::EngineError::InvalidState{"AI queue is full (20 requests)"});
  // A refused retry stores nothing: no plan is made and none of its jobs is queued.
  const auto analysed = screenshot(/*translate=*/true, /*summarize=*/true);
  store(recognition(analysed, "rec-1"));
  EXPECT_EQ(engine_->retry_visual_job("rec-1").error(),
            engine::EngineError::InvalidState{"AI queue is full"});
  EXPECT_EQ(state_of("rec-1"), AnalysisJobState::Interrupted);
  EXPECT_EQ(job("rec-1")->plan_id, std::nullopt);
  EXPECT_EQ(jobs_of(analysed).size(), 1u);
  EXPECT_EQ(state().ai().pending_count(), 0u);
}

TEST_F(AiRoadTest, AModelTheProviderDoesNotOfferParksTheJobAwaitingSetup) {
  const auto item = screenshot(true, false);
  auto settings = capture::store::item(library(), item)->settings;
  settings.translation_inference.model = "no-such-model";
  ASSERT_TRUE(engine_->update_screen_settings(item, settings));
  analyse(item, "rec-1");
  ASSERT_TRUE(eventually([&] { return planned(item, AIKind::translation).has_value(); }));
  const auto id = planned(item, AIKind::translation)->job.id;
  ASSERT_TRUE(reaches(id, AnalysisJobState::AwaitingSetup));
  EXPECT_EQ(job(id)->job.error, "provider_model_unavailable");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(provider_->generations(), 0u);
}

// On-device work this machine can never do fails at once, saying why, and no service is asked;
// work that only waits for the device to be ready keeps waiting for it.
TEST_F(AiRoadTest, OnDeviceWorkThatCanNeverRunFailsAtOnceWithItsReason) {
  using records::AvailabilityState;
  struct Case {
    const char* name;
    AvailabilityState state;
    AnalysisJobState settles;
  };
  const Case kCases[] = {
      {"unsupported", AvailabilityState::unsupported, AnalysisJobState::Failed},
      {"not yet", AvailabilityState::temporarily_unavailable, AnalysisJobState::AwaitingSetup},
  };
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(engine_->set_ai_capabilities(
        {{AIKind::recognition, AvailabilityState::available, std::nullopt},
         {AIKind::translation, c.state, "language_pair"},
         {AIKind::summary, c.state, "on_device_model_unavailable"}}));
    const auto item = screenshot(true, true);
    auto settings = capture::store::item(library(), item)->settings;
    settings.translation_inference = inference::default_for(AIKind::translation);
    settings.summary_inference = inference::default_for(AIKind::summary);
    ASSERT_TRUE(engine_->update_screen_settings(item, settings));
    const std::string recognition_id = "rec-" + std::to_string(round++);
    analyse(item, recognition_id);
    ASSERT_TRUE(reaches(recognition_id, AnalysisJobState::Succeeded));
    ASSERT_TRUE(eventually([&] {
      return planned(item, AIKind::translation) && planned(item, AIKind::summary);
    }));
    const auto translation = planned(item, AIKind::translation)->job.id;
    const auto summary = planned(item, AIKind::summary)->job.id;
    ASSERT_TRUE(reaches(translation, c.settles)) << records::write_json(job(translation)->job);
    ASSERT_TRUE(reaches(summary, c.settles)) << records::write_json(job(summary)->job);
    EXPECT_EQ(job(translation)->job.error, "language_pair");
    EXPECT_EQ(job(summary)->job.error, "on_device_model_unavailable");
    EXPECT_TRUE(translator_->requests().empty());
    EXPECT_TRUE(summarizer_->requests().empty());
    // Nothing of it stays queued as waiting work when it can never run.
    if (c.settles == AnalysisJobState::Failed) {
      ASSERT_TRUE(eventually([&] { return state().ai().pending_count() == 0; }));
    }
  }
}

// Its provider has not reported any model yet: the translation stays queued, unsent, and runs
// once the provider reports the model.
TEST_F(AiRoadTest, AJobWaitsQueuedUntilItsProviderReportsItsModels) {
  provider_->otherwise(answer);
  provider_->set_models({});
  const auto item = screenshot(true, false);
  analyse(item, "rec-1");
  ASSERT_TRUE(reaches("rec-1", AnalysisJobState::Succeeded));
  const auto translation = planned(item, AIKind::translation);
  ASSERT_TRUE(translation);
  const auto id = translation->job.id;
  // Two passes that read the provider's list once the recognition is done: the first has ended.
  for (int pass = 0; pass < 2; ++pass) {
    const auto seen = provider_->model_list_reads();
    state().events().publish(events::EventKind::kAnalysis);
    ASSERT_TRUE(eventually([&] { return provider_->model_list_reads() > seen; }));
  }
  EXPECT_EQ(state_of(id), AnalysisJobState::Queued) << job(id)->job.error.value_or("");
  EXPECT_EQ(provider_->generations(), 0u);

  provider_->set_models({FakeProvider::model("fake-model")});
  ASSERT_TRUE(engine_->refresh_provider("opencode-go"));
  ASSERT_TRUE(reaches(id, AnalysisJobState::Succeeded)) << job(id)->job.error.value_or("");
  EXPECT_EQ(provider_->generations(), 1u);
}

TEST_F(AiRoadTest, RecognizedTextThatCannotBeStoredFailsTheJob) {
  struct Case {
    const char* name;
    std::vector<records::TextBlock> blocks;
    bool accepted;
  };
  auto many = [](std::size_t n) {
    std::vector<records::TextBlock> blocks;
    for (std::size_t i = 0; i < n; ++i) blocks.push_back(block("b" + std::to_string(i), "x"));
    return blocks;
  };
  auto with = [](auto change) {
    auto b = block("b", "text");
    change(b);
    return std::vector<records::TextBlock>{b};
  };
  const Case kCases[] = {
      {"2000 blocks", many(kMaxRecognizedBlocks), true},
      {"2001 blocks", many(kMaxRecognizedBlocks + 1), false},
      {"NaN confidence", with([](auto& b) { b.confidence = std::nan(""); }), false},
      {"infinite evidence",
       with([](auto& b) {
         b.language_evidence = records::LanguageEvidence{
             {records::LanguageCandidate{"ja", std::numeric_limits<double>::infinity()}}, {}};
       }),
       false},
      {"oversized text", with([](auto& b) { b.text = std::string(jobs::kMaxBlockTextBytes + 1, 'a'); }),
       false},
      {"empty rectangle", with([](auto& b) { b.rect.width = 0; }), false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const auto item = screenshot(false, false);
    recognizer_->respond = [blocks = c.blocks](const records::OcrRequest&) {
      return std::optional<engine::AnalysisResult<std::vector<records::TextBlock>>>(blocks);
    };
    const std::string id = "rec-" + std::to_string(n++);
    analyse(item, id);
    const auto wanted = c.accepted ? AnalysisJobState::Succeeded : AnalysisJobState::Failed;
    ASSERT_TRUE(reaches(id, wanted)) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(job(id)->job.error, "Invalid input: Invalid recognized text") << c.name;
    }
  }
}

TEST_F(AiRoadTest, AJobCancelledWhileTheRecognizerRunsCancelsItTwice) {
  recognizer_->respond = nullptr;  // every call is held
  const auto item = screenshot(false, false);
  analyse(item, "rec-1");
  ASSERT_TRUE(eventually([&] { return recognizer_->held() == 1; }));
  ASSERT_TRUE(engine_->request_cancel_visual("rec-1"));
  ASSERT_TRUE(reaches("rec-1", AnalysisJobState::Cancelled));
  EXPECT_EQ(recognizer_->cancels(), (std::vector<std::string>{"rec-1", "rec-1"}));
  EXPECT_TRUE(capture::store::screen_documents(library(), item)->empty());
}

// An image read by the model: a summary bound to the capture's image itself.
TEST_F(AiRoadTest, AnImageRequestChecksTheImageBeforeAnyProviderIsAsked) {
  provider_->otherwise(answer);
  const auto item = screenshot(false, false);
  auto work = recognition(item, "image-summary", AnalysisJobState::Interrupted);
  work.job.kind = AIKind::summary;
  work.job.inference = kFakeSelection;
  work.plan_id = "plan-x";
  work.source = records::SourceSnapshot{"src", item, ArtifactContract::image, work.epoch, 1, 0,
                                        work.request.frame, std::nullopt};
  work.input = records::InputBinding{records::InputBinding::Source{"src"}};
  work.output = ArtifactContract::summary;
  store(work);

  // A screenshot file that is no PNG (here: empty) is refused.
  const auto image = capture::store::item(library(), item)->image_path;
  ASSERT_TRUE(image);
  std::ofstream(*image, std::ios::trunc).close();
  ASSERT_TRUE(engine_->retry_visual_job("image-summary"));
  ASSERT_TRUE(reaches("image-summary", AnalysisJobState::Failed));
  EXPECT_EQ(job("image-summary")->job.error, "Invalid input: Invalid PNG model input");
  EXPECT_EQ(provider_->generations(), 0u);

  // The real image goes to the model and its answer is the result.
  std::ofstream(*image, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(capture::testing::png_bytes().data()),
             static_cast<std::streamsize>(capture::testing::png_bytes().size()));
  ASSERT_TRUE(engine_->retry_visual_job("image-summary"));
  ASSERT_TRUE(reaches("image-summary", AnalysisJobState::Succeeded));
  EXPECT_EQ(provider_->generations(), 1u);
  EXPECT_EQ(results_of(item).size(), 1u);
}

}  // namespace
}  // namespace pellix::ai::testing

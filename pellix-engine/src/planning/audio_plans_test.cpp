// Analysis plans of recordings: the transcription a plan takes over, the summary of a stored
// transcript started by the dispatch pass, and a summary that waits for its transcription.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "analysis/analysis_ops.h"
#include "core/errors/analysis_error.h"
#include "planning/audio_plans.h"
#include "planning/planning_test_support.h"
#include "storage/analysis_store.h"
#include "storage/planning_store.h"
#include "storage/store_test_support.h"

namespace pellix::planning::testing {
namespace {

using engine::EngineError;
using records::AIKind;
using records::AudioSource;

// These tests seed recordings, runs and transcripts straight into the library store, then submit
// analysis requests or change settings and check the jobs, plans and artifacts that result. The
// fixture's helpers build on each other: a recording is added first, then a transcript is
// published for it, and a request names that recording as its owner. Work runs in the engine's
// background passes, so provider replies, settings and capabilities are put in place before the
// call that needs them, and results are polled for instead of read once. The seeded text and ids
// are shared fixed values that later checks look for.
class AudioPlansTest : public PlanningTest {
 protected:
  // A recording in the library, tracked by the engine when `tracked`: saved with the microphone
  // it used, or still recording with none yet.
  void add_recording(const std::string& id, bool tracked, bool saved = true) {
    auto snapshot = storage::testing::recording_snapshot(id);
    snapshot.state = saved ? records::RecordingState::Ready : records::RecordingState::Recording;
    if (saved) snapshot.used_sources = {AudioSource::Microphone};
    auto done = library().with_connection([&](database::Connection& conn) {
      return storage::stored(conn.execute(
          "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,1,0)",
          {id, records::write_json(snapshot)}));
    });
    // A fatal assertion leaves only this helper, so the calling test still runs on after a failed
    // insert and its later failures may merely follow from this one.
    ASSERT_TRUE(done) << done.error().text();
    if (tracked) {
      // The table gets its own copy of the snapshot, apart from the stored row. A test can
      // therefore change what the engine sees by editing the table alone, leaving the row as it
      // was inserted.
      state().with_table([&](engine::EngineTable& table) { table.snapshots[id] = snapshot; });
    }
  }
  // Builds a run with a single microphone source that shares the run's state. The source's request
  // id is the run id plus "-mic", so "run-1" gives "run-1-mic", and `transcribed` must form the
  // same id. The language is English, matching `audio_request`, which is what makes runs and
  // transcripts from here reusable by those requests.
  records::TranscriptionRun run_of(const std::string& id, const std::string& recording,
                                   AnalysisJobState run_state) {
    records::TranscriptionRun run;
    run.id = id;
    run.recording_id = recording;
    run.language = records::RecognitionLanguage::English;
    run.timing = records::TranscriptionTiming::AfterSave;
    run.state = run_state;
    run.sources = {{AudioSource::Microphone, run_state, id + "-mic", 0, false, {}}};
    return run;
  }
  // A published transcript of one segment.
  std::string transcribed(const std::string& recording, const std::string& run_id = "run-1") {
    // Has to equal the request id `run_of` gives the source, since both the segment and the
    // finished source are stored under it.
    const std::string request = run_id + "-mic";
    EXPECT_TRUE(analysis::store::insert_run(library(), run_of(run_id, recording, AnalysisJobState::Running)));
    // The words "hello there" are what the summarize test later searches for in the text sent to
    // the provider.
    EXPECT_TRUE(analysis::store::save_segment(library(), run_id, request, AudioSource::Microphone,
                                              analysis::RecognitionEvent{0, 0, 48'000, "hello there", true}));
    EXPECT_TRUE(analysis::store::update_transcription_run(
        library(), run_id,
        analysis::store::finish_source(AudioSource::Microphone, request, {}, false,
                                       AnalysisJobState::Succeeded)));
    // The result has two levels: the call may fail, or it may succeed and hold no transcript. Both
    // must be checked before the id is read. The checks are non-fatal because a fatal one cannot
    // be used in a function that returns a value, so on failure the caller gets an empty id.
    auto published = analysis::store::publish_transcript(library(), run_id);
    EXPECT_TRUE(published && *published);
    return published && *published ? (*published)->id : std::string();
  }
  // Language and template are fixed here, so a test that needs another language changes the
  // returned request before submitting it.
  records::AnalysisRequest audio_request(const std::string& recording, ArtifactContract source,
                                         std::vector<records::OutputRequest> outputs) {
    records::AnalysisRequest request;
    request.owner_id = recording;
    request.source = source;
    request.outputs = std::move(outputs);
    request.language = records::RecognitionLanguage::English;
    request.template_id = "general";
    return request;
  }
  const records::OutputRequest transcript_output{ArtifactContract::transcript,
                                                 inference::default_for(AIKind::transcription)};
  // The fake selection sends the summary to the scripted provider, so tests can set its answer and
  // count what it was asked.
  const records::OutputRequest summary_output{ArtifactContract::summary, ai::testing::kFakeSelection};
};

TEST_F(AudioPlansTest, TwoSubmissionsNeedingTheTranscriptionTakeOverTheSameRun) {
  add_recording("rec", /*tracked=*/false);
  // An interrupted run still counts as one to be run, so a plan may take it over. Its language has
  // to match the request's for that.
  ASSERT_TRUE(analysis::store::insert_run(library(), run_of("run-1", "rec", AnalysisJobState::Interrupted)));
  const auto request = audio_request("rec", ArtifactContract::audio, {transcript_output});
  auto first = engine_->submit_analysis(request);
  ASSERT_TRUE(first) << first.error().text();
  auto second = engine_->submit_analysis(request);
  ASSERT_TRUE(second) << second.error().text();
  // The two plans stay separate while both point at the one job: each has its own id, but their
  // transcript output names "run-1".
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->outputs.at(0).job_id, "run-1");
  EXPECT_EQ(second->outputs.at(0).job_id, "run-1");
  EXPECT_EQ(first->jobs.at(0).id, "run-1");
  auto plans = engine_->analysis_plans("rec");
  ASSERT_TRUE(plans);
  EXPECT_EQ(plans->size(), 2u);
}

TEST_F(AudioPlansTest, ASummaryOfAStoredTranscriptIsStartedByTheDispatchAndStored) {
  // Set before the submission, because a background pass may start the summary as soon as the plan
  // is stored.
  provider_->otherwise(echo_answer);
  add_recording("rec", /*tracked=*/true);
  const auto transcript = transcribed("rec");
  auto plan = engine_->submit_analysis(audio_request("rec", ArtifactContract::transcript, {summary_output}));
  ASSERT_TRUE(plan) << plan.error().text();
  // The stored transcript is the source itself, so the plan needs no transcription job beside the
  // summary.
  ASSERT_EQ(plan->jobs.size(), 1u);
  EXPECT_EQ(plan->outputs.at(0).flow, "transcript.summary");
  ASSERT_TRUE(output_reaches(plan->id, ArtifactContract::summary, AnalysisJobState::Succeeded))
      << records::write_json(*engine_->analysis_plan_snapshot(plan->id));
  auto stored = analysis::store::load_analysis(library(), "rec");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->summary);
  EXPECT_EQ(stored->summary_job->transcript_id, transcript);
  EXPECT_EQ(stored->summary_job->template_id, "general");
  // Its conditions name the template it was made with and no summary scope.
  auto artifact = store::output_artifact(library(), plan->jobs.at(0).id, ArtifactContract::summary);
  ASSERT_TRUE(artifact && *artifact);
  auto conditions = engine_->analysis_conditions("rec", **artifact);
  ASSERT_TRUE(conditions && *conditions);
  // The conditions are compared as JSON text, so these checks depend on it being written without a
  // space after the colon.
  EXPECT_NE((*conditions)->find(R"("template_id":"general")"), std::string::npos) << **conditions;
  EXPECT_NE((*conditions)->find(R"("scope":null)"), std::string::npos) << **conditions;
}

// Through the engine's calls only: a saved recording with a transcript is summarized on request;
// the dispatch pass starts the job, the worker asks the provider, and what the provider answers
// is stored with the job's template, or the job settles in the state its failure calls for with
// no summary stored.
TEST_F(AudioPlansTest, SummarizeRunsThroughTheDispatchPassAndStoresTheAnswerOrTheFailure) {
  struct Case {
    const char* recording;
    std::optional<core::AnalysisError> failure;  // none: the provider answers
    AnalysisJobState settled;
  };
  // The two failures settle differently: an unusable answer ends the job as failed, while a rate
  // limit leaves it waiting for the provider.
  const Case kCases[] = {
      {"answered", std::nullopt, AnalysisJobState::Succeeded},
      {"malformed", core::AnalysisError::failed("invalid_summary_output"), AnalysisJobState::Failed},
      {"rate-limited", core::AnalysisError::rate_limited(4'000'000'000'000),
       AnalysisJobState::WaitingForProvider},
  };
  // All cases run against the same engine and provider, so each uses its own recording and run id,
  // such as "run-malformed", to keep the stored rows apart.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.recording);
    add_recording(c.recording, /*tracked=*/true);
    const auto transcript = transcribed(c.recording, std::string("run-") + c.recording);
    auto settings = engine_->analysis_defaults();
    ASSERT_TRUE(settings);
    settings->summary_inference = ai::testing::kFakeSelection;
    // The transcript's language, so that the summary reads it instead of a new transcription.
    settings->language = records::RecognitionLanguage::English;
    ASSERT_TRUE(engine_->set_analysis_settings(c.recording, *settings));
    // The reply must be scripted before the summary is requested, as the worker may ask the
    // provider before the call below has returned.
    if (c.failure) {
      provider_->then_fail(*c.failure);
    } else {
      provider_->then_answer("## Decisions\n- Ship on Friday", records::GenerationUsage{40, 9});
    }
    // The provider's request list grows across the cases, so each case compares against the count
    // it started from.
    const auto asked = provider_->requests().size();
    // "meeting" differs from the "general" used elsewhere in these tests, so finding it on the job
    // and on the summary shows that the argument was carried through.
    auto job = engine_->summarize(c.recording, "meeting", false);
    ASSERT_TRUE(job) << job.error().text();
    EXPECT_EQ(job->template_id, "meeting");
    // Kept outside the polling lambda so that a timeout can print the last job that was read.
    std::optional<analysis::AnalysisSnapshot> analysis;
    ASSERT_TRUE(ai::testing::eventually([&] {
      auto read = engine_->analysis(c.recording);
      // A failed read only means "not yet": polling goes on until the time limit.
      if (!read) return false;
      analysis = std::move(*read);
      const auto& latest = analysis->stored.summary_job;
      // The id is compared as well as the state, so another job of the same recording cannot end
      // the wait.
      return latest && latest->id == job->id && latest->state == c.settled;
    })) << (analysis && analysis->stored.summary_job ? records::write_json(*analysis->stored.summary_job)
                                                    : std::string("no job"));
    const auto requests = provider_->requests();
    // An exact count also catches a failed generation being asked again, which would give two more
    // requests. It has to pass before the last request is read below, since that needs a list that
    // is not empty.
    ASSERT_EQ(requests.size(), asked + 1) << "one generation per summary";
    EXPECT_NE(requests.back().user_text.find("hello there"), std::string::npos);
    const auto& stored = analysis->stored;
    if (c.failure) {
      // The job keeps the provider's own failure text. The remaining checks read the stored
      // summary, which a failed case does not have, hence the `continue`.
      EXPECT_EQ(stored.summary_job->error, c.failure->text());
      EXPECT_FALSE(stored.summary);
      continue;
    }
    ASSERT_TRUE(stored.summary);
    EXPECT_EQ(stored.summary->markdown, "## Decisions\n- Ship on Friday");
    EXPECT_EQ(stored.summary->template_id, "meeting");
    EXPECT_EQ(stored.summary->transcript_id, transcript);
    EXPECT_EQ(stored.summary->usage.input_tokens, 40u);
    EXPECT_FALSE(stored.summary_stale);
  }
}

// A recording's summary asked of the device, which reports it has no summary model, fails at
// once with the reason instead of waiting for a setup that cannot come; nothing is asked.
TEST_F(AudioPlansTest, ASummaryTheDeviceCanNeverMakeFailsAtOnce) {
  // The device's report must be in place before the summary is requested, and the reason given
  // here is the exact text the failed job is expected to carry.
  ASSERT_TRUE(engine_->set_ai_capabilities({{records::AIKind::summary,
                                             records::AvailabilityState::unsupported,
                                             "on_device_model_unavailable"}}));
  add_recording("rec", /*tracked=*/true);
  transcribed("rec", "run-rec");
  auto settings = engine_->analysis_defaults();
  ASSERT_TRUE(settings);
  // The default selection replaces the fake one used by the other tests, so that the request goes
  // to the device and not to the scripted provider.
  settings->summary_inference = records::default_inference_selection();
  settings->language = records::RecognitionLanguage::English;
  ASSERT_TRUE(engine_->set_analysis_settings("rec", *settings));
  const auto asked = provider_->requests().size();
  auto job = engine_->summarize("rec", "general", false);
  // The request itself succeeds and returns a job; the refusal shows up afterwards as that job's
  // failed state.
  ASSERT_TRUE(job) << job.error().text();
  std::optional<records::SummaryJob> latest;
  ASSERT_TRUE(ai::testing::eventually([&] {
    auto read = engine_->analysis("rec");
    if (!read || !read->stored.summary_job) return false;
    latest = read->stored.summary_job;
    return latest->id == job->id && latest->state == AnalysisJobState::Failed;
  })) << (latest ? records::write_json(*latest) : std::string("no job"));
  EXPECT_EQ(latest->error, "on_device_model_unavailable");
  // An unchanged count shows that the summary was not passed on to the provider instead.
  EXPECT_EQ(provider_->requests().size(), asked);
}

TEST_F(AudioPlansTest, AnAudioPlanReusesATranscriptInItsLanguage) {
  provider_->otherwise(echo_answer);
  add_recording("rec", /*tracked=*/true);
  const auto transcript = transcribed("rec");
  auto plan = engine_->submit_analysis(
      audio_request("rec", ArtifactContract::audio, {transcript_output, summary_output}));
  ASSERT_TRUE(plan) << plan.error().text();
  // A reused output names the artifact in place of a job, as "artifact:" plus the transcript id,
  // and is already succeeded in the reply to the submission.
  EXPECT_EQ(plan->outputs.at(0).job_id, "artifact:" + transcript);
  EXPECT_EQ(plan->outputs.at(0).state, AnalysisJobState::Succeeded);
  ASSERT_TRUE(output_reaches(plan->id, ArtifactContract::summary, AnalysisJobState::Succeeded));
  auto reused = execution("rec", plan->id, ArtifactContract::transcript);
  ASSERT_TRUE(reused);
  EXPECT_TRUE(reused->is_reused_result);
  EXPECT_EQ(reused->retry_block_reason, "analysis_action_not_retryable");

  // In another language the transcript is made again.
  auto japanese = audio_request("rec", ArtifactContract::audio, {transcript_output});
  // The transcript output differs from the one above only in its language, so the missing
  // "artifact:" prefix can only come from the language.
  japanese.language = records::RecognitionLanguage::Japanese;
  auto preview = engine_->preview_analysis(japanese);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_FALSE(preview->outputs.at(0).job_id.starts_with("artifact:"));
}

TEST_F(AudioPlansTest, ASummaryWaitsWhileItsTranscriptionWaitsForSetup) {
  add_recording("rec", /*tracked=*/true);  // no transcriber is installed
  auto plan = engine_->submit_analysis(
      audio_request("rec", ArtifactContract::audio, {transcript_output, summary_output}));
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->jobs.size(), 2u);
  EXPECT_EQ(plan->outputs.at(1).flow, "audio.summary.transcript");
  const auto summary_job = plan->outputs.at(1).job_id;
  ASSERT_TRUE(ai::testing::eventually([&] {
    // The reason for waiting is kept in the job row's error field, so a filled error does not by
    // itself mean that the job failed.
    auto job = store::load_job(library(), summary_job);
    return job && job->error == "dependency_waiting";
  })) << records::write_json(*engine_->analysis_plan_snapshot(plan->id));
  // The transcription cannot be retried without saved audio; the summary says why, once the
  // transcription has settled awaiting setup (until then the summary waits for it to settle).
  std::optional<std::string> reason;
  EXPECT_TRUE(ai::testing::eventually([&] {
    auto summary = execution("rec", plan->id, ArtifactContract::summary);
    // Overwritten on each poll, so a timeout prints the latest reason. An empty value covers both
    // a retry that is allowed and an execution that could not be read.
    reason = summary ? summary->retry_block_reason : std::nullopt;
    return reason == "Invalid state: Recording audio is unavailable";
  })) << reason.value_or("retry allowed");
}

TEST_F(AudioPlansTest, RequestsWithoutTheirSourceOrOnAnUnknownOwnerStoreNothing) {
  add_recording("rec", /*tracked=*/true);
  struct Case {
    const char* name;
    records::AnalysisRequest request;
    EngineError error;
  };
  // "rec" exists but has no transcript, so the first case gets past the owner and fails on its
  // source, while the second fails on the owner itself. The whole error is compared, both its kind
  // and its text.
  const Case kCases[] = {
      {"a transcript that was never made",
       audio_request("rec", ArtifactContract::transcript, {summary_output}),
       EngineError::InvalidState{"No completed transcript"}},
      {"an owner nobody has", audio_request("nobody", ArtifactContract::audio, {transcript_output}),
       EngineError::NotFound{"nobody"}},
      {"a translation of audio, which no flow makes",
       audio_request("rec", ArtifactContract::audio,
                     {{ArtifactContract::plain_translation, ai::testing::kFakeSelection}}),
       EngineError::InvalidInput{"No declared flow for the requested output"}},
  };
  for (const auto& c : kCases) {
    auto submitted = engine_->submit_analysis(c.request);
    ASSERT_FALSE(submitted) << c.name;
    EXPECT_EQ(submitted.error(), c.error) << c.name << ": " << submitted.error().text();
  }
  // The call must succeed and hold no plan, which shows that the refused requests for "rec" left
  // nothing behind.
  EXPECT_FALSE(*engine_->latest_analysis_plan("rec"));
}

TEST_F(AudioPlansTest, TheDispatchGivesARecordingTheTranscriptionItsSettingsAskForWithAPlan) {
  add_recording("rec", /*tracked=*/true);
  auto settings = engine_->analysis_defaults();
  ASSERT_TRUE(settings);
  settings->transcription_timing = records::TranscriptionTiming::AfterSave;
  settings->language = records::RecognitionLanguage::English;
  // Nothing is submitted in this test: storing these settings is the only trigger, and a
  // background pass has to notice them.
  ASSERT_TRUE(engine_->set_analysis_settings("rec", *settings));
  std::optional<records::TranscriptionRun> run;
  ASSERT_TRUE(ai::testing::eventually([&] {
    auto stored = analysis::store::load_analysis(library(), "rec");
    if (stored && stored->transcription) run = stored->transcription;
    return run.has_value();
  }));
  EXPECT_EQ(run->language, records::RecognitionLanguage::English);
  EXPECT_EQ(run->timing, records::TranscriptionTiming::AfterSave);
  // The run made outside the planner is shown through a plan of its own, once.
  std::expected<std::optional<records::AnalysisPlanSnapshot>, EngineError> plan;
  // Polled separately from the run, because the run can be visible before its plan has been
  // stored.
  ASSERT_TRUE(ai::testing::eventually([&] {
    plan = engine_->latest_analysis_plan("rec");
    return plan && *plan;
  })) << (plan ? "no plan" : plan.error().text());
  ASSERT_EQ((*plan)->outputs.size(), 1u);
  EXPECT_EQ((*plan)->outputs.at(0).contract, ArtifactContract::transcript);
  EXPECT_EQ((*plan)->outputs.at(0).job_id, run->id);
  EXPECT_EQ(*store::job_in_plan(library(), run->id), true);
  // Polling cannot show that something does not happen, so the test gives later passes time in
  // which a second plan could appear, then counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(engine_->analysis_plans("rec")->size(), 1u);
}

// A run after saving is made once the recording is saved, with the sources it used: one made
// while it still records would know none of them and succeed having heard nothing.
TEST_F(AudioPlansTest, TheDispatchMakesARunAfterSavingOnlyOnceTheRecordingIsSaved) {
  // Added while recording: the engine's own passes run beside the test and must never see it
  // saved before the test saves it.
  add_recording("rec", /*tracked=*/true, /*saved=*/false);
  // Starts from the settings stored for no particular recording and saves them for "rec" directly
  // in the store. The test then calls the pass itself, so its result can be checked without
  // polling.
  auto settings = analysis::store::analysis_settings(library(), std::nullopt);
  ASSERT_TRUE(settings);
  settings->transcription_timing = records::TranscriptionTiming::AfterSave;
  ASSERT_TRUE(analysis::store::set_analysis_settings(library(), "rec", *settings));
  ASSERT_TRUE(analysis::dispatch_pass(state()));
  // The pass above succeeds without making a run: a recording in progress is skipped, not reported
  // as an error.
  EXPECT_FALSE(analysis::store::load_analysis(library(), "rec")->transcription);

  // Only the table changes and the stored row still says recording, so the pass must go by the
  // engine's own state. State and sources are set in one call, because a pass that saw the
  // recording ready without its sources would make a run that has none.
  state().with_table([](engine::EngineTable& table) {
    table.snapshots["rec"].state = records::RecordingState::Ready;
    table.snapshots["rec"].used_sources = {AudioSource::Microphone};
  });
  ASSERT_TRUE(analysis::dispatch_pass(state()));
  const auto run = analysis::store::load_analysis(library(), "rec")->transcription;
  ASSERT_TRUE(run);
  ASSERT_EQ(run->sources.size(), 1u);
  EXPECT_EQ(run->sources[0].source, AudioSource::Microphone);
}

// The recording exists and is tracked, so the refusal comes from the operation alone: work rows
// are made only for transcription and summary jobs.
TEST_F(AudioPlansTest, AnAudioPlanOfARecognitionIsRefused) {
  add_recording("rec", /*tracked=*/true);
  records::ExecutionPlan plan;
  plan.owner_id = "rec";
  records::PlannedJob job;
  job.id = "p-0";
  job.operation = AIKind::recognition;
  EXPECT_EQ(analysis::audio_job_work(state(), plan, job).error(),
            EngineError(EngineError::InvalidInput{"Invalid audio plan operation"}));
}

}  // namespace
}  // namespace pellix::planning::testing

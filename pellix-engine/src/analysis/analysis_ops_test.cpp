/*
 * Runs the analysis operations against a real engine opened on a scratch library and checks the
 * results and the rows they leave in storage. The planning service is replaced by a fake that
 * turns each submitted request into a stored plan with stored jobs, and that records the calls it
 * gets. The engine's own dispatch pass works in the background on the recordings in its table, so
 * a test that needs a stable state takes its recording out of that table, holds a lock the pass
 * needs, or accepts either order of events. Planning has to be installed once the engine is open,
 * and again after a reopen, because the fake points at the state of one particular engine.
 */
#include "analysis/analysis_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "analysis/analysis_service.h"
#include "analysis/fake_transcriber.h"
#include "analysis/screen_snapshot.h"
#include "core/inference/inference_selection.h"
#include "analysis/transcription_jobs.h"
#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "records/codec.h"
#include "storage/analysis_store.h"
#include "storage/capture_store.h"
#include "storage/planning_store.h"
#include "storage/summary_templates.h"

namespace pellix::analysis {
namespace {

using engine::EngineError;
using State = records::AnalysisJobState;

// Title and revision are fixed; the revision of 1 matches the revision column that add_recording
// writes beside this snapshot.
records::RecordingSnapshot recording_of(std::string id) {
  records::RecordingSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.title = "Meeting";
  snapshot.state = records::RecordingState::Ready;
  snapshot.revision = 1;
  return snapshot;
}

// Only the system audio source follows `state`; the microphone source is complete and Succeeded in
// every run made here. That gives the retry test one source that must be left alone and one that
// must be queued again.
records::TranscriptionRun run_of(std::string id, std::string recording, State state) {
  records::TranscriptionRun run;
  run.id = std::move(id);
  run.recording_id = std::move(recording);
  run.state = state;
  // The third value is the source's request id and the fifth says whether it is complete. The
  // reopen test compares against "sys", so changing that id here would empty its check of meaning.
  run.sources = {{records::AudioSource::Microphone, State::Succeeded, "mic", 0, true, {}},
                 {records::AudioSource::SystemAudio, state, "sys", 0, false, {}}};
  return run;
}

// The planning service as the analysis operations see it: each submitted request becomes a
// stored plan whose jobs are stored as the audio analysis runs them (a summary job, a
// transcription run), unless `drop` names an output it then leaves out.
struct FakePlanning {
  // Not owned. install_planning sets it, submit dereferences it without a check, and reopen leaves
  // it pointing at the state of the closed engine until planning is installed again.
  engine::EngineState* engine = nullptr;
  // Kept in order of arrival; its size after an insert is also the number in the next plan's id.
  std::vector<records::AnalysisRequest> requests;
  // Plan id and output of each retry asked for. Nothing else happens on a retry here, so the
  // stored job keeps its state.
  std::vector<std::pair<std::string, records::ArtifactContract>> retried;
  // The plan is still made and stored, only without this output and its job. That is how the tests
  // reach the refusals for a missing summary or transcription output.
  std::optional<records::ArtifactContract> drop;
  // Runs at every read of an owner's executions.
  std::function<void()> on_actions;
  // A snapshot reads the executions once per attempt, so this counts the attempts; a test sets it
  // back to zero before counting.
  int action_reads = 0;
  std::vector<std::string> ensured;   // run ids given a plan
  std::vector<std::string> admitted;  // recordings whose automatic summary was admitted
  // While set, every admission is refused with this error, though the recording is still added to
  // `admitted`.
  std::optional<EngineError> admission_error;

  // The closures hold `this`, so the fake has to stay in place for as long as the engine may call
  // them. The fixture declares it after the engine, which means it is destroyed first; the
  // shutdown in TearDown therefore has to come before either.
  PlanningCalls calls() {
    PlanningCalls calls;
    calls.ensure_run_plan = [this](const records::TranscriptionRun& run)
        -> std::expected<void, EngineError> {
      ensured.push_back(run.id);
      return {};
    };
    calls.admit_automatic_summary = [this](std::string_view recording_id)
        -> std::expected<void, EngineError> {
      // Noted before the refusal is considered, so a refused admission counts as well.
      admitted.emplace_back(recording_id);
      if (admission_error) return std::unexpected(*admission_error);
      return {};
    };
    calls.output_actions = [this](std::string_view)
        -> std::expected<std::vector<records::AnalysisExecutionSnapshot>, EngineError> {
      ++action_reads;
      // Called in the middle of a snapshot attempt, which lets a test change stored jobs between
      // the reads that the attempt compares.
      if (on_actions) on_actions();
      return std::vector<records::AnalysisExecutionSnapshot>{};
    };
    calls.submit_request = [this](records::AnalysisRequest request) { return submit(request); };
    calls.retry_output = [this](std::string_view plan_id, records::ArtifactContract contract)
        -> std::expected<void, EngineError> {
      retried.emplace_back(std::string(plan_id), contract);
      return {};
    };
    return calls;
  }

  // Stores one job per requested output and then the plan that names them. For a first request
  // with the summary output, the result is plan "plan-1" with the job "plan-1-summary", stored as
  // a Queued summary job; a transcript output gives "plan-1-transcript", stored as a Queued run.
  std::expected<records::ExecutionPlan, EngineError> submit(const records::AnalysisRequest& request) {
    requests.push_back(request);
    auto& storage = *engine->storage();
    records::ExecutionPlan plan;
    // The request has already been added, so the numbering starts at 1. The number counts
    // requests, not stored plans, and goes up even when an output is dropped.
    plan.id = "plan-" + std::to_string(requests.size());
    plan.owner_id = request.owner_id;
    plan.source.id = "audio:" + request.owner_id;
    plan.source.owner_id = request.owner_id;
    plan.source.contract = records::ArtifactContract::audio;
    plan.language = request.language;
    plan.template_id = request.template_id;
    for (const auto& output : request.outputs) {
      // An empty `drop` equals no contract, so nothing is left out unless a test has set it.
      if (drop == output.contract) continue;
      records::PlannedJob job;
      job.id = plan.id + "-" + std::string(records::to_name(output.contract));
      job.operation = output.contract == records::ArtifactContract::summary
                          ? records::AIKind::summary
                          : records::AIKind::transcription;
      // Each job reads the plan's audio source directly; a summary planned together with a
      // transcript is not made to depend on it here.
      job.input.value = records::InputBinding::Source{plan.source.id};
      job.output = output.contract;
      job.executor.selection = output.selection;
      plan.outputs.push_back({output.contract, job.id, "flow"});
      // The two kinds live in different tables: a summary goes in as a job record of the work type
      // "audio_summary", a transcription as a run. The operations look them up by the same ids
      // that the plan lists.
      if (job.operation == records::AIKind::summary) {
        records::StoredSummary stored;
        stored.job.id = job.id;
        stored.job.recording_id = request.owner_id;
        stored.job.state = State::Queued;
        stored.job.template_id = request.template_id;
        // Copied from the output's own selection, so the stored job carries what the request chose
        // for the summary and not what it chose for the transcript.
        stored.job.inference = output.selection;
        auto saved = planning::store::save_job(
            storage, {job.id, request.owner_id, "audio_summary", records::write_json(stored)});
        if (!saved) return std::unexpected(saved.error());
      } else {
        auto run = run_of(job.id, request.owner_id, State::Queued);
        if (auto saved = store::insert_run(storage, run); !saved) {
          return std::unexpected(saved.error());
        }
      }
      plan.jobs.push_back(std::move(job));
    }
    // Goes in last, so a failed job insert returns before any plan refers to a job that was not
    // stored.
    if (auto stored = planning::store::insert_plan(storage, plan); !stored) {
      return std::unexpected(stored.error());
    }
    return plan;
  }
};

// Holds one engine on its own scratch library. Most tests call the public engine methods and then
// read the storage directly; they reach for the analysis service only for locks, run handles and
// settling, which those methods do not expose.
class AnalysisOps : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    // The engine is absent when open failed, or when a reopen stopped halfway.
    if (engine_) engine_->shutdown();
  }
  // Uses whatever transcriber_ holds at this moment: null by default, which is an engine without a
  // transcriber. A failed assertion leaves only this function, so engine_ then stays empty.
  void open() {
    auto opened = engine::Engine::open(engine::testing::config_for(dir_.path() / "library"),
                                       std::make_shared<engine::testing::UnusedAudioCodec>(),
                                       transcriber_);
    ASSERT_TRUE(opened) << opened.error().text();
    engine_.emplace(std::move(*opened));
  }
  // The old engine is shut down and destroyed before the same library is opened again. References
  // from state() and storage(), and any service pointer taken earlier, are invalid afterwards and
  // have to be fetched anew.
  void reopen() {
    engine_->shutdown();
    engine_.reset();
    open();
  }
  engine::EngineState& state() { return *engine_->state(); }
  storage::Storage& storage() { return *state().storage(); }
  // Replaces the planning calls the engine was given at open. The pointer is set first because a
  // background pass may use the new calls as soon as they are in place.
  void install_planning() {
    planning_.engine = &state();
    service_of(state())->set_planning(planning_.calls());
  }

  // A stored recording the engine knows, in the given state.
  void add_recording(const std::string& id,
                     records::RecordingState recording_state = records::RecordingState::Ready) {
    // The stored row says Ready whatever state is asked for; only the copy in the engine's table
    // gets recording_state. A test that erases the table entry leaves the row behind, so the
    // operations still find the recording while the dispatch pass no longer tracks it.
    auto snapshot = recording_of(id);
    auto done = storage().with_connection([&](database::Connection& conn) {
      return storage::stored(conn.execute(
          "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,1,0)",
          {id, records::write_json(snapshot)}));
    });
    ASSERT_TRUE(done) << done.error().text();
    snapshot.state = recording_state;
    // From here on the dispatch pass may pick the recording up, so anything that must be in place
    // before the pass sees it has to be done earlier.
    state().with_table([&](engine::EngineTable& table) { table.snapshots[id] = snapshot; });
  }

  // A statement with up to two text parameters.
  void sql(const std::string& statement, std::vector<std::string> values = {}) {
    auto done = storage().with_connection([&](database::Connection& conn) {
      switch (values.size()) {
        case 0: return storage::stored(conn.execute(statement));
        case 1: return storage::stored(conn.execute(statement, {values[0]}));
        default: return storage::stored(conn.execute(statement, {values[0], values[1]}));
      }
    });
    ASSERT_TRUE(done) << done.error().text();
  }

  // Polls for at most 400 waits of 25 ms, about ten seconds. The predicate is evaluated once more
  // for the result even if it has just held, so it should describe a state that lasts and not one
  // that is seen in passing.
  template <class F>
  bool eventually(F&& done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
  }

  // Declared first and so destroyed last, after the engine that keeps its library in it.
  database::ScratchDirectory dir_;
  // Read only when an engine opens; a test that wants a transcriber sets this and then calls
  // reopen.
  std::shared_ptr<testing::FakeTranscriber> transcriber_;
  std::optional<engine::Engine> engine_;
  FakePlanning planning_;
};

// The lock on language and timing applies to one recording's settings while it records, and not to
// its other settings or to the defaults. The stored row is Ready here, so the refusals come from
// the state in the engine's table.
TEST_F(AnalysisOps, SettingsOfARecordingThatRecordsKeepItsLanguageAndTiming) {
  add_recording("rec", records::RecordingState::Recording);
  const auto base = *engine_->analysis_defaults();
  // Gives the recording settings of its own first, so each later case differs from them in exactly
  // the one field it changed.
  ASSERT_TRUE(engine_->set_analysis_settings("rec", base));
  struct Case {
    const char* name;
    std::optional<std::string> recording;
    records::AnalysisSettings settings;
    std::optional<EngineError> error;
  };
  auto language = base;
  language.language = records::RecognitionLanguage::English;
  auto timing = base;
  timing.transcription_timing = records::TranscriptionTiming::Live;
  auto summary = base;
  summary.summary_timing = records::SummaryTiming::Automatic;
  auto unknown_template = base;
  unknown_template.summary_template_id = "missing";
  const EngineError locked = EngineError::InvalidState{std::string(kLanguageLockedWhileRecordingText)};
  // The cases share one engine and run in order. The same English settings are refused for "rec"
  // and accepted as defaults, and the two accepted cases leave behind what the checks after the
  // loop read: English in the defaults and automatic summaries for "rec".
  const Case kCases[] = {
      {"language while recording", "rec", language, locked},
      {"timing while recording", "rec", timing, locked},
      {"summary timing while recording", "rec", summary, std::nullopt},
      {"defaults never look at a recording", std::nullopt, language, std::nullopt},
      {"unknown recording", "nobody", base, EngineError::NotFound{"nobody"}},
      {"unknown template", "rec", unknown_template, EngineError::NotFound{"missing"}},
  };
  for (const Case& c : kCases) {
    // The view points into the case's own string, which lives in the table for the whole test.
    auto set = engine_->set_analysis_settings(
        c.recording ? std::optional<std::string_view>(*c.recording) : std::nullopt, c.settings);
    if (c.error) {
      EXPECT_EQ(set.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(set) << c.name << ": " << set.error().text();
    }
  }
  EXPECT_EQ(engine_->analysis_defaults()->language, records::RecognitionLanguage::English);
  EXPECT_EQ(engine_->analysis("rec")->stored.settings.summary_timing,
            records::SummaryTiming::Automatic);
}

TEST_F(AnalysisOps, CancelAndRetryOfARunWithNothingRunning) {
  add_recording("rec");
  // Untracked, so the dispatch pass does not start the retried run before the test reads it.
  state().with_table([](engine::EngineTable& table) { table.snapshots.erase("rec"); });
  ASSERT_TRUE(store::insert_run(storage(), run_of("run", "rec", State::Failed)));
  // Cancelling a settled run reports success and changes nothing; the check after it shows the run
  // is still Failed and has not become Cancelled.
  EXPECT_TRUE(engine_->request_cancel_ai_job("run"));
  EXPECT_EQ(store::load_transcription_run(storage(), "run")->state, State::Failed)
      << "a settled run stays";

  auto retried = engine_->retry_ai_job("run");
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(retried->state, State::Queued);
  auto run = store::load_transcription_run(storage(), "run");
  EXPECT_EQ(run->sources[0].state, State::Succeeded) << "a complete source keeps its state";
  EXPECT_EQ(run->sources[1].state, State::Queued);
  // The run is already Queued, a state retry does not act on, so it comes back unchanged and
  // without an error.
  EXPECT_EQ(engine_->retry_ai_job("run")->state, State::Queued) << "nothing to retry";

  // No request of this run is in flight, so it goes straight to Cancelled without passing through
  // Cancelling, and the stored state can be read right after the call.
  ASSERT_TRUE(engine_->request_cancel_ai_job("run"));
  run = store::load_transcription_run(storage(), "run");
  EXPECT_EQ(run->state, State::Cancelled);
  EXPECT_EQ(run->sources[1].state, State::Cancelled);
  // An unknown id is an error, unlike a settled job.
  EXPECT_FALSE(engine_->request_cancel_ai_job("no-such-job"));
}

// The engine has no transcriber here, since transcriber_ is null. Creating the recording must
// still succeed and leave a live run that can be completed later, not a failed one.
TEST_F(AnalysisOps, ALiveRecordingWithoutATranscriberWaitsToCatchUp) {
  install_planning();
  auto settings = *engine_->analysis_defaults();
  settings.transcription_timing = records::TranscriptionTiming::Live;
  // Without a recording id this changes the defaults, which the recording created next takes its
  // live timing from.
  ASSERT_TRUE(engine_->set_analysis_settings(std::nullopt, settings));
  auto created = engine_->create_recording("Talk");
  ASSERT_TRUE(created) << created.error().text();
  auto* service = service_of(state());
  // The live work ends on its own after create_recording has returned; the run's final state is
  // stored only by then.
  ASSERT_TRUE(eventually([&] { return !service->live_transcription_active(created->id); }));
  auto stored = store::load_analysis(storage(), created->id);
  ASSERT_TRUE(stored && stored->transcription);
  EXPECT_EQ(stored->transcription->timing, records::TranscriptionTiming::Live);
  EXPECT_EQ(stored->transcription->state, State::CatchingUp);
  // Compares the whole list, so it also shows that the run was given a plan exactly once.
  EXPECT_EQ(planning_.ensured, std::vector<std::string>{stored->transcription->id});
  for (const auto& source : stored->transcription->sources) {
    EXPECT_FALSE(source.complete);
    EXPECT_EQ(source.error, core::AnalysisError::unavailable(std::string(kNoTranscriberText)).text());
  }
}

// A new recording is in the engine's table before its analysis starts, so the dispatch pass may
// look at it meanwhile. Its live settings and its live run appear together under the analysis
// admission lock the pass holds: the pass never finds the settings without the run and makes
// a second run of its own.
TEST_F(AnalysisOps, ANewLiveRecordingGetsOneRunWhateverTheDispatchPassDoesMeanwhile) {
  install_planning();
  auto settings = *engine_->analysis_defaults();
  settings.transcription_timing = records::TranscriptionTiming::Live;
  ASSERT_TRUE(engine_->set_analysis_settings(std::nullopt, settings));
  auto* service = service_of(state());
  // Declared outside the locked block on purpose. The destructor of a future from std::async waits
  // for its task, and this task waits for the lock; a future destroyed while the lock is still
  // held would never finish.
  std::future<std::expected<records::RecordingSnapshot, EngineError>> creating;
  {
    std::unique_lock pass(service->admission_mutex());
    creating = std::async(std::launch::async, [&] { return engine_->create_recording("Talk"); });
    // Held as a dispatch pass would hold it: nothing of the analysis may be stored meanwhile.
    EXPECT_EQ(creating.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    auto settings_rows = storage().with_connection([](database::Connection& conn) {
      return storage::store_value<std::int64_t>(conn, "SELECT COUNT(*) FROM ai_settings", {});
    });
    // The one row is the defaults stored above. A second would be the new recording's settings,
    // visible before its run; -1 stands for a failed read and cannot pass as a count.
    EXPECT_EQ(settings_rows.value_or(-1), 1) << "only the defaults";
  }
  auto created = creating.get();
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_TRUE(eventually([&] { return !service->live_transcription_active(created->id); }));
  // Passes after the live run has ended find it and make none.
  jobs::WorkSignal(state().analysis.work_signal).touch(created->id);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto runs = storage().with_connection([&](database::Connection& conn) {
    return storage::store_value<std::int64_t>(
        conn, "SELECT COUNT(*) FROM transcription_runs WHERE recording_id=?1", {created->id});
  });
  // Two would mean that the pass made a run beside the live one; zero, that the live run was not
  // stored.
  EXPECT_EQ(runs.value_or(-1), 1);
}

TEST_F(AnalysisOps, AReopenedEngineSettlesWhatWasRunning) {
  add_recording("rec");
  // Nothing in the first engine works on this row, so for the next engine it looks like a run that
  // was cut off while it was Running.
  ASSERT_TRUE(store::insert_run(storage(), run_of("run", "rec", State::Running)));
  reopen();
  auto run = store::load_transcription_run(storage(), "run");
  ASSERT_TRUE(run);
  // The open settles it as Interrupted; a dispatch pass of the new engine may already have taken
  // it up again as a run of its own, which may also drop a source the recording did not use.
  if (run->state != State::Interrupted) {
    auto* service = service_of(state());
    EXPECT_TRUE(eventually([&] {
      // Loads the run again on each poll, since the copy above was taken at one moment. An
      // Interrupted or settled state, or a handle held by the new service, means the run has an
      // owner or an end; anything else is a run left Running by nobody.
      auto now = store::load_transcription_run(storage(), "run");
      return now && (now->state == State::Interrupted || store::is_settled(now->state) ||
                     (service && service->run_handle("run")));
    })) << records::to_name(run->state) << " by nobody";
  }
  for (const auto& source : run->sources) {
    // The microphone source was complete before the reopen and is not checked. Only the unfinished
    // source must have lost its old request id.
    if (source.source != records::AudioSource::SystemAudio) continue;
    EXPECT_NE(source.request_id, "sys") << "late events of the old request are refused";
  }
}

TEST_F(AnalysisOps, DeletingATemplateResetsTheScreenCapturesThatChoseIt) {
  auto custom = engine_->save_template(std::nullopt, "Mine", "Summarize briefly.");
  ASSERT_TRUE(custom) << custom.error().text();
  records::CaptureItem item;
  item.id = "item";
  item.kind = records::CaptureKind::screen;
  item.settings.template_id = custom->id;
  auto done = storage().with_connection([&](database::Connection& conn) {
    return storage::stored(conn.execute("INSERT INTO capture_items(id,body) VALUES(?1,?2)",
                                        {item.id, records::write_json(item)}));
  });
  ASSERT_TRUE(done);
  // Taken before the deletion, because the test needs the events which that deletion sends.
  auto subscription = engine_->subscribe();
  ASSERT_TRUE(engine_->delete_template(custom->id));
  // The reset item is announced by name, so a window reads that owner alone.
  std::vector<std::optional<std::string>> announced;
  // Ends at the first 100 ms without an event, so it gathers all that arrive close together
  // without knowing how many there will be. Other kinds of event are passed over.
  for (auto waited = subscription.next_for(std::chrono::milliseconds(100)); waited.event;
       waited = subscription.next_for(std::chrono::milliseconds(100))) {
    if (waited.event->kind == events::EventKind::kAnalysis) {
      announced.push_back(waited.event->recording_id);
    }
  }
  // Order counts: first the item that was reset, by its id, then the general announcement that
  // carries no id.
  EXPECT_EQ(announced, (std::vector<std::optional<std::string>>{"item", std::nullopt}));
  auto stored = storage().with_connection([&](database::Connection& conn) {
    return storage::query_record<records::CaptureItem>(
        conn, "SELECT body FROM capture_items WHERE id='item'", {});
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->settings.template_id, store::kGeneralTemplateId);
  // The count is taken after the custom template has been deleted, so the three are those that
  // remain without it.
  EXPECT_EQ(engine_->templates()->size(), 3u);
}

TEST_F(AnalysisOps, SettlingBeforeMediaRemovalFinishesOrFailsTheRecordingsAnalysis) {
  install_planning();
  auto* service = service_of(state());
  // Compares the value as well as success: a recording the engine does not know has nothing to
  // settle and counts as done.
  EXPECT_EQ(service->settle_recording_analysis("unknown"), true);

  // A saved recording whose settings transcribe after saving gets its run now; with no
  // transcriber it waits for setup.
  add_recording("saved");
  // The run takes its sources and its expected length from the table entry. One used source and
  // 96000 frames here become one source and expected_frames of 96000 below.
  state().with_table([](engine::EngineTable& table) {
    table.snapshots["saved"].used_sources = {records::AudioSource::Microphone};
    table.snapshots["saved"].duration_frames = 96000;
  });
  auto after_save = *engine_->analysis_defaults();
  after_save.transcription_timing = records::TranscriptionTiming::AfterSave;
  ASSERT_TRUE(engine_->set_analysis_settings("saved", after_save));
  ASSERT_EQ(service->settle_recording_analysis("saved"), true);
  auto run = store::load_analysis(storage(), "saved")->transcription;
  ASSERT_TRUE(run);
  EXPECT_EQ(run->expected_frames, 96000u);
  ASSERT_EQ(run->sources.size(), 1u);
  // The dispatch pass may have made the run first, under the same lock; either way there is one.
  if (!planning_.ensured.empty()) {
    EXPECT_EQ(run->state, State::AwaitingSetup);
    EXPECT_EQ(planning_.ensured, std::vector<std::string>{run->id});
  }
  // Remembered so that the second settling can be shown to give no further plan; it must find the
  // existing run and keep it.
  const auto ensured = planning_.ensured.size();
  ASSERT_EQ(service->settle_recording_analysis("saved"), true);
  EXPECT_EQ(store::load_analysis(storage(), "saved")->transcription->id, run->id) << "only one";
  EXPECT_EQ(planning_.ensured.size(), ensured);
  // The automatic summary is admitted each time, and its refusal is the result.
  EXPECT_EQ(planning_.admitted, (std::vector<std::string>{"saved", "saved"}));
  planning_.admission_error = EngineError::InvalidState{"AI queue is full (20 requests)"};
  // The refusal comes back unchanged and is not turned into a result of false.
  EXPECT_EQ(service->settle_recording_analysis("saved").error(), *planning_.admission_error);
  planning_.admission_error.reset();

  // A recording that never finished fails what it left unfinished.
  add_recording("broken", records::RecordingState::Failed);
  // The row claims to be Running, but no request belongs to it. Since the recording itself is
  // Failed, settling must fail the run with the fixed text and must not wait for it to finish.
  ASSERT_TRUE(store::insert_run(storage(), run_of("broken-run", "broken", State::Running)));
  ASSERT_EQ(service->settle_recording_analysis("broken"), true);
  auto failed = store::load_transcription_run(storage(), "broken-run");
  EXPECT_EQ(failed->state, State::Failed);
  EXPECT_EQ(failed->error, store::kRecordingDidNotFinishRunText);
}

TEST_F(AnalysisOps, AFinalTranscriptionWaitsForTheLivePassesAndMayBeCancelledMeanwhile) {
  // The engine opened in SetUp has no transcriber, and it takes one only at open, hence the reopen
  // before anything else.
  transcriber_ = std::make_shared<testing::FakeTranscriber>();
  reopen();
  auto* service = service_of(state());
  // What a live pass holds while it follows a recording: taken before the runs exist, so the
  // dispatch pass cannot start a final transcription ahead of it.
  auto live = service->transcription_lock().try_lock_shared();
  ASSERT_TRUE(live);
  // Two recordings, each with its own queued run: "kept" is to finish after the lock is released,
  // and "dropped" is cancelled while it waits.
  for (const std::string id : {"kept", "dropped"}) {
    add_recording(id);
    state().with_table([&](engine::EngineTable& table) {
      auto& snapshot = table.snapshots[id];
      snapshot.used_sources = {records::AudioSource::Microphone};
      snapshot.duration_frames = 48000;
      snapshot.tracks = {{records::TrackKind::Microphone, (dir_.path() / id).string(), 48000, 1}};
    });
    auto run = run_of(id + "-run", id, State::Queued);
    // Replaces the two sources from run_of by a single unfinished one, to match the one source and
    // track set in the table entry.
    run.sources = {{records::AudioSource::Microphone, State::Queued, "mic", 0, false, {}}};
    ASSERT_TRUE(store::insert_run(storage(), run));
  }
  // The dispatch pass serves these tracked recordings too and may have started the first run
  // already. One recording's audio work runs at a time: the second run stays queued, no job of
  // it is made, and a later pass starts it.
  ASSERT_TRUE(service->start_transcription(*store::load_transcription_run(storage(), "kept-run")) ||
              service->run_handle("kept-run"));
  // Refused because the first run already holds the place for audio work, even though that run is
  // itself still waiting for the lock.
  EXPECT_FALSE(
      service->start_transcription(*store::load_transcription_run(storage(), "dropped-run")));
  // A dispatch pass trying it meanwhile holds its handle only until its admission is refused.
  EXPECT_TRUE(eventually([&] { return !service->run_handle("dropped-run"); }));
  EXPECT_FALSE(state().jobs()->has_job("dropped", jobs::JobKind::kTranscription));
  // Time in which the first run would reach the transcriber if it did not wait for the shared
  // lock. It stays Queued, so waiting for the lock does not count as running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(transcriber_->started().empty());
  EXPECT_EQ(store::load_transcription_run(storage(), "kept-run")->state, State::Queued);

  // A run that was never started can be cancelled at once, while the lock is still held by the
  // live side.
  ASSERT_TRUE(engine_->request_cancel_ai_job("dropped-run"));
  ASSERT_TRUE(eventually([&] { return !service->run_handle("dropped-run"); }));
  EXPECT_EQ(store::load_transcription_run(storage(), "dropped-run")->state, State::Cancelled);
  EXPECT_TRUE(transcriber_->started().empty());

  // Dropping the shared hold is what lets the waiting final transcription take the lock for itself
  // and start.
  live.reset();
  ASSERT_TRUE(eventually([&] {
    return store::load_transcription_run(storage(), "kept-run")->state == State::Succeeded;
  }));
  const auto started = transcriber_->started();
  // One start in all: the single source of "kept". A second would mean the cancelled run had
  // started after all.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].audio_path.has_value());
  // An exclusive lock can be had only once the final transcription has let go of its own. The one
  // taken here is a temporary and is released at once.
  EXPECT_TRUE(eventually([&] { return service->transcription_lock().try_lock().has_value(); }))
      << "released at the end";
}

TEST_F(AnalysisOps, ARecordingsRequestFollowsItsSettings) {
  add_recording("rec");
  auto settings = *engine_->analysis_defaults();
  settings.language = records::RecognitionLanguage::English;
  settings.summary_template_id = "meeting";
  // Names only the provider and leaves the rest open. The expected selections below are the
  // defaults of each kind, so the open parts must be filled in per output and not copied as they
  // are.
  settings.summary_inference = records::InferenceSelection{"apple", std::nullopt, std::nullopt, {}};
  using records::ArtifactContract;
  struct Case {
    const char* name;
    bool include_source_text;
    ArtifactContract output;
    std::optional<std::string> template_id;
    std::vector<ArtifactContract> outputs;
    std::string expected_template;
  };
  const Case kCases[] = {
      {"transcript alone", false, ArtifactContract::transcript, std::nullopt,
       {ArtifactContract::transcript}, "meeting"},
      {"summary without the text", false, ArtifactContract::summary, "general",
       {ArtifactContract::summary}, "general"},
      {"summary with the text", true, ArtifactContract::summary, std::nullopt,
       {ArtifactContract::transcript, ArtifactContract::summary}, "meeting"},
  };
  // The same settings object is changed and stored again for each case, so only the source text
  // option differs between what the cases store.
  for (const Case& c : kCases) {
    settings.include_source_text = c.include_source_text;
    ASSERT_TRUE(engine_->set_analysis_settings("rec", settings)) << c.name;
    auto request = recording_request(
        state(), "rec", c.output,
        c.template_id ? std::optional<std::string_view>(*c.template_id) : std::nullopt);
    ASSERT_TRUE(request) << c.name << ": " << request.error().text();
    std::vector<ArtifactContract> outputs;
    for (const auto& output : request->outputs) {
      outputs.push_back(output.contract);
      const auto expected = output.contract == ArtifactContract::transcript
                                ? inference::default_for(records::AIKind::transcription)
                                : inference::default_for(records::AIKind::summary);
      EXPECT_EQ(output.selection, expected) << c.name << ": on-device, with the kind's model";
    }
    EXPECT_EQ(outputs, c.outputs) << c.name;
    EXPECT_EQ(request->owner_id, "rec");
    EXPECT_EQ(request->source, ArtifactContract::audio);
    EXPECT_EQ(request->language, records::RecognitionLanguage::English);
    EXPECT_EQ(request->template_id, c.expected_template) << c.name;
    // Only the output that was asked for is forced. In the third case the outputs are transcript
    // and summary, but `force` holds the summary alone, so the added transcript is requested
    // without being forced.
    EXPECT_EQ(request->force, std::vector<ArtifactContract>{c.output});
    EXPECT_EQ(request->scope, records::SummaryScope::current);
    EXPECT_FALSE(request->live);
    EXPECT_FALSE(request->frame);
    EXPECT_EQ(request->translation, records::default_translation_specification());
  }
}

TEST_F(AnalysisOps, SummarizeReplacesSettledSummariesAndReturnsThoseOnTheirWay) {
  add_recording("rec");
  // Out of the engine's recording table: the dispatch pass leaves the summary jobs of recordings
  // it does not track alone, so the states this test sets stay as it set them.
  state().with_table([](engine::EngineTable& table) { table.snapshots.erase("rec"); });
  // The engine hands the analysis the planning service's calls at open; without them a summary
  // cannot be planned.
  service_of(state())->set_planning({});
  // Checked while the calls are empty: the operation has to report the missing planning service
  // and not call through an empty function.
  EXPECT_EQ(engine_->summarize("rec", std::nullopt, false).error(),
            EngineError(EngineError::InvalidState{std::string(kPlanningUnavailableText)}));
  install_planning();
  auto first = engine_->summarize("rec", std::nullopt, false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->id, "plan-1-summary");
  EXPECT_EQ(first->template_id, store::kGeneralTemplateId);
  ASSERT_EQ(planning_.requests.size(), 1u);
  EXPECT_EQ(planning_.requests[0].force,
            std::vector<records::ArtifactContract>{records::ArtifactContract::summary});

  struct Case {
    const char* name;
    State state;
    bool retry;
    // What comes back: the same job, or the job of a new plan.
    bool new_plan;
    bool retried_output;
    State returned;
  };
  // The rows build on each other. The first two keep plan-1-summary, the third replaces it with
  // plan-2-summary, the fourth retries that one, and the fifth replaces it with plan-3-summary.
  // The fourth comes back as Failed because the fake only notes a retry and leaves the stored job
  // alone.
  const Case kCases[] = {
      {"on its way", State::Running, false, false, false, State::Running},
      {"interrupted, kept", State::Interrupted, false, false, false, State::Interrupted},
      {"failed, replaced", State::Failed, false, true, false, State::Queued},
      {"failed, run again through its plan", State::Failed, true, false, true, State::Failed},
      {"succeeded, replaced even when asked to run again", State::Succeeded, true, true, false,
       State::Queued},
  };
  for (const Case& c : kCases) {
    // Read again for each case, since the one before may have put a new job in place.
    const auto latest = store::load_analysis(storage(), "rec")->summary_job->id;
    ASSERT_TRUE(store::update_summary_job(storage(), latest, store::set_summary_state(c.state)));
    const auto plans = planning_.requests.size();
    const auto retried = planning_.retried.size();
    auto job = engine_->summarize("rec", "meeting", c.retry);
    ASSERT_TRUE(job) << c.name << ": " << job.error().text();
    EXPECT_EQ(planning_.requests.size(), plans + (c.new_plan ? 1 : 0)) << c.name;
    EXPECT_EQ(planning_.retried.size(), retried + (c.retried_output ? 1 : 0)) << c.name;
    // The id stays the same exactly when no new plan is expected, so this one comparison covers
    // both kinds of case.
    EXPECT_EQ(job->id == latest, !c.new_plan) << c.name;
    EXPECT_EQ(job->state, c.returned) << c.name;
    // The template passed in applies to a newly planned summary; for a job that is returned or
    // retried nothing is claimed about it.
    if (c.new_plan) {
      EXPECT_EQ(job->template_id, "meeting") << c.name;
    }
    if (c.retried_output) {
      EXPECT_EQ(planning_.retried.back().second, records::ArtifactContract::summary);
    }
  }

  // A job in no plan runs again by itself; a plan without the output is refused.
  auto latest = store::load_analysis(storage(), "rec")->summary_job->id;
  // Removes the plans but not the job, so the retry finds no plan to go through and has to queue
  // the job itself. It therefore returns as Queued here, not as Failed like the retry through a
  // plan above.
  ASSERT_TRUE(planning::store::delete_owner_plans(storage(), "rec"));
  ASSERT_TRUE(store::update_summary_job(storage(), latest, store::set_summary_state(State::Failed)));
  auto again = engine_->summarize("rec", std::nullopt, true);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->id, latest);
  EXPECT_EQ(again->state, State::Queued);
  // Submitting still succeeds, with a plan that lacks the summary. The operation must notice that
  // and refuse, and must not fall back on the old failed job.
  planning_.drop = records::ArtifactContract::summary;
  ASSERT_TRUE(store::update_summary_job(storage(), latest, store::set_summary_state(State::Failed)));
  EXPECT_EQ(engine_->summarize("rec", std::nullopt, false).error(),
            EngineError(EngineError::InvalidState{std::string(kMissingSummaryOutputText)}));
}

TEST_F(AnalysisOps, TranscribeReturnsARunOnItsWayRunsAFailedOneAgainAndRefusesDiscardedAudio) {
  install_planning();
  add_recording("rec");
  // Untracked, so the dispatch pass does not start the requeued run before the test reads it.
  state().with_table([](engine::EngineTable& table) { table.snapshots.erase("rec"); });
  auto planned = engine_->transcribe("rec", false);
  ASSERT_TRUE(planned) << planned.error().text();
  EXPECT_EQ(planned->id, "plan-1-transcript");
  // Stored by hand: no transcription is running, only the state matters for deciding that the run
  // is on its way.
  ASSERT_TRUE(store::update_transcription_run(storage(), planned->id,
                                              store::set_run_state(State::Running)));
  auto running = engine_->transcribe("rec", false);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, State::Running);
  EXPECT_EQ(planning_.requests.size(), 1u) << "a run on its way creates nothing";

  ASSERT_TRUE(store::update_transcription_run(storage(), planned->id,
                                              store::set_run_state(State::Failed)));
  // The fake's retry_output changes no stored run, so the Queued state seen here was written by
  // the operation itself. The request count stays at 1, as the run is used again under its old id.
  auto requeued = engine_->transcribe("rec", true);
  ASSERT_TRUE(requeued) << requeued.error().text();
  EXPECT_EQ(requeued->id, planned->id);
  EXPECT_EQ(requeued->state, State::Queued);
  EXPECT_EQ(planning_.requests.size(), 1u);

  ASSERT_TRUE(store::update_transcription_run(storage(), planned->id,
                                              store::set_run_state(State::Succeeded)));
  // A Succeeded run is not retried even when asked, so a new plan is submitted; with the
  // transcript dropped from it, the call ends in the missing output error.
  planning_.drop = records::ArtifactContract::transcript;
  EXPECT_EQ(engine_->transcribe("rec", true).error(),
            EngineError(EngineError::InvalidState{std::string(kMissingTranscriptionOutputText)}));
  planning_.drop.reset();

  records::CaptureItem item;
  // The capture item shares the recording's id, which is how the operation finds out that the
  // audio is on its way to being discarded.
  item.id = "rec";
  item.kind = records::CaptureKind::audio;
  item.media_retention = records::MediaRetentionState::discard_pending;
  ASSERT_TRUE(capture::store::insert_item(storage(), item));
  const auto plans = planning_.requests.size();
  EXPECT_EQ(engine_->transcribe("rec", false).error(),
            EngineError(EngineError::InvalidState{std::string(kRecordingAudioDiscardedText)}));
  // Unchanged, so the refusal comes before planning and leaves no plan behind.
  EXPECT_EQ(planning_.requests.size(), plans);
}

TEST_F(AnalysisOps, AScreenSnapshotPicksTheLatestResultsOfTheItemsCurrentEpoch) {
  install_planning();
  EXPECT_EQ(engine_->screen_snapshot("nothing").error(), EngineError(EngineError::NotFound{"nothing"}));
  records::CaptureItem item;
  item.id = "item";
  item.kind = records::CaptureKind::screen;
  // The item is in its second epoch, with doc-new as its current document. Results made from
  // doc-old belong to epoch 1 and are judged against this number below.
  item.epoch = 2;
  item.document_id = "doc-new";
  ASSERT_TRUE(capture::store::insert_item(storage(), item));
  auto empty = engine_->screen_snapshot("item");
  ASSERT_FALSE(empty) << "its current document is not stored";

  // Stores both documents, so the check for doc-new shows that the item's document_id decides and
  // not the mere presence of a document.
  for (const auto& [id, epoch] : {std::pair{"doc-old", 1}, std::pair{"doc-new", 2}}) {
    records::ScreenDocument document;
    document.id = id;
    document.item_id = "item";
    document.epoch = epoch;
    sql("INSERT INTO screen_documents(id,item_id,body) VALUES(?1,'item',?2)",
        {std::string(id), records::write_json(document)});
  }
  auto bare = engine_->screen_snapshot("item");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->document->id, "doc-new");
  // Documents alone give no results; the three result fields are empty and that is not an error.
  EXPECT_FALSE(bare->translation || bare->current_summary || bare->cumulative_summary);

  // Jobs in creation order: job-a, then job-b.
  for (const char* job : {"job-a", "job-b"}) {
    sql("INSERT INTO analysis_jobs(id,owner_id,work_type,body) "
        "VALUES(?1,'item','visual','{\"job\":{\"state\":\"Succeeded\"}}')",
        {std::string(job)});
  }
  struct Result {
    const char* id;
    const char* job;
    const char* document;
    std::optional<records::SummaryScope> summary;
    std::uint64_t created_at_ms;
  };
  // Each row tests one rule. translation-b was made at 100 and translation-a-later at 200, yet the
  // first must win because job-b was created after job-a. summary-old-epoch has the latest time of
  // all but rests on doc-old, and the cumulative summary has the earliest time but no rival of its
  // scope.
  const Result kResults[] = {
      {"translation-b", "job-b", "doc-new", std::nullopt, 100},
      {"translation-a-later", "job-a", "doc-new", std::nullopt, 200},
      {"summary-old-epoch", "job-b", "doc-old", records::SummaryScope::current, 300},
      {"cumulative", "job-a", "doc-new", records::SummaryScope::cumulative, 50},
  };
  for (const Result& r : kResults) {
    records::ScreenResult result;
    result.id = r.id;
    result.job_id = r.job;
    result.item_id = "item";
    result.document_ids = {r.document};
    result.created_at_ms = r.created_at_ms;
    // A result is either a summary with a scope or a translation; each row fills only one of the
    // two, so no row can be picked for both.
    if (r.summary) {
      result.summary = "text";
      result.scope = *r.summary;
    } else {
      result.translation_text = "text";
    }
    sql("INSERT INTO screen_results(id,item_id,body) VALUES(?1,'item',?2)",
        {std::string(r.id), records::write_json(result)});
  }
  auto picked = engine_->screen_snapshot("item");
  ASSERT_TRUE(picked) << picked.error().text();
  EXPECT_EQ(picked->translation->id, "translation-b") << "the later job wins over the later time";
  EXPECT_FALSE(picked->current_summary) << "a summary of an earlier epoch";
  EXPECT_EQ(picked->cumulative_summary->id, "cumulative");
  EXPECT_EQ(picked->item.id, "item");

  // Only this flag changes, and with it the old summary that was passed over before is picked:
  // once the source is unavailable, an earlier epoch no longer rules a result out.
  sql("UPDATE capture_items SET body=json_set(body,'$.source_available',json('false')) "
      "WHERE id='item'");
  auto unavailable = engine_->screen_snapshot("item");
  ASSERT_TRUE(unavailable) << unavailable.error().text();
  EXPECT_EQ(unavailable->current_summary->id, "summary-old-epoch");

  // Jobs that change at every read: eight tries, then the reader is told.
  int flips = 0;
  // Changes job-a during each attempt, so what the attempt read first no longer matches. Odd calls
  // write Failed and even calls Queued; the first turns Succeeded into Failed, and each later one
  // differs from the one before, so no attempt can see a quiet moment.
  planning_.on_actions = [&] {
    sql("UPDATE analysis_jobs SET body=?1 WHERE id='job-a'",
        {std::string(++flips % 2 ? R"({"job":{"state":"Failed"}})" : R"({"job":{"state":"Queued"}})")});
  };
  // The snapshots taken earlier in this test were counted too.
  planning_.action_reads = 0;
  EXPECT_EQ(engine_->screen_snapshot("item").error(),
            EngineError(EngineError::InvalidState{std::string(kSnapshotChangedText)}));
  // One read of the executions per attempt, so exactly eight reads show that it neither gave up
  // early nor went on past the limit.
  EXPECT_EQ(planning_.action_reads, kSnapshotAttempts);
}

}  // namespace
}  // namespace pellix::analysis

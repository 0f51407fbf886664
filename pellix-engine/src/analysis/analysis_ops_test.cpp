#include "analysis/analysis_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "analysis/analysis_service.h"
#include "analysis/fake_transcriber.h"
#include "analysis/transcription_jobs.h"
#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "records/codec.h"
#include "storage/analysis_store.h"
#include "storage/summary_templates.h"

namespace pellix::analysis {
namespace {

using engine::EngineError;
using State = records::AnalysisJobState;

records::RecordingSnapshot recording_of(std::string id) {
  records::RecordingSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.title = "Meeting";
  snapshot.state = records::RecordingState::Ready;
  snapshot.revision = 1;
  return snapshot;
}

records::TranscriptionRun run_of(std::string id, std::string recording, State state) {
  records::TranscriptionRun run;
  run.id = std::move(id);
  run.recording_id = std::move(recording);
  run.state = state;
  run.sources = {{records::AudioSource::Microphone, State::Succeeded, "mic", 0, true, {}},
                 {records::AudioSource::SystemAudio, state, "sys", 0, false, {}}};
  return run;
}

class AnalysisOps : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (engine_) engine_->shutdown();
  }
  void open() {
    auto opened = engine::Engine::open(engine::testing::config_for(dir_.path() / "library"),
                                       std::make_shared<engine::testing::UnusedAudioCodec>(),
                                       transcriber_);
    ASSERT_TRUE(opened) << opened.error().text();
    engine_.emplace(std::move(*opened));
  }
  void reopen() {
    engine_->shutdown();
    engine_.reset();
    open();
  }
  engine::EngineState& state() { return *engine_->state(); }
  storage::Storage& storage() { return *state().storage(); }

  // A stored recording the engine knows, in the given state.
  void add_recording(const std::string& id,
                     records::RecordingState recording_state = records::RecordingState::Ready) {
    auto snapshot = recording_of(id);
    auto done = storage().with_connection([&](database::Connection& conn) {
      return storage::stored(conn.execute(
          "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,1,0)",
          {id, records::write_json(snapshot)}));
    });
    ASSERT_TRUE(done) << done.error().text();
    snapshot.state = recording_state;
    state().with_table([&](engine::EngineTable& table) { table.snapshots[id] = snapshot; });
  }

  template <class F>
  bool eventually(F&& done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
  }

  database::ScratchDirectory dir_;
  std::shared_ptr<testing::FakeTranscriber> transcriber_;
  std::optional<engine::Engine> engine_;
};

TEST_F(AnalysisOps, SettingsOfARecordingThatRecordsKeepItsLanguageAndTiming) {
  add_recording("rec", records::RecordingState::Recording);
  const auto base = *engine_->analysis_defaults();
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
  const Case kCases[] = {
      {"language while recording", "rec", language, locked},
      {"timing while recording", "rec", timing, locked},
      {"summary timing while recording", "rec", summary, std::nullopt},
      {"defaults never look at a recording", std::nullopt, language, std::nullopt},
      {"unknown recording", "nobody", base, EngineError::NotFound{"nobody"}},
      {"unknown template", "rec", unknown_template, EngineError::NotFound{"missing"}},
  };
  for (const Case& c : kCases) {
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
  ASSERT_TRUE(store::insert_run(storage(), run_of("run", "rec", State::Failed)));
  EXPECT_TRUE(engine_->request_cancel_ai_job("run"));
  EXPECT_EQ(store::load_transcription_run(storage(), "run")->state, State::Failed)
      << "a settled run stays";

  auto retried = engine_->retry_ai_job("run");
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(retried->state, State::Queued);
  auto run = store::load_transcription_run(storage(), "run");
  EXPECT_EQ(run->sources[0].state, State::Succeeded) << "a complete source keeps its state";
  EXPECT_EQ(run->sources[1].state, State::Queued);
  EXPECT_EQ(engine_->retry_ai_job("run")->state, State::Queued) << "nothing to retry";

  ASSERT_TRUE(engine_->request_cancel_ai_job("run"));
  run = store::load_transcription_run(storage(), "run");
  EXPECT_EQ(run->state, State::Cancelled);
  EXPECT_EQ(run->sources[1].state, State::Cancelled);
  EXPECT_FALSE(engine_->request_cancel_ai_job("no-such-job"));
}

TEST_F(AnalysisOps, ALiveRecordingWithoutATranscriberWaitsToCatchUp) {
  auto settings = *engine_->analysis_defaults();
  settings.transcription_timing = records::TranscriptionTiming::Live;
  ASSERT_TRUE(engine_->set_analysis_settings(std::nullopt, settings));
  auto created = engine_->create_recording("Talk");
  ASSERT_TRUE(created) << created.error().text();
  auto* service = service_of(state());
  ASSERT_TRUE(eventually([&] { return !service->live_transcription_active(created->id); }));
  auto stored = store::load_analysis(storage(), created->id);
  ASSERT_TRUE(stored && stored->transcription);
  EXPECT_EQ(stored->transcription->timing, records::TranscriptionTiming::Live);
  EXPECT_EQ(stored->transcription->state, State::CatchingUp);
  for (const auto& source : stored->transcription->sources) {
    EXPECT_FALSE(source.complete);
    EXPECT_EQ(source.error, core::AnalysisError::unavailable(std::string(kNoTranscriberText)).text());
  }
}

TEST_F(AnalysisOps, AReopenedEngineSettlesWhatWasRunning) {
  add_recording("rec");
  ASSERT_TRUE(store::insert_run(storage(), run_of("run", "rec", State::Running)));
  reopen();
  auto run = store::load_transcription_run(storage(), "run");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, State::Interrupted);
  EXPECT_NE(run->sources[1].request_id, "sys") << "late events of the old request are refused";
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
  ASSERT_TRUE(engine_->delete_template(custom->id));
  auto stored = storage().with_connection([&](database::Connection& conn) {
    return storage::query_record<records::CaptureItem>(
        conn, "SELECT body FROM capture_items WHERE id='item'", {});
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->settings.template_id, store::kGeneralTemplateId);
  EXPECT_EQ(engine_->templates()->size(), 3u);
}

TEST_F(AnalysisOps, SettlingBeforeMediaRemovalFinishesOrFailsTheRecordingsAnalysis) {
  auto* service = service_of(state());
  EXPECT_EQ(service->settle_recording_analysis("unknown"), true);

  // A saved recording whose settings transcribe after saving gets its run now; with no
  // transcriber it waits for setup.
  add_recording("saved");
  auto after_save = *engine_->analysis_defaults();
  after_save.transcription_timing = records::TranscriptionTiming::AfterSave;
  ASSERT_TRUE(engine_->set_analysis_settings("saved", after_save));
  state().with_table([](engine::EngineTable& table) {
    table.snapshots["saved"].used_sources = {records::AudioSource::Microphone};
    table.snapshots["saved"].duration_frames = 96000;
  });
  ASSERT_EQ(service->settle_recording_analysis("saved"), true);
  auto run = store::load_analysis(storage(), "saved")->transcription;
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, State::AwaitingSetup);
  EXPECT_EQ(run->expected_frames, 96000u);
  ASSERT_EQ(run->sources.size(), 1u);
  ASSERT_EQ(service->settle_recording_analysis("saved"), true);
  EXPECT_EQ(store::load_analysis(storage(), "saved")->transcription->id, run->id) << "only one";

  // A recording that never finished fails what it left unfinished.
  add_recording("broken", records::RecordingState::Failed);
  ASSERT_TRUE(store::insert_run(storage(), run_of("broken-run", "broken", State::Running)));
  ASSERT_EQ(service->settle_recording_analysis("broken"), true);
  auto failed = store::load_transcription_run(storage(), "broken-run");
  EXPECT_EQ(failed->state, State::Failed);
  EXPECT_EQ(failed->error, store::kRecordingDidNotFinishRunText);
}

TEST_F(AnalysisOps, AFinalTranscriptionWaitsForTheLivePassesAndMayBeCancelledMeanwhile) {
  transcriber_ = std::make_shared<testing::FakeTranscriber>();
  reopen();
  auto* service = service_of(state());
  for (const std::string id : {"kept", "dropped"}) {
    add_recording(id);
    state().with_table([&](engine::EngineTable& table) {
      auto& snapshot = table.snapshots[id];
      snapshot.used_sources = {records::AudioSource::Microphone};
      snapshot.duration_frames = 48000;
      snapshot.tracks = {{records::TrackKind::Microphone, (dir_.path() / id).string(), 48000, 1}};
    });
    auto run = run_of(id + "-run", id, State::Queued);
    run.sources = {{records::AudioSource::Microphone, State::Queued, "mic", 0, false, {}}};
    ASSERT_TRUE(store::insert_run(storage(), run));
  }
  // What a live pass holds while it follows a recording.
  auto live = service->transcription_lock().try_lock_shared();
  ASSERT_TRUE(live);
  ASSERT_TRUE(service->start_transcription(*store::load_transcription_run(storage(), "kept-run")));
  ASSERT_TRUE(
      service->start_transcription(*store::load_transcription_run(storage(), "dropped-run")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(transcriber_->started().empty());
  EXPECT_EQ(store::load_transcription_run(storage(), "kept-run")->state, State::Queued);

  ASSERT_TRUE(engine_->request_cancel_ai_job("dropped-run"));
  ASSERT_TRUE(eventually([&] { return !service->run_handle("dropped-run"); }));
  EXPECT_EQ(store::load_transcription_run(storage(), "dropped-run")->state, State::Cancelled);
  EXPECT_TRUE(transcriber_->started().empty());

  live.reset();
  ASSERT_TRUE(eventually([&] {
    return store::load_transcription_run(storage(), "kept-run")->state == State::Succeeded;
  }));
  const auto started = transcriber_->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].audio_path.has_value());
  EXPECT_TRUE(service->transcription_lock().try_lock().has_value()) << "released at the end";
}

}  // namespace
}  // namespace pellix::analysis

#pragma once

// An engine whose one provider is the fake, over a library holding a Ready recording "rec" with a
// published transcript of two segments, and summary jobs of that transcript queued on demand:
// the ground of the summary job tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "database/scratch_directory.h"
#include "analysis/analysis_service.h"
#include "analysis/summary_job.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "inference/provider_test_support.h"
#include "records/codec.h"
#include "storage/analysis_store.h"
#include "storage/kill_test_support.h"

namespace pellix::analysis::testing {

using inference::testing::FakeProvider;

// Starts the stored summary job as the dispatch pass does, waiting while the recording's summary
// slot is taken (a job that settled a moment ago may hold it a little longer). True once the job
// runs or has run, started here or by the engine's own dispatch pass.
inline bool start_when_free(engine::EngineState& engine, const records::StoredSummary& stored) {
  return FakeProvider::eventually([&] {
    if (start_summary(engine, stored)) return true;
    if (auto* service = service_of(engine); service && service->run_handle(stored.job.id)) {
      return true;
    }
    auto now = store::load_summary_job(*engine.storage(), stored.job.id);
    return now && now->job.state != records::AnalysisJobState::Queued;
  });
}

class SummaryEngineTest : public ::testing::Test {
 protected:
  using State = records::AnalysisJobState;

  void SetUp() override {
    // A kill test's child program opens the library itself, as the parent left it.
    if (storage::testing::in_kill_child()) return;
    open();
    if (!engine_) return;
    records::RecordingSnapshot recording;
    recording.id = "rec";
    recording.title = "Meeting";
    recording.state = records::RecordingState::Ready;
    sql("INSERT INTO recordings(id,snapshot,revision,deleted) VALUES('rec','" +
        records::write_json(recording) + "',1,0)");
    // Not in the engine's recording table: the dispatch pass leaves the jobs of recordings it
    // does not track alone, so each test starts its job itself.
    records::TranscriptionRun run;
    run.id = "run";
    run.recording_id = "rec";
    run.language = records::RecognitionLanguage::English;
    run.state = State::Running;
    run.sources = {{records::AudioSource::Microphone, State::Running, "mic", 0, false, {}}};
    ASSERT_TRUE(store::insert_run(storage(), run));
    ASSERT_TRUE(store::save_segment(storage(), "run", "mic", records::AudioSource::Microphone,
                                    {0, 0, 48000, "We agreed to ship on Friday.", true}));
    ASSERT_TRUE(store::save_segment(storage(), "run", "mic", records::AudioSource::Microphone,
                                    {1, 48000, 96000, "Anna writes the notes.", true}));
    ASSERT_TRUE(store::update_transcription_run(
        storage(), "run",
        store::finish_source(records::AudioSource::Microphone, "mic", {}, false, State::Succeeded)));
    auto transcript = store::publish_transcript(storage(), "run");
    ASSERT_TRUE(transcript && *transcript);
    transcript_id_ = (*transcript)->id;
  }
  void TearDown() override {
    if (engine_) engine_->shutdown();
  }

  // Opens the library (again) with the fake as the one provider; `tracked` keeps "rec" in the
  // engine's recording table, so the engine's own dispatch pass starts its jobs.
  void open(bool tracked = false) {
    engine::EngineHooks hooks;
    hooks.providers = [fake = fake_](auto&&...) {
      return std::vector<inference::ProviderEntry>{FakeProvider::entry(fake)};
    };
    hooks.file_system = file_system_;
    auto opened = engine::Engine::open(engine::testing::config_for(dir_.path() / "library"),
                                       std::make_shared<engine::testing::UnusedAudioCodec>(),
                                       nullptr, nullptr, std::move(hooks));
    ASSERT_TRUE(opened) << opened.error().text();
    engine_.emplace(std::move(*opened));
    if (tracked) return;
    // Out of the engine's recording table, which a reopen fills from the library: the dispatch
    // pass leaves the jobs of recordings it does not track alone, so each test starts its jobs
    // itself.
    state().with_table([](engine::EngineTable& table) { table.snapshots.erase("rec"); });
  }
  void close() {
    engine_->shutdown();
    engine_.reset();
  }

  engine::EngineState& state() { return *engine_->state(); }
  storage::Storage& storage() { return *state().storage(); }
  void sql(const std::string& batch) {
    auto done = storage().with_connection(
        [&](database::Connection& conn) { return storage::stored(conn.execute_batch(batch)); });
    ASSERT_TRUE(done) << done.error().text();
  }

  // A Queued summary job of the transcript through the fake provider.
  records::StoredSummary queue_summary(const std::string& id = "job") {
    records::StoredSummary stored;
    stored.job.id = id;
    stored.job.recording_id = "rec";
    stored.job.transcript_id = transcript_id_;
    stored.job.language = records::RecognitionLanguage::English;
    stored.job.state = State::Queued;
    stored.job.template_id = "meeting";
    stored.job.template_name = "会議";
    stored.job.template_version = 1;
    stored.job.inference = records::InferenceSelection{"opencode-go", "glm-5.3", std::nullopt, {}};
    stored.prompt = "Organize the material into decisions and actions.";
    sql("INSERT INTO summary_jobs(id,recording_id,body) VALUES('" + id + "','rec','" +
        records::write_json(stored) + "')");
    return stored;
  }

  // The job once it has left Queued and Running.
  records::SummaryJob settled_job(const std::string& id = "job") {
    records::SummaryJob job;
    FakeProvider::eventually([&] {
      auto stored = store::load_summary_job(storage(), id);
      if (!stored) return false;
      job = stored->job;
      // A job a stop interrupted before it ran waits to be resumed, as a queued one does.
      return job.state != State::Queued && job.state != State::Running &&
             !store::interrupted_unsent(*stored);
    });
    return job;
  }

  // Reports no model until a test gives it some: the open's own dispatch pass, which may meet
  // the jobs of "rec" before open() takes it out of the table, leaves them queued.
  static std::shared_ptr<FakeProvider> unreported_fake() {
    auto fake = std::make_shared<FakeProvider>();
    fake->set_models({});
    return fake;
  }

  database::ScratchDirectory dir_ = storage::testing::kill_test_scratch();
  // The library's media go through this one when set (a test's disk that fills up).
  std::shared_ptr<media::FileSystem> file_system_;
  std::shared_ptr<FakeProvider> fake_ = unreported_fake();
  std::optional<engine::Engine> engine_;
  std::string transcript_id_;
};

}  // namespace pellix::analysis::testing

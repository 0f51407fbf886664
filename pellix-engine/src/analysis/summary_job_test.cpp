#include "analysis/summary_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "inference/provider_test_support.h"
#include "records/codec.h"
#include "storage/analysis_store.h"

namespace pellix::analysis {
namespace {

using State = records::AnalysisJobState;
using inference::testing::FakeProvider;

class SummaryJob : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::EngineHooks hooks;
    hooks.providers = [fake = fake_](auto&&...) {
      return std::vector<inference::ProviderEntry>{FakeProvider::entry(fake)};
    };
    auto opened = engine::Engine::open(engine::testing::config_for(dir_.path() / "library"),
                                       std::make_shared<engine::testing::UnusedAudioCodec>(),
                                       nullptr, nullptr, std::move(hooks));
    ASSERT_TRUE(opened) << opened.error().text();
    engine_.emplace(std::move(*opened));
    records::RecordingSnapshot recording;
    recording.id = "rec";
    recording.title = "Meeting";
    recording.state = records::RecordingState::Ready;
    sql("INSERT INTO recordings(id,snapshot,revision,deleted) VALUES('rec','" +
        records::write_json(recording) + "',1,0)");
    // Not in the engine's recording table: the dispatch pass leaves the jobs of recordings it
    // does not track alone, so each test starts its job itself.
    // A published transcript of two segments.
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

  engine::EngineState& state() { return *engine_->state(); }
  storage::Storage& storage() { return *state().storage(); }
  void sql(const std::string& batch) {
    auto done = storage().with_connection(
        [&](database::Connection& conn) { return storage::stored(conn.execute_batch(batch)); });
    ASSERT_TRUE(done) << done.error().text();
  }

  records::StoredSummary queue_summary() {
    records::StoredSummary stored;
    stored.job.id = "job";
    stored.job.recording_id = "rec";
    stored.job.transcript_id = transcript_id_;
    stored.job.language = records::RecognitionLanguage::English;
    stored.job.state = State::Queued;
    stored.job.template_id = "meeting";
    stored.job.template_name = "会議";
    stored.job.template_version = 1;
    stored.job.inference = records::InferenceSelection{"opencode-go", "glm-5.3", std::nullopt, {}};
    stored.prompt = "Organize the material into decisions and actions.";
    sql("INSERT INTO summary_jobs(id,recording_id,body) VALUES('job','rec','" +
        records::write_json(stored) + "')");
    return stored;
  }

  records::SummaryJob settled_job() {
    records::SummaryJob job;
    FakeProvider::eventually([&] {
      auto stored = store::load_summary_job(storage(), "job");
      if (!stored) return false;
      job = stored->job;
      return job.state != State::Queued && job.state != State::Running;
    });
    return job;
  }

  database::ScratchDirectory dir_;
  std::shared_ptr<FakeProvider> fake_ = std::make_shared<FakeProvider>();
  std::optional<engine::Engine> engine_;
  std::string transcript_id_;
};

TEST_F(SummaryJob, ASummaryOfTheTranscriptIsStoredWithItsTemplate) {
  fake_->then_answer("## Decisions\n- Ship on Friday", records::GenerationUsage{120, 30});
  ASSERT_TRUE(start_summary(state(), queue_summary()));
  EXPECT_EQ(settled_job().state, State::Succeeded);
  auto analysis = store::load_analysis(storage(), "rec");
  ASSERT_TRUE(analysis && analysis->summary);
  EXPECT_EQ(analysis->summary->markdown, "## Decisions\n- Ship on Friday");
  EXPECT_EQ(analysis->summary->template_id, "meeting");
  EXPECT_EQ(analysis->summary->transcript_id, transcript_id_);
  EXPECT_EQ(analysis->summary->usage.input_tokens, 120u);
  EXPECT_FALSE(analysis->summary_stale);
  const auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].user_text.find("Anna writes the notes."), std::string::npos);
  EXPECT_NE(requests[0].system_text.find("decisions and actions"), std::string::npos);
}

TEST_F(SummaryJob, AFailedGenerationLeavesTheJobInTheStateItsErrorCalls) {
  struct Case {
    const char* name;
    core::AnalysisError error;
    State state;
  };
  const Case kCases[] = {
      {"rate limited", core::AnalysisError::rate_limited(1'900'000'000'000), State::WaitingForProvider},
      {"login needed", core::AnalysisError::authentication_required(), State::AwaitingSetup},
      {"outcome unknown", core::AnalysisError::outcome_unknown(), State::Failed},
      {"malformed answer", core::AnalysisError::failed("invalid_summary_output"), State::Failed},
  };
  bool first = true;
  for (const Case& c : kCases) {
    if (first) {
      queue_summary();
      first = false;
    } else {
      ASSERT_TRUE(store::update_summary_job(storage(), "job", store::retry_summary_job()));
    }
    fake_->then_fail(c.error);
    ASSERT_TRUE(start_summary(state(), *store::load_summary_job(storage(), "job"))) << c.name;
    const auto job = settled_job();
    EXPECT_EQ(job.state, c.state) << c.name;
    EXPECT_EQ(job.error, c.error.text()) << c.name;
  }
  EXPECT_FALSE(store::load_analysis(storage(), "rec")->summary);
}

TEST_F(SummaryJob, AJobWithoutItsTranscriptFails) {
  auto stored = queue_summary();
  stored.job.transcript_id.reset();
  sql("UPDATE summary_jobs SET body='" + records::write_json(stored) + "' WHERE id='job'");
  ASSERT_TRUE(start_summary(state(), stored));
  const auto job = settled_job();
  EXPECT_EQ(job.state, State::Failed);
  EXPECT_EQ(job.error, engine::EngineError(engine::EngineError::InvalidState{
                           std::string(kTranscriptNotReadyText)}).text());
  EXPECT_EQ(fake_->generations(), 0u);
}

// No on-device summarizer is installed here: an on-device summary waits for setup and says why,
// and nothing is sent to a provider.
TEST_F(SummaryJob, AnOnDeviceSummaryWithoutASummarizerAwaitsSetup) {
  auto stored = queue_summary();
  stored.job.inference = records::InferenceSelection{"apple", std::nullopt, std::nullopt, {}};
  sql("UPDATE summary_jobs SET body='" + records::write_json(stored) + "' WHERE id='job'");
  ASSERT_TRUE(start_summary(state(), stored));
  const auto job = settled_job();
  EXPECT_EQ(job.state, State::AwaitingSetup);
  EXPECT_EQ(job.error, core::AnalysisError::unavailable("apple_summary_unavailable").text());
  EXPECT_EQ(fake_->generations(), 0u);
}

}  // namespace
}  // namespace pellix::analysis

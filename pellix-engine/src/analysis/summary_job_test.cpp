#include "analysis/summary_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "analysis/plan_recovery.h"
#include "analysis/summary_test_support.h"
#include "events/engine_event.h"
#include "events/event_subscription.h"
#include "storage/planning_store.h"
#include "records/codec.h"
#include "storage/analysis_store.h"
#include "storage/full_disk_test_support.h"

namespace pellix::analysis {
namespace {

using State = records::AnalysisJobState;
using SummaryJob = testing::SummaryEngineTest;

// The jobs' model "glm-5.3" as the provider's catalogue describes it: one that summarizes.
records::ModelRuntimeInfo summary_job_test_catalogue_model() {
  records::ModelRuntimeInfo model;
  model.id = "glm-5.3";
  model.name = "GLM-5.3";
  model.binding = records::RuntimeBindingId::registered_text;
  model.state = records::AvailabilityState::available;
  model.signatures = {{records::AIKind::summary, records::ArtifactContract::transcript,
                       records::ArtifactContract::summary}};
  return model;
}

TEST_F(SummaryJob, ASummaryOfTheTranscriptIsStoredWithItsTemplate) {
  fake_->then_answer("## Decisions\n- Ship on Friday", records::GenerationUsage{120, 30});
  ASSERT_TRUE(testing::start_when_free(state(), queue_summary()));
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
      // The row is retried behind the engine's back, so the last run must be gone first: while
      // it unwinds, its handle would pass for the new run's and the job would never start.
      ASSERT_TRUE(testing::FakeProvider::eventually([&] {
        auto* service = service_of(state());
        return service == nullptr || !service->run_handle("job");
      })) << c.name;
      ASSERT_TRUE(store::update_summary_job(storage(), "job", store::retry_summary_job()));
    }
    fake_->then_fail(c.error);
    ASSERT_TRUE(testing::start_when_free(state(), *store::load_summary_job(storage(), "job"))) << c.name;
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
  ASSERT_TRUE(testing::start_when_free(state(), stored));
  const auto job = settled_job();
  EXPECT_EQ(job.state, State::Failed);
  EXPECT_EQ(job.error, engine::EngineError(engine::EngineError::InvalidState{
                           std::string(kTranscriptNotReadyText)}).text());
  EXPECT_EQ(fake_->generations(), 0u);
}

// A transcript that can no longer be read, or whose run is gone (a damaged library), ends the job
// Failed with the reason: a job left Running would never run again, nor show why.
TEST_F(SummaryJob, AJobWhoseTranscriptCannotBeReadFails) {
  // In this order: the run goes first, the transcript after it.
  struct Case {
    const char* name;
    const char* damage;
  };
  const Case kCases[] = {
      {"run", "DELETE FROM transcription_runs"},
      {"transcript", "DELETE FROM transcripts"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("job-") + c.name;
    auto stored = queue_summary(id);
    sql(c.damage);
    ASSERT_TRUE(testing::start_when_free(state(), stored));
    const auto job = settled_job(id);
    EXPECT_EQ(job.state, State::Failed);
    EXPECT_FALSE(job.error.value_or("").empty());
  }
  EXPECT_EQ(fake_->generations(), 0u);
}

// No on-device summarizer is installed here: an on-device summary waits for setup and says why,
// and nothing is sent to a provider.
TEST_F(SummaryJob, AnOnDeviceSummaryWithoutASummarizerAwaitsSetup) {
  auto stored = queue_summary();
  stored.job.inference = records::InferenceSelection{"apple", std::nullopt, std::nullopt, {}};
  sql("UPDATE summary_jobs SET body='" + records::write_json(stored) + "' WHERE id='job'");
  ASSERT_TRUE(testing::start_when_free(state(), stored));
  const auto job = settled_job();
  EXPECT_EQ(job.state, State::AwaitingSetup);
  EXPECT_EQ(job.error, core::AnalysisError::unavailable("apple_summary_unavailable").text());
  EXPECT_EQ(fake_->generations(), 0u);
}

// The engine's own dispatch pass meets the job the last stop left queued at open, before its
// provider has reported any model: the job, interrupted by that stop before it ran, waits, and
// runs by itself once the provider reports the model. A provider that has reported its models
// without the job's still leaves the job waiting for setup.
TEST_F(SummaryJob, AtOpenAQueuedSummaryWaitsForItsProviderToReportItsModels) {
  queue_summary("kept");
  close();
  // The model is in the provider's catalogue from the start (as a service's built-in catalogue
  // is): set later, a pass running beside the test could read the catalogue before it and the
  // models after them, and rightly park the job.
  fake_->set_catalogue_model(summary_job_test_catalogue_model());
  open(/*tracked=*/true);
  ASSERT_TRUE(engine_);
  // Two passes that read the provider's list after the open: the first has then ended.
  for (int pass = 0; pass < 2; ++pass) {
    const auto seen = fake_->model_list_reads();
    state().events().publish(events::EventKind::kAnalysis);
    ASSERT_TRUE(testing::FakeProvider::eventually(
        [&] { return fake_->model_list_reads() > seen; }));
  }
  auto waiting = store::load_summary_job(storage(), "kept");
  EXPECT_EQ(waiting->job.state, State::Interrupted) << waiting->job.error.value_or("");
  EXPECT_TRUE(store::interrupted_unsent(*waiting));
  EXPECT_EQ(fake_->generations(), 0u);

  fake_->then_answer("## Decisions\n- Ship on Friday");
  fake_->set_models({testing::FakeProvider::model("glm-5.3")});
  ASSERT_TRUE(engine_->refresh_provider("opencode-go"));
  const auto ran = settled_job("kept");
  EXPECT_EQ(ran.state, State::Succeeded) << ran.error.value_or("");

  // Queued while the provider reports nothing again, then opened with one that has reported
  // its models, of which "glm-5.3" is neither listed nor in its catalogue.
  fake_->set_models({});
  queue_summary("parked");
  close();
  fake_ = std::make_shared<testing::FakeProvider>();
  open(/*tracked=*/true);
  ASSERT_TRUE(engine_);
  const auto parked = settled_job("parked");
  EXPECT_EQ(parked.state, State::AwaitingSetup);
  EXPECT_EQ(parked.error, "declared_catalogue_missing");
  EXPECT_EQ(store::load_summary_job(storage(), "kept")->job.state, State::Succeeded);
  EXPECT_EQ(fake_->generations(), 0u);
}

// The dispatch pass parks a job whose provider is not set up yet, and starts it by itself once
// the provider's check finds it ready: both after the window last read the recording. Each change
// must reach the window, or it goes on showing the job queued while it waits for setup, and then
// waiting for setup (in the summary pane, asking for a key) while the provider takes its time to
// answer.
TEST_F(SummaryJob, AJobTheDispatchPassParksOrStartsIsAnnouncedWithItsRecording) {
  fake_->set_catalogue_model(summary_job_test_catalogue_model());
  fake_->set_models({testing::FakeProvider::model("glm-5.3")});
  fake_->set_state("needs_auth");
  close();
  open(/*tracked=*/true);
  ASSERT_TRUE(engine_);
  auto events = engine_->subscribe();
  // Whether an analysis event names the recording within a time no loaded machine needs.
  const auto announced = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const auto waited = events.next_for(std::chrono::milliseconds(100));
      if (waited.status == events::EventSubscription::WaitStatus::kEnded) return false;
      if (waited.event && waited.event->kind == events::EventKind::kAnalysis &&
          waited.event->recording_id == std::optional<std::string>("rec")) {
        return true;
      }
    }
    return false;
  };

  queue_summary();
  state().events().publish(events::EventKind::kAnalysis);
  ASSERT_TRUE(testing::FakeProvider::eventually([&] {
    auto stored = store::load_summary_job(storage(), "job");
    return stored && stored->job.state == State::AwaitingSetup;
  }));
  EXPECT_TRUE(announced()) << "parked for setup unannounced";
  while (events.next_for(std::chrono::milliseconds(200)).event) {
  }

  fake_->hold_generations(true);
  fake_->then_answer("## Decisions\n- Ship on Friday");
  fake_->set_state("available");
  ASSERT_TRUE(engine_->refresh_provider("opencode-go"));
  ASSERT_TRUE(testing::FakeProvider::eventually([&] { return fake_->held() == 1; }));
  EXPECT_EQ(store::load_summary_job(storage(), "job")->job.state, State::Running);
  EXPECT_TRUE(announced()) << "started unannounced";
  fake_->release_all();
  EXPECT_EQ(settled_job().state, State::Succeeded);
}

TEST_F(SummaryJob, AtOpenASummaryJobWithoutAPlanGetsOneAndOneThatNoLongerBindsFails) {
  queue_summary("kept");
  close();
  open();
  ASSERT_TRUE(engine_);
  EXPECT_EQ(planning::store::job_in_plan(storage(), "kept"), true);
  auto plans = planning::store::owner_plans(storage(), "rec");
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 1u);
  const auto& plan = plans->front().second;
  ASSERT_EQ(plan.outputs.size(), 1u);
  EXPECT_EQ(plan.outputs[0].flow, kSummaryFlow);
  EXPECT_EQ(plan.source.id, "audio:rec");
  EXPECT_TRUE(planning::store::load_source(storage(), "audio:rec"));
  const auto kept = store::load_summary_job(storage(), "kept")->job;
  ASSERT_TRUE(kept.input);
  const auto* artifact = std::get_if<records::InputBinding::Artifact>(&kept.input->value);
  ASSERT_NE(artifact, nullptr);
  EXPECT_EQ(artifact->artifact.id, transcript_id_);
  EXPECT_EQ(kept.provenance.flow, kSummaryFlow);
  EXPECT_EQ(kept.state, State::Interrupted) << kept.error.value_or("");

  // A job whose selection binds to no model fails with the reason, and the library still opens.
  auto unbound = queue_summary("unbound");
  unbound.job.inference = records::InferenceSelection{"opencode-go", std::nullopt, std::nullopt, {}};
  sql("UPDATE analysis_jobs SET body='" + records::write_json(unbound) + "' WHERE id='unbound'");
  close();
  open();
  ASSERT_TRUE(engine_);
  const auto failed = store::load_summary_job(storage(), "unbound")->job;
  EXPECT_EQ(failed.state, State::Failed);
  EXPECT_NE(failed.error.value_or("").find("invalid_inference_selection"), std::string::npos)
      << failed.error.value_or("");
  EXPECT_EQ(planning::store::owner_plans(storage(), "rec")->size(), 1u) << "planned once";
}

// A library whose disk fills up while the provider writes its answer: its media and its SQLite
// files draw on one room, which the test empties once the request is out.
class SummaryOnAFullDisk : public testing::SummaryEngineTest {
 protected:
  SummaryOnAFullDisk() {
    const std::filesystem::path library = dir_.path() / "library";
    std::filesystem::create_directories(library);
    file_system_ = std::make_shared<storage::testing::RoomLimitedFileSystem>(library, room_);
  }
  // The engine goes before the room-limited SQLite its connection was opened through.
  void TearDown() override {
    SummaryEngineTest::TearDown();
    engine_.reset();
  }

  std::shared_ptr<storage::testing::DiskRoom> room_ =
      std::make_shared<storage::testing::DiskRoom>(std::int64_t{1} << 30);
  storage::testing::RoomLimitedSqlite sqlite_{room_};
};

// The provider's whole answer arrives on a full disk. It is never dropped, nor asked for again:
// the library's reserve gives the room to store it at once, and where no reserve is left the job
// waits with the answer until the disk has room, then stores it.
TEST_F(SummaryOnAFullDisk, AnAnswerThatArrivesOnAFullDiskIsStoredWithoutAskingAgain) {
  std::size_t asked = 0;
  for (const bool reserve : {true, false}) {
    SCOPED_TRACE(reserve ? "the library's reserve holds it" : "stored once there is room");
    const std::string id = reserve ? "reserved" : "waited";
    const std::string answer = "## Decisions\n- Ship on Friday (" + id + ")";
    room_->set(std::int64_t{1} << 30);
    storage().space_reserve().keep();
    ASSERT_TRUE(storage().space_reserve().held());
    fake_->hold_generations(true);
    fake_->then_answer(answer, records::GenerationUsage{120, 30});
    ASSERT_TRUE(testing::start_when_free(state(), queue_summary(id)));
    ASSERT_TRUE(testing::FakeProvider::eventually([&] { return fake_->held() == 1; }));
    ++asked;
    // Another program fills the disk while the provider writes; the log's room is copied out
    // first, so that the next commit needs room the disk does not have.
    sql("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!reserve) {
      ASSERT_TRUE(storage().space_reserve().release());
    }
    room_->set(0);
    fake_->release_all();
    if (!reserve) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      auto waiting = store::load_summary_job(storage(), id);
      ASSERT_TRUE(waiting) << waiting.error().text();
      EXPECT_EQ(waiting->job.state, State::Running) << waiting->job.error.value_or("");
      room_->set(std::int64_t{1} << 30);
    }
    const auto job = settled_job(id);
    EXPECT_EQ(job.state, State::Succeeded) << job.error.value_or("");
    auto analysis = store::load_analysis(storage(), "rec");
    ASSERT_TRUE(analysis && analysis->summary);
    EXPECT_EQ(analysis->summary->markdown, answer);
    EXPECT_EQ(fake_->generations(), asked) << "the provider was asked again";
  }
}

}  // namespace
}  // namespace pellix::analysis

#include "analysis/summary_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "analysis/summary_test_support.h"
#include "records/codec.h"
#include "storage/analysis_store.h"

namespace pellix::analysis {
namespace {

using State = records::AnalysisJobState;
using SummaryJob = testing::SummaryEngineTest;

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

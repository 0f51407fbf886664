// A process analysing a manual input (a body and a 6-page PDF, translated and summarized again
// and again) is killed at random moments; the library it leaves opens again with every job
// settled: the finished ones with exactly one result, the cut-off ones Interrupted and ready for
// a retry, which then runs to its end. No page image is left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "database/scratch_directory.h"
#include "platform/documents/crash_test_support.h"
#include "platform/documents/document_test_support.h"
#include "platform/documents/manual_analysis_crash_test_support.h"
#include "storage/manual_store.h"

namespace pellix::platform::documents {
namespace {

using records::AnalysisJobState;

TEST(ManualAnalysisCrash, AKilledRunReopensWithEveryJobSettledOrRetryable) {
  database::ScratchDirectory dir;
  const std::string library = (dir.path() / "library").string();
  const std::string pdf = (dir.path() / "report.pdf").string();
  std::vector<testing::PdfPage> pages(6);
  for (int p = 0; p < 6; ++p) pages[p].lines = {{"Report page " + std::to_string(p + 1), 72, 100, 18}};
  ASSERT_TRUE(testing::write_pdf(pdf, pages));

  const auto seed = static_cast<unsigned>(std::random_device{}());
  std::printf("manual analysis crash seed %u\n", seed);
  std::mt19937 random(seed);
  std::size_t jobs_seen = 0;
  for (int round = 0; round < 4; ++round) {
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random));
    const std::string input =
        testing::run_and_kill(PELLIX_MANUAL_ANALYSIS_CHILD, library, pdf, delay);
    ASSERT_FALSE(input.empty()) << "the child did not start (round " << round << ")";

    auto fake = testing::pausing_provider();
    auto engine = testing::open_with(library, fake);
    ASSERT_TRUE(engine) << engine.error().text() << " (seed " << seed << ")";
    auto snapshot = engine->manual_snapshot(input);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    jobs_seen += snapshot->jobs.size();
    std::map<std::string, int> results;
    for (const auto& result : snapshot->results) results[result.job_id] += 1;
    std::string interrupted;
    for (const auto& job : snapshot->jobs) {
      const auto state = job.job.state;
      SCOPED_TRACE(job.job.id + " seed " + std::to_string(seed));
      EXPECT_TRUE(state == AnalysisJobState::Succeeded || state == AnalysisJobState::Interrupted)
          << records::write_json(state) << " " << job.job.error.value_or("");
      EXPECT_EQ(results[job.job.id], state == AnalysisJobState::Succeeded ? 1 : 0);
      if (state == AnalysisJobState::Interrupted) {
        EXPECT_EQ(job.job.error, "manual_request_interrupted");
        EXPECT_EQ(job.completed_pages, 0u);
        interrupted = job.job.id;
      }
    }
    for (const auto& attachment : snapshot->attachments) EXPECT_EQ(attachment.pages, 6u);
    auto folder = manual::store::manual_directory(*engine->state()->storage(), input);
    ASSERT_TRUE(folder);
    for (const auto& entry : std::filesystem::directory_iterator(*folder)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("model-input-")) << entry.path();
    }
    if (!interrupted.empty()) {
      auto retried = engine->retry_ai_job(interrupted);
      ASSERT_TRUE(retried) << retried.error().text();
      // Real recognition of six pages: a sanitizer build takes minutes, not seconds.
      bool done = false;
      for (int i = 0; i < 18000 && !done; ++i) {
        auto work = manual::store::manual_work(*engine->state()->storage(), interrupted);
        ASSERT_TRUE(work);
        done = work->job.state == AnalysisJobState::Succeeded;
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      auto last = manual::store::manual_work(*engine->state()->storage(), interrupted);
      EXPECT_TRUE(done) << "the retried job did not finish, seed " << seed << ": "
                        << records::write_json(*last);
    }
    engine->shutdown();
  }
  // The child got as far as analysing (it stops at its first failure, which would show here).
  EXPECT_GT(jobs_seen, 0u) << "seed " << seed;
}

}  // namespace
}  // namespace pellix::platform::documents

// A process killed while screen-image AI work runs and waits must leave a library whose next open
// accounts for every job: finished, back in the queue, or failed with its text; none lost and
// none run twice. The work runs in a forked child that reports each admitted job on a pipe; the
// parent kills it with SIGKILL at a random moment and reopens the library.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_test_support.h"
#include "storage/kill_test_support.h"

namespace pellix::ai::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kIterations = 4;
constexpr int kJobsPerRun = 6;

class AiCrashTest : public AiEngineTest {
 protected:
  void SetUp() override {
    AiEngineTest::SetUp();
    item_ = screenshot();
    // The parent's engine goes before any fork: the child opens the library alone.
    engine_->shutdown();
    engine_.reset();
    const auto seed = std::random_device{}();
    random_.seed(seed);
    std::cout << "[ seed     ] " << seed << "\n";
  }

  // The child: opens the engine, admits `kJobsPerRun` analyses one after another, reporting each,
  // while the providers answer after short random delays; it runs until it is killed.
  [[noreturn]] void child(int fd, int iteration) {
    std::mt19937 delays(static_cast<unsigned>(iteration));
    provider_->otherwise([delays](const inference::GenerationRequest& request) mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(delays() % 8));
      return inference::GenerationResult(inference::GenerationOutput{
          "answer to " + std::to_string(request.user_text.size()), records::GenerationUsage{3, 2},
          "fake-runtime-1"});
    });
    recognizer_->respond = [](const records::OcrRequest&) {
      return std::optional<engine::AnalysisResult<std::vector<records::TextBlock>>>(
          std::vector<records::TextBlock>{block("b1", "ようこそ"), block("b2", "設定")});
    };
    open();
    if (!engine_) ::_exit(2);
    for (int i = 0; i < kJobsPerRun; ++i) {
      const std::string id = "rec-" + std::to_string(iteration) + "-" + std::to_string(i);
      store(recognition(item_, id));
      if (!engine_->retry_visual_job(id)) ::_exit(3);
      storage::testing::report(fd, static_cast<std::uint64_t>(i));
    }
    while (true) std::this_thread::sleep_for(1s);
  }

  // Runs the child until it has reported `reports` admissions and a random pause passed, kills
  // it, and returns the ids the child reported admitted.
  std::vector<std::string> run_and_kill(int iteration) {
    const int reports = std::uniform_int_distribution<int>(1, kJobsPerRun)(random_);
    const auto pause = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60'000)(random_));
    const auto values = storage::testing::run_and_kill([&](int fd) { child(fd, iteration); },
                                                       reports, pause);
    std::vector<std::string> admitted;
    for (const auto value : values) {
      admitted.push_back("rec-" + std::to_string(iteration) + "-" + std::to_string(value));
    }
    return admitted;
  }

  std::size_t count(const std::string& table) {
    auto counted = storage::testing::with_db(library(), [&](database::Connection& conn) {
      return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM " + table + " WHERE item_id=?1",
                                            {item_});
    });
    EXPECT_TRUE(counted);
    return static_cast<std::size_t>(counted.value_or(0));
  }

  std::string item_;
  std::mt19937 random_;
};

TEST_F(AiCrashTest, AKilledProcessReopensWithEveryJobAccountedForAndNoneRunTwice) {
  std::set<std::string> admitted;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    const auto reported = run_and_kill(iteration);
    ASSERT_FALSE(reported.empty()) << "the child stalled or failed";
    admitted.insert(reported.begin(), reported.end());

    // Nothing the reopened engine starts can finish: whatever is Succeeded now finished before
    // the kill.
    provider_->hold_generations(true);
    recognizer_->respond = nullptr;
    open();
    ASSERT_TRUE(engine_);

    std::map<std::string, VisualWork> jobs;
    for (auto& work : jobs_of(item_)) jobs.emplace(work.job.id, std::move(work));
    for (const auto& id : admitted) EXPECT_TRUE(jobs.contains(id)) << id << " was lost";

    const auto pending = state().ai().with_queue([](std::deque<VisualWork>& queue) {
      std::set<std::string> ids;
      for (const auto& work : queue) ids.insert(work.job.id);
      return ids;
    });
    std::set<std::string> succeeded;
    for (const auto& [id, work] : jobs) {
      switch (work.job.state) {
        case AnalysisJobState::Succeeded: succeeded.insert(id); break;
        case AnalysisJobState::Failed:
          EXPECT_FALSE(work.job.error.value_or("").empty()) << id << " failed without its text";
          break;
        case AnalysisJobState::Queued:
        case AnalysisJobState::Running:
        case AnalysisJobState::WaitingForProvider:
        case AnalysisJobState::AwaitingSetup:
          // Only work the reopened engine itself took up may be active.
          EXPECT_TRUE(pending.contains(id) || state().ai().is_running(id) ||
                      state_of(id) != work.job.state)
              << id << " is left active by nobody";
          break;
        case AnalysisJobState::Cancelling:
          ADD_FAILURE() << id << " is left cancelling";
          break;
        default: break;
      }
    }

    // Each document and result was stored with its job's success, once: a job that ran twice, or
    // stored without settling, would leave more of them than finished jobs.
    std::size_t recognized = 0;
    for (const auto& id : succeeded) recognized += jobs[id].job.kind == records::AIKind::recognition;
    EXPECT_EQ(count("screen_documents"), recognized);
    EXPECT_EQ(count("screen_results"), succeeded.size() - recognized);
    // A finished job is never taken up again.
    std::this_thread::sleep_for(200ms);
    for (const auto& id : succeeded) {
      EXPECT_EQ(state_of(id), AnalysisJobState::Succeeded) << id;
      EXPECT_FALSE(state().ai().is_running(id)) << id << " runs again";
    }

    provider_->release_all();
    engine_->shutdown();
    engine_.reset();
    provider_->hold_generations(false);
  }
}

}  // namespace
}  // namespace pellix::ai::testing

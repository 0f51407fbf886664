// A process killed while screen-image AI work runs and waits must leave a library whose next open
// accounts for every job: finished, back in the queue, or failed with its text; none lost and
// none run twice. The work runs in a child process that reports each admitted job on a pipe; the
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
#include "test_main/child_program.h"

namespace pellix::ai::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kIterations = 4;
constexpr int kJobsPerRun = 6;

class AiCrashTest : public AiEngineTest {
 protected:
  void SetUp() override {
    AiEngineTest::SetUp();
    if (!storage::testing::in_kill_child()) item_ = screenshot();
    prepare_kill_runs();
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
    const auto values =
        run_and_kill_at_random(kJobsPerRun, "ai_crash_child", {std::to_string(iteration), item_});
    std::vector<std::string> admitted;
    for (const auto value : values) {
      admitted.push_back("rec-" + std::to_string(iteration) + "-" + std::to_string(value));
    }
    return admitted;
  }

  std::string item_;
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

    const auto pending = pending_ids();
    std::set<std::string> succeeded;
    for (const auto& [id, work] : jobs) {
      if (work.job.state == AnalysisJobState::Succeeded) succeeded.insert(id);
      expect_accounted_for(id, work.job.state, work.job.error, pending);
    }
    expect_stored_once(item_, succeeded);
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

// The writer of the test above, in a process of its own (storage::testing::run_and_kill_child).
class AiCrashChild final : public AiCrashTest {
 public:
  void run(const std::vector<std::string>& arguments) {
    SetUp();
    item_ = arguments.at(1);
    child(pellix::testing::kChildReportFd, std::stoi(arguments.at(0)));
  }

 private:
  void TestBody() override {}
};

}  // namespace
}  // namespace pellix::ai::testing

namespace pellix::child_programs::ai_crash_child {
int run(int argc, char** argv) {
  return storage::testing::run_kill_child<pellix::ai::testing::AiCrashChild>(argc, argv);
}
}  // namespace pellix::child_programs::ai_crash_child
PELLIX_CHILD_PROGRAM(ai_crash_child)

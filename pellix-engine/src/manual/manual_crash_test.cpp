// A process killed while manual summaries run must reopen with every summary the engine reported
// finished still there, result and all, and every other job settled: none left queued or running.
// A job's start and its reading and summarizing stages are committed without a sync of their own;
// the result is synced. The work runs in a child process that reports each job it saw finished on
// a pipe; the parent kills it with SIGKILL at a random moment and reopens the library.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_test_support.h"
#include "storage/kill_test_support.h"
#include "storage/manual_store.h"
#include "test_main/child_program.h"

namespace pellix::manual {
namespace {

using namespace std::chrono_literals;
using ai::testing::kFakeSelection;
using records::AnalysisJobState;

constexpr int kIterations = 4;
constexpr int kJobsPerRun = 6;

std::string title_of(int iteration, int index) {
  return "Meeting " + std::to_string(iteration) + "-" + std::to_string(index);
}

class ManualCrashTest : public ai::testing::AiEngineTest {
 protected:
  void SetUp() override {
    AiEngineTest::SetUp();
    prepare_kill_runs();
  }

  // The child: opens the engine, submits a summary of each of `kJobsPerRun` inputs, then reports
  // each job once the engine's own snapshot shows it succeeded with its result; it runs until it
  // is killed.
  [[noreturn]] void child(int fd, int iteration) {
    std::mt19937 delays(static_cast<unsigned>(iteration));
    provider_->otherwise([delays](const inference::GenerationRequest& request) mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(delays() % 4));
      return inference::GenerationResult(inference::GenerationOutput{
          "- summary of " + std::to_string(request.user_text.size()) + " characters",
          records::GenerationUsage{20, 7}, "fake-runtime-1"});
    });
    open();
    if (!engine_) ::_exit(2);
    std::vector<std::string> inputs;
    for (int i = 0; i < kJobsPerRun; ++i) {
      auto input = engine_->create_manual_input();
      if (!input) ::_exit(3);
      records::ManualInputUpdate update;
      update.revision = input->revision;
      update.title = title_of(iteration, i);
      update.blocks.push_back(records::TextBlock{"b1", "We ship on Friday.", {}, 1.0,
                                                 std::nullopt, std::nullopt});
      if (!engine_->update_manual_input(input->id, update)) ::_exit(4);
      records::AnalysisRequest request;
      request.owner_id = input->id;
      request.source = records::ArtifactContract::input_bundle;
      request.language = records::RecognitionLanguage::English;
      request.template_id = "general";
      request.outputs.push_back({records::ArtifactContract::summary, kFakeSelection});
      if (!engine_->submit_analysis(request)) ::_exit(5);
      inputs.push_back(input->id);
    }
    for (int i = 0; i < kJobsPerRun; ++i) {
      const bool finished = ai::testing::eventually([&] {
        auto snapshot = engine_->manual_snapshot(inputs[static_cast<std::size_t>(i)]);
        return snapshot && snapshot->jobs.size() == 1 &&
               snapshot->jobs[0].job.state == AnalysisJobState::Succeeded &&
               snapshot->results.size() == 1;
      });
      if (!finished) ::_exit(6);
      storage::testing::report(fd, static_cast<std::uint64_t>(i));
    }
    while (true) std::this_thread::sleep_for(1s);
  }
};

TEST_F(ManualCrashTest, AKilledProcessKeepsEveryReportedSummaryAndSettlesTheRest) {
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    const auto reported =
        run_and_kill_at_random(kJobsPerRun, "manual_crash_child", {std::to_string(iteration)});
    ASSERT_FALSE(reported.empty()) << "the child stalled or failed";

    // Nothing the reopened engine could start finishes: what is Succeeded now finished before.
    provider_->hold_generations(true);
    open();
    ASSERT_TRUE(engine_);
    auto inputs = store::list_inputs(library());
    ASSERT_TRUE(inputs);
    std::map<std::string, std::string> by_title;
    for (const auto& input : *inputs) by_title.emplace(input.title, input.id);

    for (const auto index : reported) {
      const auto title = title_of(iteration, static_cast<int>(index));
      ASSERT_TRUE(by_title.contains(title)) << title << " was lost";
      auto snapshot = engine_->manual_snapshot(by_title[title]);
      ASSERT_TRUE(snapshot);
      ASSERT_EQ(snapshot->jobs.size(), 1u) << title;
      EXPECT_EQ(snapshot->jobs[0].job.state, AnalysisJobState::Succeeded) << title;
      ASSERT_EQ(snapshot->results.size(), 1u) << title << " lost its result";
      EXPECT_EQ(snapshot->results[0].text.rfind("- summary of ", 0), 0u) << title;
    }
    // Every job of the run is over or waits for the user: none is left queued or running, and
    // none finished without its result.
    for (int i = 0; i < kJobsPerRun; ++i) {
      const auto title = title_of(iteration, i);
      if (!by_title.contains(title)) continue;  // killed before it was made
      auto snapshot = engine_->manual_snapshot(by_title[title]);
      ASSERT_TRUE(snapshot);
      for (const auto& job : snapshot->jobs) {
        const auto state = job.job.state;
        EXPECT_TRUE(state == AnalysisJobState::Succeeded || state == AnalysisJobState::Interrupted)
            << title << " is left in state " << static_cast<int>(state);
        if (state == AnalysisJobState::Succeeded) {
          EXPECT_EQ(snapshot->results.size(), 1u) << title;
        } else {
          EXPECT_EQ(job.stage, "interrupted") << title;
        }
      }
    }

    engine_->shutdown();
    engine_.reset();
    provider_->release_all();
    provider_->hold_generations(false);
  }
}

// The writer of the test above, in a process of its own (storage::testing::run_and_kill_child).
class ManualCrashChild final : public ManualCrashTest {
 public:
  void run(const std::vector<std::string>& arguments) {
    SetUp();
    child(pellix::testing::kChildReportFd, std::stoi(arguments.at(0)));
  }

 private:
  void TestBody() override {}
};

}  // namespace
}  // namespace pellix::manual

namespace pellix::child_programs::manual_crash_child {
int run(int argc, char** argv) {
  return storage::testing::run_kill_child<pellix::manual::ManualCrashChild>(argc, argv);
}
}  // namespace pellix::child_programs::manual_crash_child
PELLIX_CHILD_PROGRAM(manual_crash_child)

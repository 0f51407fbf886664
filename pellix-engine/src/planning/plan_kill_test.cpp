// A process killed while analysis plans are submitted, cancelled and worked on must reopen with
// every plan it reported stored and every job of those plans accounted for: finished, back in
// the queue, or failed, cancelled or interrupted with its text; none left running or cancelling
// by nobody, and no result stored twice. The plans are made in a child process that reports each
// on a pipe; the parent kills it with SIGKILL at a random moment and reopens the library.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "planning/planning_test_support.h"
#include "storage/kill_test_support.h"
#include "test_main/child_program.h"

namespace pellix::planning::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kIterations = 4;
constexpr int kPlansPerRun = 5;

class PlanKillTest : public PlanningTest {
 protected:
  void SetUp() override {
    PlanningTest::SetUp();
    if (!storage::testing::in_kill_child()) item_ = screenshot();
    prepare_kill_runs();
  }

  // Submits plans one after another, cancelling an output of every other one, while the
  // providers answer after short random delays; runs until it is killed.
  [[noreturn]] void child(int fd, int iteration) {
    std::mt19937 delays(static_cast<unsigned>(iteration));
    provider_->otherwise([delays](const inference::GenerationRequest& request) mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(delays() % 8));
      return echo_answer(request);
    });
    open();
    if (!engine_) ::_exit(2);
    for (int i = 0; i < kPlansPerRun; ++i) {
      auto plan = engine_->submit_analysis(screen_analysis(item_));
      if (!plan) ::_exit(3);
      if (i % 2 == 1 && !engine_->cancel_plan_output(plan->id, ArtifactContract::plain_translation)) {
        ::_exit(4);
      }
      storage::testing::report(fd, static_cast<std::uint64_t>(i));
    }
    while (true) std::this_thread::sleep_for(1s);
  }

  std::string item_;
};

TEST_F(PlanKillTest, AKilledProcessReopensWithEveryPlanAndJobAccountedFor) {
  std::size_t reported_total = 0;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    const auto values =
        run_and_kill_at_random(kPlansPerRun, "plan_kill_child", {std::to_string(iteration), item_});
    ASSERT_FALSE(values.empty()) << "the child stalled or failed";
    reported_total += values.size();

    // Nothing the reopened engine starts can finish: what is Succeeded now finished before.
    provider_->hold_generations(true);
    const auto respond = std::exchange(recognizer_->respond, nullptr);
    open();
    ASSERT_TRUE(engine_);

    auto plans = engine_->analysis_plans(item_);
    ASSERT_TRUE(plans) << plans.error().text();
    EXPECT_GE(plans->size(), reported_total) << "a reported plan was lost";
    const auto pending = pending_ids();
    std::set<std::string> succeeded;
    for (const auto& plan : *plans) {
      for (const auto& job : plan.jobs) {
        if (job.state == AnalysisJobState::Succeeded) succeeded.insert(job.id);
        expect_accounted_for(job.id, job.state, job.error, pending);
      }
      for (const auto& output : plan.outputs) {
        EXPECT_NE(output.state, AnalysisJobState::Cancelling) << plan.id;
      }
    }
    expect_stored_once(item_, succeeded);

    provider_->release_all();
    engine_->shutdown();
    engine_.reset();
    provider_->hold_generations(false);
    recognizer_->respond = respond;
  }
}

// The writer of the test above, in a process of its own (storage::testing::run_and_kill_child).
class PlanKillChild final : public PlanKillTest {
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
}  // namespace pellix::planning::testing

namespace pellix::child_programs::plan_kill_child {
int run(int argc, char** argv) {
  return storage::testing::run_kill_child<pellix::planning::testing::PlanKillChild>(argc, argv);
}
}  // namespace pellix::child_programs::plan_kill_child
PELLIX_CHILD_PROGRAM(plan_kill_child)

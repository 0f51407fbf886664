// A process killed while analysis plans are submitted, cancelled and worked on must reopen with
// every plan it reported stored and every job of those plans accounted for: finished, back in
// the queue, or failed, cancelled or interrupted with its text; none left running or cancelling
// by nobody, and no result stored twice. The plans are made in a forked child that reports each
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

namespace pellix::planning::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kIterations = 4;
constexpr int kPlansPerRun = 5;

class PlanKillTest : public PlanningTest {
 protected:
  void SetUp() override {
    PlanningTest::SetUp();
    item_ = screenshot();
    engine_->shutdown();
    engine_.reset();
    const auto seed = std::random_device{}();
    random_.seed(seed);
    std::cout << "[ seed     ] " << seed << "\n";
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

TEST_F(PlanKillTest, AKilledProcessReopensWithEveryPlanAndJobAccountedFor) {
  std::size_t reported_total = 0;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    const int reports = std::uniform_int_distribution<int>(1, kPlansPerRun)(random_);
    const auto pause = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60'000)(random_));
    const auto values = storage::testing::run_and_kill([&](int fd) { child(fd, iteration); },
                                                       reports, pause);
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
    const auto pending = state().ai().with_queue([](std::deque<records::VisualWork>& queue) {
      std::set<std::string> ids;
      for (const auto& work : queue) ids.insert(work.job.id);
      return ids;
    });
    std::set<std::string> succeeded;
    for (const auto& plan : *plans) {
      for (const auto& job : plan.jobs) {
        switch (job.state) {
          case AnalysisJobState::Succeeded: succeeded.insert(job.id); break;
          case AnalysisJobState::Failed:
            EXPECT_FALSE(job.error.value_or("").empty()) << job.id << " failed without its text";
            break;
          case AnalysisJobState::Interrupted:
            // Left for a retry: its output may be retried unless its input is gone.
            break;
          case AnalysisJobState::Queued:
          case AnalysisJobState::Running:
          case AnalysisJobState::WaitingForProvider:
          case AnalysisJobState::AwaitingSetup:
            EXPECT_TRUE(pending.contains(job.id) || state().ai().is_running(job.id) ||
                        state_of(job.id) != job.state)
                << job.id << " is left active by nobody";
            break;
          case AnalysisJobState::Cancelling: ADD_FAILURE() << job.id << " is left cancelling"; break;
          default: break;
        }
      }
      for (const auto& output : plan.outputs) {
        EXPECT_NE(output.state, AnalysisJobState::Cancelling) << plan.id;
      }
    }
    // Each document and result was stored once, with its job's success.
    std::size_t recognized = 0;
    for (const auto& id : succeeded) recognized += job(id)->job.kind == records::AIKind::recognition;
    EXPECT_EQ(count("screen_documents"), recognized);
    EXPECT_EQ(count("screen_results"), succeeded.size() - recognized);

    provider_->release_all();
    engine_->shutdown();
    engine_.reset();
    provider_->hold_generations(false);
    recognizer_->respond = respond;
  }
}

}  // namespace
}  // namespace pellix::planning::testing

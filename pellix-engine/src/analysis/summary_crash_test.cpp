// A process killed while summaries of a recording run must leave a library whose next open
// accounts for every summary job: finished with its one summary, or settled with its reason and
// able to run again; none left running and no summary stored twice. The summaries run in a
// child process that reports each started job on a pipe; the parent kills it with SIGKILL at a
// random moment and reopens the library.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analysis/summary_job.h"
#include "analysis/summary_test_support.h"
#include "storage/kill_test_support.h"
#include "test_main/child_program.h"

namespace pellix::analysis {
namespace {

using namespace std::chrono_literals;
using State = records::AnalysisJobState;

constexpr int kIterations = 4;
constexpr int kJobsPerRun = 5;

class SummaryCrashTest : public testing::SummaryEngineTest {
 protected:
  void SetUp() override {
    SummaryEngineTest::SetUp();
    // The parent's engine goes before any child starts: the child opens the library alone.
    if (engine_) close();
    fake_->otherwise([](const inference::GenerationRequest& request) {
      thread_local std::mt19937 delays(std::random_device{}());
      std::this_thread::sleep_for(std::chrono::milliseconds(delays() % 30));
      return inference::GenerationResult(inference::GenerationOutput{
          "summary of " + std::to_string(request.user_text.size()), records::GenerationUsage{3, 2},
          "fake-runtime-1"});
    });
    const auto seed = std::random_device{}();
    random_.seed(seed);
    std::cout << "[ seed     ] " << seed << "\n";
  }

  static std::string job_id(int iteration, std::uint64_t index) {
    return "sum-" + std::to_string(iteration) + "-" + std::to_string(index);
  }

  // The child: starts `kJobsPerRun` summaries one after another, reporting each, while the
  // provider answers after short random delays; it runs until it is killed.
  [[noreturn]] void child(int fd, int iteration) {
    std::mt19937 delays(static_cast<unsigned>(iteration));
    open();
    if (!engine_) ::_exit(2);
    for (int i = 0; i < kJobsPerRun; ++i) {
      const auto id = job_id(iteration, static_cast<std::uint64_t>(i));
      // One summary of the recording runs at a time: the next starts once the one before ends.
      if (!testing::start_when_free(state(), queue_summary(id))) ::_exit(3);
      storage::testing::report(fd, static_cast<std::uint64_t>(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(delays() % 20));
    }
    while (true) std::this_thread::sleep_for(1s);
  }

  std::map<std::string, std::size_t> summaries_per_job() {
    std::map<std::string, std::size_t> counts;
    auto rows = storage().with_connection([&](database::Connection& conn) {
      return storage::query_columns<std::string, std::int64_t>(
          conn,
          "SELECT json_extract(body,'$.job_id'),COUNT(*) FROM summaries WHERE recording_id='rec' "
          "GROUP BY 1",
          {});
    });
    EXPECT_TRUE(rows) << rows.error().text();
    if (rows) {
      for (const auto& [job, count] : *rows) counts[job] = static_cast<std::size_t>(count);
    }
    return counts;
  }

  std::mt19937 random_;
};

TEST_F(SummaryCrashTest, AKilledProcessReopensWithEverySummarySettledOnceAndRunnableAgain) {
  std::set<std::string> started;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    const int reports = std::uniform_int_distribution<int>(1, kJobsPerRun)(random_);
    const auto pause = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 80'000)(random_));
    const auto values = storage::testing::run_and_kill_child(
        "summary_crash_child", dir_.path(), {std::to_string(iteration), transcript_id_}, reports,
        pause);
    ASSERT_FALSE(values.empty()) << "the child stalled or failed";
    for (const auto value : values) started.insert(job_id(iteration, value));

    // Nothing the reopened engine runs can finish yet: what is Succeeded now finished before the
    // kill.
    fake_->hold_generations(true);
    open();
    ASSERT_TRUE(engine_);
    const auto summaries = summaries_per_job();
    std::map<std::string, int> seen;
    for (const auto& id : started) {
      auto stored = store::load_summary_job(storage(), id);
      ASSERT_TRUE(stored) << id << " was lost";
      const auto& job = stored->job;
      ++seen[std::string(records::to_name(job.state))];
      switch (job.state) {
        case State::Succeeded:
          EXPECT_EQ(summaries.count(id) ? summaries.at(id) : 0u, 1u) << id;
          break;
        case State::Queued:
          // Never sent: it waits to be started again.
          EXPECT_EQ(summaries.count(id), 0u) << id;
          break;
        case State::Interrupted:
          // Stopped before it was sent: it needs no reason, since it is started again.
          if (stored->interrupted_from) {
            EXPECT_EQ(summaries.count(id), 0u) << id;
            break;
          }
          [[fallthrough]];
        case State::Cancelled:  // a newer summary of the recording superseded it
        case State::Failed:
          if (job.state != State::Cancelled) {
            EXPECT_FALSE(job.error.value_or("").empty()) << id << " settled without its reason";
          }
          EXPECT_EQ(summaries.count(id), 0u) << id;
          break;
        default:
          ADD_FAILURE() << id << " is left " << records::to_name(job.state) << ": "
                        << job.error.value_or("");
      }
    }
    EXPECT_FALSE(summaries.contains("")) << "a summary of no job";
    std::cout << "[ reopened ]";
    for (const auto& [name, count] : seen) std::cout << " " << name << " " << count;
    std::cout << "\n";

    // Every job that did not finish runs again to its one summary.
    fake_->hold_generations(false);
    for (const auto& id : started) {
      auto stored = store::load_summary_job(storage(), id);
      ASSERT_TRUE(stored);
      if (stored->job.state == State::Succeeded) continue;
      if (stored->job.state != State::Queued) {
        auto retried = engine_->retry_ai_job(id);
        ASSERT_TRUE(retried) << id << ": " << retried.error().text();
        ASSERT_EQ(retried->state, State::Queued) << id;
      }
      ASSERT_TRUE(testing::start_when_free(state(), *store::load_summary_job(storage(), id))) << id;
      const auto settled = settled_job(id);
      EXPECT_EQ(settled.state, State::Succeeded) << id << ": " << settled.error.value_or("");
    }
    for (const auto& [id, count] : summaries_per_job()) EXPECT_EQ(count, 1u) << id;
    EXPECT_EQ(summaries_per_job().size(), started.size());
    close();
  }
}

// The writer of the test above, in a process of its own (storage::testing::run_and_kill_child).
class SummaryCrashChild final : public SummaryCrashTest {
 public:
  void run(const std::vector<std::string>& arguments) {
    SetUp();
    transcript_id_ = arguments.at(1);
    child(pellix::testing::kChildReportFd, std::stoi(arguments.at(0)));
  }

 private:
  void TestBody() override {}
};

}  // namespace
}  // namespace pellix::analysis

namespace pellix::child_programs::summary_crash_child {
int run(int argc, char** argv) {
  return storage::testing::run_kill_child<pellix::analysis::SummaryCrashChild>(argc, argv);
}
}  // namespace pellix::child_programs::summary_crash_child
PELLIX_CHILD_PROGRAM(summary_crash_child)

// The job activity model over a source whose reads the test answers: requests coalesce into one
// read 100 ms later, only the newest read applies its outcome, a failure keeps the last
// snapshot, and a close ends everything at once.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "capture/testing/event_loop.h"
#include "models/job_activity_model.h"
#include "models/testing/scripted_job_activity.h"

namespace pellix::app {
namespace {

using std::chrono::milliseconds;
using testing::job_counts;
using testing::pass_time;
using testing::pass_until;
using testing::run;
using testing::ScriptedJobActivity;

// Sets `*done` once `task` has ended.
QCoro::Task<> marking(QCoro::Task<> task, bool* done) {
  co_await task;
  *done = true;
}

class JobActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    model_.attach(&jobs_);
  }
  std::uint32_t running() const { return model_.snapshot() ? model_.snapshot()->running : 99; }

  ScriptedJobActivity jobs_;
  JobActivityModel model_;
};

TEST_F(JobActivityTest, ABurstOfRequestsMakesOneReadAndARequestDuringTheReadOneMore) {
  for (int i = 0; i < 5; ++i) model_.request_refresh();
  EXPECT_TRUE(model_.refreshing());
  EXPECT_EQ(jobs_.reads(), 0);  // nothing is read before the loop has slept
  ASSERT_TRUE(pass_until([&] { return jobs_.reads() == 1; }));
  pass_time(milliseconds(250));
  EXPECT_EQ(jobs_.reads(), 1);  // the burst shares that one read

  model_.request_refresh();  // while the read is still out
  jobs_.answer(job_counts(2, 0));
  ASSERT_TRUE(pass_until([&] { return jobs_.reads() == 2; }));
  EXPECT_EQ(running(), 2U);
  jobs_.answer(job_counts(1, 4));
  ASSERT_TRUE(pass_until([&] { return !model_.refreshing(); }));
  EXPECT_EQ(running(), 1U);
  EXPECT_EQ(model_.snapshot()->queued, 4U);
  pass_time(milliseconds(250));
  EXPECT_EQ(jobs_.reads(), 2);
}

TEST_F(JobActivityTest, AReadOvertakenByAnAttachACloseOrANewerReadChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(JobActivityModel&, ScriptedJobActivity&)> overtake;
  };
  const Case kCases[] = {
      {"attach", [](JobActivityModel& model, ScriptedJobActivity& jobs) { model.attach(&jobs); }},
      {"close", [](JobActivityModel& model, ScriptedJobActivity&) { run(model.close()); }},
      {"newer read",
       [](JobActivityModel& model, ScriptedJobActivity& jobs) {
         auto newer = model.refresh();
         jobs.answer(job_counts(0, 0));  // the older read's answer comes first
         jobs.answer(job_counts(7, 7));
         run(std::move(newer));
       }},
  };
  for (const Case& c : kCases) {
    ScriptedJobActivity jobs;
    JobActivityModel model;
    model.attach(&jobs);
    auto reading = model.refresh();
    c.overtake(model, jobs);
    jobs.answer(testing::job_failure("late"));
    run(std::move(reading));
    EXPECT_FALSE(model.error()) << c.name;
    if (std::string(c.name) == "newer read") {
      ASSERT_TRUE(model.snapshot()) << c.name;
      EXPECT_EQ(model.snapshot()->running, 7U) << c.name;
    } else {
      EXPECT_FALSE(model.snapshot()) << c.name;
    }
  }
}

TEST_F(JobActivityTest, ACloseEndsASleepingLoopWithoutAReadAndAnAttachOpensItAgain) {
  jobs_.answer_always(job_counts(3, 0));
  model_.request_refresh();
  run(model_.close());
  EXPECT_TRUE(model_.closed());
  EXPECT_FALSE(model_.refreshing());
  EXPECT_FALSE(model_.needs_refresh());
  model_.request_refresh();
  run(model_.refresh());
  pass_time(milliseconds(250));
  EXPECT_EQ(jobs_.reads(), 0);
  EXPECT_FALSE(model_.refreshing());

  model_.attach(&jobs_);
  EXPECT_FALSE(model_.closed());
  run(model_.refresh());
  EXPECT_EQ(running(), 3U);
  model_.request_refresh();
  ASSERT_TRUE(pass_until([&] { return jobs_.reads() == 2 && !model_.refreshing(); }));
}

TEST_F(JobActivityTest, ACloseDuringTheLoopsReadWaitsForItAndDropsItsOutcome) {
  model_.request_refresh();
  ASSERT_TRUE(pass_until([&] { return jobs_.waiting() == 1; }));
  bool closed = false;
  auto closing = marking(model_.close(), &closed);
  pass_time(milliseconds(50));
  EXPECT_FALSE(closed);  // the loop is still inside its read
  jobs_.answer(job_counts(5, 5));
  run(std::move(closing));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(model_.snapshot());
  EXPECT_FALSE(model_.refreshing());
}

TEST_F(JobActivityTest, AFailedReadKeepsTheSnapshotUntilTheNextSuccessClearsTheIssue) {
  jobs_.answer_always(job_counts(2, 1));
  run(model_.refresh());
  jobs_.answer_always(testing::job_failure("disk gone"));
  run(model_.refresh());
  ASSERT_TRUE(model_.error());
  EXPECT_EQ(model_.error()->message, text_ref("Screen", "jobActivity.failure"));
  EXPECT_EQ(model_.error()->details, QString("disk gone"));
  EXPECT_EQ(running(), 2U);
  jobs_.answer_always(job_counts(0, 0));
  run(model_.refresh());
  EXPECT_FALSE(model_.error());
  EXPECT_EQ(running(), 0U);
}

TEST(JobActivity, WithoutASourceARequestSleepsOnceReadsNothingAndEnds) {
  testing::core_application();
  JobActivityModel model;
  model.request_refresh();
  EXPECT_TRUE(model.refreshing());
  ASSERT_TRUE(pass_until([&] { return !model.refreshing(); }));
  EXPECT_FALSE(model.snapshot());
  EXPECT_FALSE(model.error());
}

// A job that needs setup (an API key the service refused, a sign-in, a model) waits for the user,
// not in line: the footer and the group's line count it on its own, never as waiting, and a
// snapshot with nothing else reads so instead of "0 running, 1 waiting".
TEST(JobActivityFooter, JobsThatNeedSetupAreCountedApartFromTheWaiting) {
  using bridge::JobActivityPhase;
  using bridge::JobActivityWait;
  const auto entry = [](JobActivityPhase phase, std::optional<JobActivityWait> reason) {
    bridge::JobActivityEntry made;
    made.phase = phase;
    made.waiting_reason = reason;
    return made;
  };
  struct Case {
    std::vector<bridge::JobActivityEntry> jobs;
    const char* key;
    QStringList arguments;
  };
  const auto setup = entry(JobActivityPhase::waiting, JobActivityWait::setup);
  const auto provider = entry(JobActivityPhase::waiting, JobActivityWait::provider);
  const auto running = entry(JobActivityPhase::running, std::nullopt);
  const Case kCases[] = {
      {{setup}, "aiStatus.footerSetup", {"1"}},
      {{setup, setup}, "aiStatus.footerSetup", {"2"}},
      {{setup, provider, running}, "aiStatus.footerRunningWaitingSetup", {"1", "1", "1"}},
      {{running, setup}, "aiStatus.footerRunningWaitingSetup", {"1", "0", "1"}},
      {{provider}, "aiStatus.footerRunningWaiting", {"0", "1"}},
      {{running}, "aiStatus.footerRunning", {"1"}},
      {{}, "aiStatus.footerIdle", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    bridge::JobActivityGroupSnapshot group;
    group.group = bridge::JobActivityGroup::analysis;
    group.jobs = c.jobs;
    for (const auto& job : c.jobs) {
      ++(job.phase == JobActivityPhase::waiting ? group.queued : group.running);
    }
    bridge::JobActivitySnapshot snapshot;
    snapshot.running = group.running;
    snapshot.queued = group.queued;
    snapshot.groups = {group, bridge::JobActivityGroupSnapshot{}};
    const TextRef footer = job_activity_footer(snapshot, false);
    EXPECT_EQ(footer.key, c.key);
    EXPECT_EQ(footer.arguments, c.arguments);
    EXPECT_EQ(group_status(&group, false), footer);
    for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
      EXPECT_TRUE(has_text("Screen", footer.key, language));
    }
  }
  // An entry the engine does not count among the waiting never takes a count below zero.
  bridge::JobActivityGroupSnapshot odd;
  odd.jobs = {setup};
  EXPECT_EQ(needing_setup(odd), 0u);
}

}  // namespace
}  // namespace pellix::app

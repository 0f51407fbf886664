// The updater's side in the application: when updating is available, and that an update waits
// while the application is busy and installs exactly once when it is idle.

#include <gtest/gtest.h>

#include <chrono>

#include <QEventLoop>
#include <QTimer>

#include "capture/testing/event_loop.h"
#include "models/testing/counting_updater.h"
#include "models/update_controller.h"

namespace pellix::app {
namespace {

using testing::CountingFramework;
using testing::key_of;
constexpr const char* kFeed = testing::kTestFeed;

// The fields are ready, closing, capturing, editing, then running and queued jobs. Both counts
// must be a known zero, since an absent count is busy.
UpdateActivity idle_activity() { return {true, false, false, false, 0U, 0U}; }

TEST(UpdateController, IsAvailableOnlyWithAThirtyTwoByteKeyAnAllowedFeedAndAStartedUpdater) {
  struct Case {
    bridge::AppEnvironment environment;
    std::optional<QString> key;
    std::optional<QString> feed;
    bool starts;
    bool available;
  };
  const QString feed = QString::fromLatin1(kFeed);
  // Each refused row spoils one condition of the first, accepted row. Keys of 31 and 33 bytes are
  // valid Base64 of the same text length as one of 32, so they test the decoded size. The two
  // plain http rows differ in their host: only the loopback address is allowed.
  const Case kCases[] = {
      {bridge::AppEnvironment::dev, key_of(32), feed, true, true},
      {bridge::AppEnvironment::dev, key_of(31), feed, true, false},
      {bridge::AppEnvironment::dev, key_of(33), feed, true, false},
      {bridge::AppEnvironment::dev, QString("not base64!"), feed, true, false},
      {bridge::AppEnvironment::dev, std::nullopt, feed, true, false},
      {bridge::AppEnvironment::dev, key_of(32), QString("http://updates.example.com/feed"), true,
       false},
      {bridge::AppEnvironment::dev, key_of(32), QString("http://127.0.0.1:8080/feed"), true, true},
      {bridge::AppEnvironment::dev, key_of(32), QString("file:///tmp/feed.json"), true, false},
      {bridge::AppEnvironment::dev, key_of(32), QString("ftp://updates.example.com/f"), true, false},
      {bridge::AppEnvironment::dev, key_of(32), std::nullopt, true, false},
      {bridge::AppEnvironment::local, key_of(32), feed, true, false},
      {bridge::AppEnvironment::dev, key_of(32), feed, false, false},
  };
  // The counter starts at zero for each case, and a new controller keeps one accepted start from
  // hiding a later refusal.
  for (const Case& c : kCases) {
    int starts = 0;
    UpdateController controller(
        [&](UpdateController&) { return std::make_unique<CountingFramework>(&starts, c.starts); });
    controller.start(idle_activity, c.environment, {c.feed, c.key});
    EXPECT_EQ(controller.is_available(), c.available);
    if (c.available) {
      controller.start(idle_activity, c.environment, {c.feed, c.key});
      EXPECT_EQ(starts, 1);  // a second start makes no second updater
    }
  }
}

// Gives each test a started controller whose idea of busy is the plain activity_ field. The
// activity callback reads that field anew on each question, so a test changes it to play a
// recording or a job starting and ending.
class UpdateWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    controller_.start([this] { return activity_; }, bridge::AppEnvironment::dev,
                      {QString::fromLatin1(kFeed), key_of(32)});
    ASSERT_TRUE(controller_.is_available());
  }
  int starts_ = 0;
  UpdateActivity activity_ = idle_activity();
  // Declared last, so it is destroyed first, while the counter and activity its callbacks refer to
  // still exist.
  UpdateController controller_{
      [this](UpdateController&) { return std::make_unique<CountingFramework>(&starts_, true); }};
};

TEST_F(UpdateWaitTest, AnUpdateWaitsForTheRecordingToEndAndInstallsOnce) {
  activity_.is_capturing = true;
  int installs = 0;
  EXPECT_TRUE(controller_.postpone_relaunch([&] { ++installs; }));
  // Covers the look made inside the call and the next one a second later, both of which find a
  // recording.
  testing::pass_time(std::chrono::milliseconds(1200));
  EXPECT_EQ(installs, 0);
  EXPECT_FALSE(controller_.installing());
  activity_.is_capturing = false;
  // The following look falls about two seconds after the question, well inside this stretch.
  testing::pass_time(std::chrono::milliseconds(1300));
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(controller_.installing());
  EXPECT_FALSE(controller_.has_postponed());
  // More than one further period, so a wait that had not ended would install again here.
  testing::pass_time(std::chrono::milliseconds(1100));
  EXPECT_EQ(installs, 1);
}

TEST_F(UpdateWaitTest, UnknownOrQueuedJobsAreBusyAndASecondQuestionReplacesTheFirstWait) {
  // In turn: unknown job counts, a queued job, not ready, closing, and editing. Each alone is
  // enough to be busy.
  const UpdateActivity busy[] = {
      {true, false, false, false, std::nullopt, std::nullopt},
      {true, false, false, false, 0U, 1U},
      {false, false, false, false, 0U, 0U},
      {true, true, false, false, 0U, 0U},
      {true, false, false, true, 0U, 0U},
  };
  for (const UpdateActivity& activity : busy) EXPECT_FALSE(activity.is_idle());
  EXPECT_TRUE(idle_activity().is_idle());

  activity_.queued_jobs = 1U;
  int first = 0;
  int second = 0;
  EXPECT_TRUE(controller_.postpone_relaunch([&] { ++first; }));
  // Takes over postponed_ while the first task still sleeps. Both wake within the 1300 ms below,
  // but only the second finds its own generation there.
  EXPECT_TRUE(controller_.postpone_relaunch([&] { ++second; }));
  activity_.queued_jobs = 0U;
  testing::pass_time(std::chrono::milliseconds(1300));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(UpdateWaitTest, TheCycleEndOrABusyApplicationStopsTheInstall) {
  EXPECT_FALSE(controller_.postpone_relaunch([] {}));  // idle: installs at once
  EXPECT_TRUE(controller_.installing());
  EXPECT_TRUE(controller_.allows_relaunch());
  activity_.is_capturing = true;
  // Work that begins during an install turns the quit down and clears installing_, so a later quit
  // would pass.
  EXPECT_TRUE(controller_.refuses_quit());
  EXPECT_FALSE(controller_.installing());
  EXPECT_FALSE(controller_.allows_relaunch());
  int installs = 0;
  EXPECT_TRUE(controller_.postpone_relaunch([&] { ++installs; }));
  controller_.finish_update_cycle();
  EXPECT_FALSE(controller_.has_postponed());
  activity_.is_capturing = false;
  // Long enough for the sleeping task to wake once; it finds postponed_ empty and ends, although
  // the application is idle by then.
  testing::pass_time(std::chrono::milliseconds(1200));
  EXPECT_EQ(installs, 0);
  EXPECT_FALSE(controller_.installing());
}

}  // namespace
}  // namespace pellix::app

// The root model's update activity, which holds an update back while work runs, and the quits
// that come while the engine still opens, which wait for it without waking.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QEvent>
#include <QEventLoop>
#include <QPromise>
#include <filesystem>
#include <future>

#include "bindings/testing/one_pixel_png.h"
#include "capture/testing/event_loop.h"
#include "models/app_model.h"
#include "models/testing/app_model_fixture.h"
#include "models/testing/engine_models.h"
#include "models/testing/scripted_job_activity.h"

namespace pellix::app::testing {
namespace {


TEST_F(ModelTest, TheUpdateActivityIsBusyWhileRecordingImportingClosingOrBeforeJobsAreRead) {
  AppModel model(settings(), dependencies());
  const UpdateActivity before = model.update_activity();
  EXPECT_FALSE(before.is_ready);
  EXPECT_FALSE(before.running_jobs);  // nothing read yet: never idle
  EXPECT_FALSE(before.queued_jobs);
  run(model.start());
  const UpdateActivity ready = model.update_activity();
  EXPECT_TRUE(ready.is_ready);
  EXPECT_FALSE(ready.is_capturing);
  EXPECT_FALSE(ready.is_editing);
  EXPECT_EQ(ready.running_jobs, 0U);  // the start-up refresh read the engine's jobs
  EXPECT_EQ(ready.queued_jobs, 0U);
  EXPECT_TRUE(ready.is_idle());
  model.manual().set_activity(ManualActivity::importing);
  EXPECT_TRUE(model.update_activity().is_editing);
  model.manual().set_activity(ManualActivity::idle);
  run(model.toggle_capture());
  ASSERT_TRUE(model.recording().recording_id());
  EXPECT_TRUE(model.update_activity().is_capturing);
  EXPECT_TRUE(run(model.prepare_for_termination()));
  EXPECT_TRUE(model.update_activity().is_closing);
}

TEST_F(ModelTest, AnUpdateInstallsAtOnceWhenIdleAndWaitsWhileAnEngineJobRuns) {
  AppModel model(settings(), dependencies());
  run(model.start());
  UpdateController& updates = updater(model);
  int installs = 0;
  EXPECT_FALSE(updates.postpone_relaunch([&] { ++installs; }));  // idle: the updater goes on
  EXPECT_TRUE(updates.installing());
  updates.finish_update_cycle();

  // A job of the engine's own: the window captures nothing, yet the engine is busy.
  auto created = settled(model.client()->create_recording("Engine job"));
  ASSERT_TRUE(created) << created.error().message();
  // The engine's job event starts the coalescing read; a full refresh alone never does.
  EXPECT_TRUE(pass_until([&] { return model.job_activity().refreshing(); }));
  ASSERT_TRUE(pass_until([&] { return model.update_activity().running_jobs.value_or(0) > 0; }));
  EXPECT_FALSE(model.update_activity().is_capturing);
  EXPECT_TRUE(updates.postpone_relaunch([&] { ++installs; }));
  pass_time(std::chrono::milliseconds(1200));
  EXPECT_EQ(installs, 0);

  auto finished = settled(model.client()->finish_input(created->id, 0));
  ASSERT_TRUE(finished) << finished.error().message();
  ASSERT_TRUE(pass_until([&] { return installs == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(model.update_activity().is_idle());
  pass_time(std::chrono::milliseconds(1100));
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

TEST_F(ModelTest, AQueuedJobHoldsTheUpdateBackUntilAJobEventShowsTheQueueEmpty) {
  testing::ScriptedJobActivity jobs;
  AppModel model(settings(), dependencies());
  run(model.start());
  jobs.answer_always(testing::job_counts(0, 1));
  model.job_activity().attach(&jobs);
  run(model.refresh());  // every full refresh reads the job activity too
  EXPECT_EQ(model.update_activity().queued_jobs, 1U);
  UpdateController& updates = updater(model);
  int installs = 0;
  EXPECT_TRUE(updates.postpone_relaunch([&] { ++installs; }));
  pass_time(std::chrono::milliseconds(1200));
  EXPECT_EQ(installs, 0);
  jobs.answer_always(testing::job_counts(0, 0));
  model.job_activity().request_refresh();  // what the engine's "job_activity" event asks for
  ASSERT_TRUE(pass_until([&] { return installs == 1; }));
  EXPECT_EQ(model.update_activity().queued_jobs, 0U);
  EXPECT_TRUE(run(model.prepare_for_termination()));
  EXPECT_TRUE(model.job_activity().closed());
  EXPECT_FALSE(model.job_activity().refreshing());
}

// Counts the timer events of the whole application: a wait that polls wakes on a timer.
class OpeningWakeCounter : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Timer) ++timers;
    return QObject::eventFilter(watched, event);
  }
  int timers = 0;
};

// The timer events of the whole application while its events are handled for `span`.
int timers_over(std::chrono::milliseconds span) {
  OpeningWakeCounter wakes;
  QCoreApplication::instance()->installEventFilter(&wakes);
  const auto held_until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < held_until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  QCoreApplication::instance()->removeEventFilter(&wakes);
  return wakes.timers;
}

// A quit while the engine still opens waits for the opening without waking meanwhile, and then
// quits as it would have once the engine was there.
TEST_F(ModelTest, AQuitWhileTheEngineOpensAwaitsTheOpeningWithoutWaking) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  AppStartupDependencies startup = dependencies();
  startup.make_client = [make = startup.make_client, released](const std::filesystem::path& dir) {
    released.wait();
    return make(dir);
  };
  AppModel model(settings(), std::move(startup));
  QCoro::Task<> starting = model.start();
  QCoro::Task<bool> quitting = model.prepare_for_termination();
  EXPECT_EQ(timers_over(std::chrono::milliseconds(300)), 0);
  EXPECT_FALSE(quitting.isReady());
  release.set_value();
  EXPECT_TRUE(run(std::move(quitting)));
  run(std::move(starting));
  EXPECT_FALSE(model.is_ready());
  EXPECT_TRUE(model.is_closing());
}

// A screen side whose making waits until `released` finishes: the start-up is held there, with
// the engine open.
QCoro::Task<ScreenCaptureSetup> held_screen_side(QFuture<void> released) {
  co_await released;
  co_return ScreenCaptureSetup{};
}

QCoro::Task<ShutdownChoice> chosen_at_once(ShutdownChoice choice) { co_return choice; }

// A quit called off (its question about an undecided capture cancelled) while the start-up still
// runs waits for the start-up to end without waking meanwhile, then leaves the application
// started; a later quit ends it.
TEST_F(ModelTest, AQuitCalledOffDuringStartUpWaitsForItWithoutWakingAndALaterQuitEndsIt) {
  {
    // A capture an earlier run left undecided, with nobody there to ask at its quit.
    AppModel earlier(settings(), dependencies());
    run(earlier.start());
    ASSERT_TRUE(settled(earlier.client()->set_save_behavior(bridge::SaveBehavior::ask)));
    ASSERT_TRUE(testing::finished_screenshot(*earlier.client(), bindings::testing::kOnePixelPng));
    earlier.library().shutdown_choice = nullptr;
    EXPECT_TRUE(run(earlier.prepare_for_termination()));
  }
  QPromise<void> release;
  release.start();
  AppStartupDependencies startup = dependencies();
  startup.screen_capture = [released = release.future()](bridge::EngineClient*) {
    return held_screen_side(released);
  };
  AppModel model(settings(), std::move(startup));
  int asked = 0;
  model.library().shutdown_choice = [&asked](bridge::CaptureItem) {
    ++asked;
    return chosen_at_once(ShutdownChoice::cancel());
  };
  QCoro::Task<> starting = model.start();
  QCoro::Task<bool> quitting = model.prepare_for_termination();
  ASSERT_TRUE(pass_until([&] { return asked == 1; }));
  EXPECT_EQ(timers_over(std::chrono::milliseconds(300)), 0);
  EXPECT_FALSE(quitting.isReady());
  EXPECT_TRUE(model.is_initializing());

  release.finish();
  EXPECT_FALSE(run(std::move(quitting)));
  run(std::move(starting));
  EXPECT_TRUE(model.is_ready());
  EXPECT_FALSE(model.is_closing());
  EXPECT_FALSE(model.is_initializing());
  ASSERT_TRUE(model.client());

  model.library().shutdown_choice = [](bridge::CaptureItem) {
    return chosen_at_once(ShutdownChoice::save(false));
  };
  EXPECT_TRUE(run(model.prepare_for_termination()));
  EXPECT_FALSE(model.is_ready());
  EXPECT_TRUE(model.is_closing());
}
}  // namespace
}  // namespace pellix::app::testing

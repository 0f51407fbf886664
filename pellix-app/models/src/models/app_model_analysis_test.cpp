// The root model's analysis side over a real engine in a temporary folder: start-up connects the
// analysis model and runs the AI readiness check, a full refresh hands the overview's providers to
// the analysis model under its own epoch, becoming active starts one check at a time, closing
// the settings sheet cancels only pending logins, and the models may go mid-work.

#include <gtest/gtest.h>

#include <QPointer>
#include <QTemporaryDir>
#include <QCoro/QCoroTimer>

#include "capture/testing/event_loop.h"
#include "capture/testing/fake_capture.h"
#include "models/app_model.h"
#include "models/testing/engine_models.h"
#include "models/testing/english_speech_only.h"
#include "models/testing/fake_claude.h"
#include "platform/media/native_codecs.h"

namespace pellix::app {
namespace {

using testing::pass_until;
using testing::run;

class AppAnalysisTest : public testing::ScriptedDevicesTest {
 protected:
  AppStartupDependencies dependencies() {
    AppStartupDependencies startup;
    const std::filesystem::path library = dir_.filePath("library").toStdString();
    startup.directory = [library] { return library; };
    startup.make_client = [](const std::filesystem::path& directory) {
      return bridge::EngineClient::create(directory, platform::media::make_native_audio_codec(),
                                          bridge::AppEnvironment::dev);
    };
    startup.capture = factory_;
    startup.readiness = [this](AnalysisModel& analysis) -> QCoro::Task<> {
      ++checks_;
      const QPointer<AnalysisModel> alive(&analysis);
      // A slow device: the check outlasts what the test does meanwhile.
      if (slow_check_) co_await QCoro::sleepFor(std::chrono::milliseconds(800));
      if (!alive) co_return;
      alive->services = testing::english_speech_only();
      co_await alive->refresh_readiness();
    };
    startup.open_login_url = [this](const QUrl& url, std::function<void()>) {
      opened_.push_back(url.toString().toStdString());
      return true;
    };
    return startup;
  }
  std::unique_ptr<AppModel> started() {
    auto model = std::make_unique<AppModel>(SettingsStore(dir_.filePath("settings.json")),
                                            dependencies());
    run(model->start());
    EXPECT_TRUE(model->is_ready());
    return model;
  }
  static void close(AppModel& model) { EXPECT_TRUE(run(model.prepare_for_termination())); }

  int checks_ = 0;
  bool slow_check_ = false;
  std::vector<std::string> opened_;
};

TEST_F(AppAnalysisTest, StartUpConnectsTheAnalysisAndReportsTheReadinessThenReadsTheOverview) {
  auto model = started();
  // Connected: the engine's templates are there before any refresh of a recording.
  EXPECT_FALSE(model->analysis().templates().empty());
  ASSERT_TRUE(pass_until([&] { return !model->readiness_checking(); }));
  EXPECT_EQ(checks_, 1);
  ASSERT_EQ(model->analysis().capabilities().size(), 4u);
  // The overview read after the check carries what the check told the engine. The engine's
  // event for the report refreshes the overview too; when that refresh overtakes the check's
  // own, the check ends before the overview it leaves to that refresh has arrived.
  EXPECT_TRUE(pass_until([&] {
    return model->activity().overview().capabilities == model->analysis().capabilities();
  }));
  EXPECT_FALSE(model->analysis().providers().empty());
  close(*model);
}

TEST_F(AppAnalysisTest, EachFullRefreshTakesAProviderEpochAndOnlyTheLatestAppliesItsProviders) {
  auto model = started();
  ASSERT_TRUE(pass_until([&] { return !model->readiness_checking(); }));
  const std::uint64_t before = model->analysis().provider_snapshot_epoch();
  auto earlier = model->refresh();
  auto later = model->refresh();
  run(std::move(earlier));
  run(std::move(later));
  // Both took an epoch; the later one's overview was applied under its own.
  // (A poll pass may refresh meanwhile and take one more.)
  EXPECT_GE(model->analysis().provider_snapshot_epoch(), before + 2);
  EXPECT_EQ(model->analysis().providers(), model->activity().overview().providers);
  EXPECT_FALSE(model->activity().error());
  close(*model);
}

// A refresh whose overview read is overtaken takes a provider epoch and applies no list of its
// own: the providers are read again rather than left as they stood.
TEST_F(AppAnalysisTest, ARefreshWhoseOverviewIsOvertakenStillShowsTheEnginesProviders) {
  auto model = started();
  ASSERT_TRUE(pass_until([&] { return !model->readiness_checking(); }));
  AnalysisModel& analysis = model->analysis();
  std::vector<records::ProviderSnapshot> shown = analysis.providers();
  ASSERT_FALSE(shown.empty());
  const std::string held = shown.front().state;
  // A state the engine never held, as a list read before a provider operation would show it.
  shown.front().state = "connecting-before";
  ASSERT_TRUE(run(analysis.apply_providers(shown, analysis.reserve_provider_epoch())));
  auto refreshing = model->refresh();
  // Another read of the overview, asked once the refresh has asked its own, voids that one.
  auto overtaking = model->activity().refresh();
  run(std::move(refreshing));
  run(std::move(overtaking));
  EXPECT_TRUE(pass_until(
      [&] { return !analysis.providers().empty() && analysis.providers().front().state == held; }));
  close(*model);
}

TEST_F(AppAnalysisTest, BecomingActiveChecksOnlyWhenReadyNotClosingAndNoCheckRuns) {
  AppModel idle(SettingsStore(dir_.filePath("idle.json")), dependencies());
  idle.application_did_become_active();
  EXPECT_FALSE(idle.readiness_checking());
  EXPECT_EQ(checks_, 0);

  auto model = started();
  ASSERT_TRUE(model->readiness_checking());
  model->application_did_become_active();
  ASSERT_TRUE(pass_until([&] { return !model->readiness_checking(); }));
  EXPECT_EQ(checks_, 1);
  model->application_did_become_active();
  ASSERT_TRUE(pass_until([&] { return !model->readiness_checking(); }));
  EXPECT_EQ(checks_, 2);
  close(*model);
  model->application_did_become_active();
  EXPECT_FALSE(model->readiness_checking());
  EXPECT_EQ(checks_, 2);
}

TEST_F(AppAnalysisTest, ClosingTheSettingsWithoutAPendingLoginStartsNoCancellation) {
  auto model = started();
  model->cancel_pending_logins();
  // Nothing to wait for: termination's wait returns at once.
  run(model->await_login_cancellation());
  EXPECT_TRUE(model->analysis().provider_login_ids().empty());
  close(*model);
}

TEST_F(AppAnalysisTest, APendingLoginIsFollowedByThePollAndCancelledWhenTheSettingsCloseBeforeAQuit) {
  auto model = started();
  ASSERT_TRUE(model->client()
                  ->configure_provider("claude-code",
                                       testing::write_fake_claude(dir_.path().toStdString()))
                  .result());
  run(model->analysis().begin_login("claude-code"));
  ASSERT_FALSE(model->analysis().provider_login_ids().empty());
  // The page the sign-in asks for is opened by the background polls, once.
  ASSERT_TRUE(pass_until([&] { return !opened_.empty(); }));
  testing::pass_time(std::chrono::milliseconds(1200));
  EXPECT_EQ(opened_, std::vector<std::string>{testing::kLoginPage});
  // The settings sheet goes away; the quit waits for the cancellation it started.
  model->cancel_pending_logins();
  close(*model);
  EXPECT_TRUE(model->analysis().provider_login_ids().empty());
  EXPECT_TRUE(model->analysis().provider_busy().empty());
}

TEST_F(AppAnalysisTest, AQuitDuringTheReadinessCheckDoesNotWaitForItAndLeavesTheOverviewUnread) {
  slow_check_ = true;
  auto model = started();
  close(*model);
  ASSERT_TRUE(model->readiness_checking());
  const std::int64_t reads = model->activity().revision();
  ASSERT_TRUE(pass_until([&] { return !model->readiness_checking(); }));
  EXPECT_EQ(model->activity().revision(), reads);
}

TEST_F(AppAnalysisTest, ModelsGoneWithTheReadinessCheckAndARefreshUnderWayAreLeftAlone) {
  {
    auto model = started();
    ASSERT_TRUE(model->readiness_checking());
    model->refresh();
    model->analysis().refresh_providers();
  }
  testing::pass_time(std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace pellix::app

// The screen section's analysis actions over the real engine: the current screen analyzed with a
// copy of the settings and the right context, read again only while it is still the active and
// selected capture, and its failure shown only while the video it analyzed still runs; retry and
// cancel of the selected capture's executions through the shared action model; and whether the
// recognized text may be shown.

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <QTemporaryDir>

#include "bindings/testing/one_pixel_png.h"
#include "platform/media/native_codecs.h"
#include "capture/testing/event_loop.h"
#include "models/screen_capture_model.h"
#include "models/testing/engine_models.h"

namespace pellix::app {
namespace {

namespace screen = platform::screen;
using Analyzed = Async<bridge::AnalysisPlanSnapshot>;

// A coordinator whose only real part is its analysis of the current screen: it records what it
// was sent and answers when the test says so.
class AnalyzingCoordinator : public screen::ScreenCaptureCoordinating {
 public:
  screen::ScreenCaptureTelemetry telemetry() const override { return status; }
  QCoro::Task<Async<screen::ScreenSnapshotResult>> take_screenshot(
      screen::TargetPointer, bridge::ScreenSettings,
      std::shared_ptr<screen::ScreenRequestControl>) override {
    co_return std::unexpected(CaptureFailure(Cancelled{}));
  }
  QCoro::Task<Async<bridge::CaptureItem>> start(screen::ScreenVideoRequest) override {
    co_return std::unexpected(CaptureFailure(Cancelled{}));
  }
  QCoro::Task<Async<bridge::AnalysisPlanSnapshot>> analyze_current_screen(
      bridge::ScreenSettings settings, bridge::TranslationContext context) override {
    sent.emplace_back(std::move(settings), std::move(context));
    answer_ = std::make_shared<QPromise<Analyzed>>();
    answer_->start();
    const auto answer = answer_;
    co_return co_await answer->future();
  }
  QCoro::Task<Async<std::optional<bridge::CaptureItem>>> stop(std::optional<std::string>) override {
    status.item_id.reset();
    co_return std::optional<bridge::CaptureItem>();
  }
  QCoro::Task<> shutdown() override { co_return; }
  QCoro::Task<> cancel_screenshot() override { co_return; }
  void reopen() override {}

  bool asked() const { return answer_ != nullptr; }
  void answer(Analyzed analyzed) {
    const auto answer = std::move(answer_);
    answer->addResult(std::move(analyzed));
    answer->finish();
  }

  screen::ScreenCaptureTelemetry status;
  std::vector<std::pair<bridge::ScreenSettings, bridge::TranslationContext>> sent;

 private:
  std::shared_ptr<QPromise<Analyzed>> answer_;
};

// A recognizer that holds every request until it is cancelled: its jobs stay running.
class HeldRecognizer final : public bridge::TextRecognizer {
 public:
  void recognize(bridge::OcrRequest request,
                 bridge::VisualDone<std::vector<bridge::TextBlock>> done) override {
    std::lock_guard lock(mutex_);
    held_.emplace_back(std::move(request.request_id), std::move(done));
  }
  void cancel(std::string request_id, bridge::VisualDone<void> done) override {
    std::vector<bridge::VisualDone<std::vector<bridge::TextBlock>>> cancelled;
    {
      std::lock_guard lock(mutex_);
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->first != request_id) {
          ++it;
          continue;
        }
        cancelled.push_back(std::move(it->second));
        it = held_.erase(it);
      }
    }
    for (auto& answer : cancelled) answer(std::unexpected(bridge::AnalysisFailure::cancelled()));
    done({});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, bridge::VisualDone<std::vector<bridge::TextBlock>>>> held_;
};

class ScreenAnalysisActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    auto created = bridge::EngineClient::create(dir_.filePath("library").toStdString(),
                                                platform::media::make_native_audio_codec(),
                                                bridge::AppEnvironment::dev);
    ASSERT_TRUE(created);
    client_ = std::move(*created);
    model_.attach(client_.get());
    model_.set_coordinator(coordinator_);
    activity_.attach(client_.get());
    model_.set_activity(&activity_);
    model_.did_change = [this](std::string) -> QCoro::Task<> {
      ++changes_;
      co_return;
    };
  }
  void TearDown() override {
    model_.attach(nullptr);
    if (client_) client_->shutdown().waitForFinished();
  }

  // A stored screenshot captured with `include_source_text`; its id.
  std::string screenshot(bool include_source_text = true) {
    bridge::ScreenSettings settings(bridge::RecognitionLanguage::english, false, false,
                                    bridge::SummaryScope::current, "general");
    settings.include_source_text = include_source_text;
    auto item = testing::finished_screenshot(*client_, bindings::testing::kOnePixelPng,
                                             to_json(settings, bridge::SettingsKeys::engine));
    EXPECT_TRUE(item);
    return item ? item->id : std::string();
  }
  // The coordinator reports `id` as the running video, and the model has read it.
  void run_video(std::optional<std::string> id) {
    coordinator_->status.item_id = std::move(id);
    testing::run(model_.refresh_status());
  }
  bridge::ScreenSettings settings_with(std::string translation_provider) {
    bridge::ScreenSettings settings = model_.settings();
    settings.translate = true;
    settings.summary_scope = bridge::SummaryScope::cumulative;
    settings.translation_inference.provider = std::move(translation_provider);
    return settings;
  }

  QTemporaryDir dir_;
  std::unique_ptr<bridge::EngineClient> client_;
  CapturePreview preview_;
  ScreenCaptureModel model_{SettingsStore(dir_.filePath("screen.json")), &preview_};
  AIActivityModel activity_;
  std::shared_ptr<AnalyzingCoordinator> coordinator_ = std::make_shared<AnalyzingCoordinator>();
  int changes_ = 0;
};

TEST_F(ScreenAnalysisActionsTest, TheContextGoesOnlyToAModelServiceAndIsUsedUpUnlessEdited) {
  const std::string video = screenshot();
  run_video(video);
  ASSERT_EQ(model_.active_screen_id(), video);
  const TranslationContext context{"a budget meeting", "keep the numbers"};
  struct Case {
    const char* provider;
    bool edited_meanwhile;
    TranslationContext sent;
    TranslationContext after;
  };
  const TranslationContext edited{"edited", ""};
  const Case kCases[] = {
      {"opencode-go", false, context, {}},
      {"opencode-go", true, context, edited},
      // The on-device translator takes no context, and the one typed stays for the next time.
      {"apple", false, {}, context},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.provider) + (c.edited_meanwhile ? " edited" : ""));
    model_.set_settings(settings_with(c.provider));
    model_.set_current_translation_context(context);
    model_.set_displayed_summary_scope(bridge::SummaryScope::current);
    auto analyzing = model_.analyze_current_screen();
    ASSERT_TRUE(testing::pass_until([&] { return coordinator_->asked(); }));
    EXPECT_TRUE(model_.is_acquiring_current_screen());
    EXPECT_FALSE(model_.can_analyze_current_screen());
    // The scope shown is the one asked for; the settings went as they were.
    EXPECT_EQ(model_.displayed_summary_scope(), bridge::SummaryScope::cumulative);
    EXPECT_EQ(coordinator_->sent.back().first.translation_inference.provider, c.provider);
    EXPECT_EQ(coordinator_->sent.back().second.hint, c.sent.hint);
    EXPECT_EQ(coordinator_->sent.back().second.additional_instruction,
              c.sent.additional_instruction);
    if (c.edited_meanwhile) model_.set_current_translation_context(edited);
    coordinator_->answer(bridge::AnalysisPlanSnapshot{});
    testing::run(std::move(analyzing));
    EXPECT_FALSE(model_.is_acquiring_current_screen());
    EXPECT_EQ(model_.current_translation_context(), c.after);
    EXPECT_FALSE(model_.current_analysis_error());
  }
}

TEST_F(ScreenAnalysisActionsTest, ASuccessReadsTheCaptureAgainOnlyWhileItIsActiveAndSelected) {
  struct Case {
    const char* name;
    bool select_analyzed;
    bool still_active;
    bool read_again;
    bool told_shell;
  };
  const Case kCases[] = {
      {"active and selected", true, true, true, true},
      // The user moved on while it ran: no read, but the shell still refreshes.
      {"another selected", false, true, false, true},
      {"the video stopped", true, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string video = screenshot();
    const std::string other = screenshot();
    const std::string selected = c.select_analyzed ? video : other;
    run_video(video);
    testing::run(model_.select_screen(selected));
    ASSERT_TRUE(model_.snapshot());
    model_.set_settings(settings_with("opencode-go"));
    auto analyzing = model_.analyze_current_screen();
    ASSERT_TRUE(testing::pass_until([&] { return coordinator_->asked(); }));
    if (!c.still_active) run_video(std::nullopt);
    // What a read made from here on would find: an execution of the selected capture.
    ASSERT_TRUE(testing::answer_of(client_->submit_visual_job(
        {selected, bridge::AIKind::recognition, bridge::SummaryScope::current,
         bridge::ScreenFrame{selected, 1, 1, 0, "saved-media"}, false})));
    changes_ = 0;
    coordinator_->answer(bridge::AnalysisPlanSnapshot{});
    testing::run(std::move(analyzing));
    ASSERT_TRUE(model_.snapshot());
    EXPECT_EQ(!model_.snapshot()->executions.empty(), c.read_again);
    EXPECT_EQ(changes_ > 0, c.told_shell);
    EXPECT_FALSE(model_.is_acquiring_current_screen());
  }
}

TEST_F(ScreenAnalysisActionsTest, AFailureIsShownOnlyWhileTheAnalyzedVideoStillRuns) {
  const std::string video = screenshot();
  const std::string other = screenshot();
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    CaptureFailure failure;
    bool shown;
  };
  const CaptureFailure refused = CaptureError{"the model refused"};
  const Case kCases[] = {
      {"still running", [] {}, refused, true},
      {"a cancellation", [] {}, Cancelled{}, false},
      {"the video stopped", [&] { run_video(std::nullopt); }, refused, false},
      {"another video runs", [&] { run_video(other); }, refused, false},
      {"a stop under way", [&] { model_.set_stopping(true); }, refused, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    model_.set_stopping(false);
    run_video(video);
    auto analyzing = model_.analyze_current_screen();
    ASSERT_TRUE(testing::pass_until([&] { return coordinator_->asked(); }));
    c.meanwhile();
    coordinator_->answer(std::unexpected(c.failure));
    testing::run(std::move(analyzing));
    EXPECT_EQ(model_.current_analysis_error().has_value(), c.shown);
    EXPECT_FALSE(model_.is_acquiring_current_screen());
  }
  model_.set_stopping(false);
}

TEST_F(ScreenAnalysisActionsTest, RetryAndCancelGoThroughTheActionModelForTheSelectedCaptureOnly) {
  // A recognition that its recognizer holds: it runs until it is cancelled.
  ASSERT_TRUE(testing::answer_of(
      client_->install_visual_providers(std::make_shared<HeldRecognizer>(), nullptr)));
  const std::string id = screenshot();
  auto job = testing::answer_of(client_->submit_visual_job(
      {id, bridge::AIKind::recognition, bridge::SummaryScope::current,
       bridge::ScreenFrame{id, 1, 1, 0, "saved-media"}, false}));
  ASSERT_TRUE(job) << job.error().message();
  testing::run(model_.select_screen(id));
  ASSERT_TRUE(model_.snapshot());
  const auto execution = model_.latest_execution(bridge::ArtifactContract::ocr_document);
  ASSERT_TRUE(execution);
  EXPECT_EQ(execution->reference.owner_id, id);
  ASSERT_FALSE(execution->cancel_block_reason) << *execution->cancel_block_reason;

  // An action for another capture than the selected one does nothing.
  auto foreign = execution->reference;
  foreign.owner_id = "another-capture";
  testing::run(model_.perform(bridge::AnalysisAction::cancel, foreign));
  EXPECT_TRUE(model_.actions().pending().empty());
  EXPECT_FALSE(model_.actions().issue(foreign));

  // The selected capture's: marked pending until the engine answers, then the snapshot and the
  // AI activity are read again.
  const std::int64_t activity_before = activity_.revision();
  auto cancelling = model_.perform(bridge::AnalysisAction::cancel, execution->reference);
  EXPECT_TRUE(model_.actions().is_pending(execution->reference));
  testing::run(std::move(cancelling));
  EXPECT_FALSE(model_.actions().is_pending(execution->reference));
  EXPECT_FALSE(model_.actions().issue(execution->reference));
  EXPECT_GT(activity_.revision(), activity_before);
  const auto cancelled = model_.latest_execution(bridge::ArtifactContract::ocr_document);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->state == bridge::AnalysisJobState::cancelled ||
              cancelled->state == bridge::AnalysisJobState::cancelling);

  // A refused action is the action model's issue, not the section's analysis error.
  auto gone = execution->reference;
  gone.job_id = "no-such-job";
  testing::run(model_.perform(bridge::AnalysisAction::retry, gone));
  EXPECT_TRUE(model_.actions().issue(gone));
  EXPECT_FALSE(model_.current_analysis_error());

  // Nothing once the section closes.
  testing::run(model_.stop_for_shutdown());
  testing::run(model_.perform(bridge::AnalysisAction::retry, execution->reference));
  EXPECT_TRUE(model_.actions().pending().empty());
}

TEST_F(ScreenAnalysisActionsTest, TheSourceTextFollowsTheCapturesOwnSettingsNotTheModels) {
  EXPECT_FALSE(model_.source_text_visible());  // nothing selected
  bridge::ScreenSettings settings = model_.settings();
  settings.include_source_text = true;
  model_.set_settings(settings);
  const std::string hidden = screenshot(false);
  testing::run(model_.select_screen(hidden));
  ASSERT_TRUE(model_.snapshot());
  EXPECT_FALSE(model_.source_text_visible());
  settings.include_source_text = false;
  model_.set_settings(settings);
  const std::string shown = screenshot(true);
  testing::run(model_.select_screen(shown));
  ASSERT_TRUE(model_.snapshot());
  EXPECT_TRUE(model_.source_text_visible());
  // A report of a shown result returns at once, with or without a selection.
  model_.mark_result_displayed("job-1");
  testing::run(model_.select_screen(std::nullopt));
  model_.mark_result_displayed("job-1");
}

}  // namespace
}  // namespace pellix::app

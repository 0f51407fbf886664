// The screen section's controls and capture flows: the toolbar buttons follow the request phases,
// a picker that is cancelled shows nothing, a picker or coordinator failure shows the kind's
// message, a new capture is announced and selected, and a stop while the target is being picked
// closes the picker and ends the request. A sharing dialog of the desktop that the user declined
// is said in the window.

#include "models/screen_controls.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <QTemporaryDir>

#include "app/localization.h"
#include "bindings/testing/one_pixel_png.h"
#include "capture/testing/event_loop.h"
#include "models/screen_failure_texts.h"
#include "models/testing/engine_models.h"
#include "platform/media/native_codecs.h"
#include "platform/media/native_video_stream.h"
#include "platform/screen/pipewire_stream.h"
#include "platform/screen/portal_screencast.h"
#include "platform/screen/testing/listing_screen_backend.h"
#include "platform/screen/wayland_backend.h"

namespace pellix::app {
namespace {

namespace screen = platform::screen;

// A picker whose answer the test gives; cancel() answers as the window's picker does.
class ScriptedPicker : public ScreenTargetSelecting {
 public:
  QCoro::Task<TargetSelection> select_target(ScreenTargetRequest request) override {
    requests.push_back(request);
    answer_ = std::make_shared<QPromise<TargetSelection>>();
    answer_->start();
    open = true;
    co_return co_await answer_->future();
  }
  void cancel() override {
    ++cancels;
    if (open) give(TargetSelectionFailure::cancellation());
  }
  void give(TargetSelection selection) {
    open = false;
    const auto answer = std::move(answer_);
    answer->addResult(std::move(selection));
    answer->finish();
  }

  std::vector<ScreenTargetRequest> requests;
  bool open = false;
  int cancels = 0;

 private:
  std::shared_ptr<QPromise<TargetSelection>> answer_;
};

// The coordinator stands in only for its answers; the real one is exercised over a display.
class ScriptedCoordinator : public screen::ScreenCaptureCoordinating {
 public:
  screen::ScreenCaptureTelemetry telemetry() const override { return status; }
  QCoro::Task<Async<screen::ScreenSnapshotResult>> take_screenshot(
      screen::TargetPointer, bridge::ScreenSettings,
      std::shared_ptr<screen::ScreenRequestControl>) override {
    if (screenshot_failure) co_return std::unexpected(screen::backend_failure(*screenshot_failure));
    bridge::CaptureItem item;
    item.id = "shot";
    co_return screen::ScreenSnapshotResult{item, std::nullopt};
  }
  QCoro::Task<Async<bridge::CaptureItem>> start(screen::ScreenVideoRequest request) override {
    started.push_back(request);
    if (start_failure) co_return std::unexpected(screen::backend_failure(*start_failure));
    bridge::CaptureItem item;
    item.id = video_id;
    status.item_id = item.id;
    co_return item;
  }
  QCoro::Task<Async<bridge::AnalysisPlanSnapshot>> analyze_current_screen(
      bridge::ScreenSettings, bridge::TranslationContext) override {
    co_return bridge::AnalysisPlanSnapshot{};
  }
  QCoro::Task<Async<std::optional<bridge::CaptureItem>>> stop(std::optional<std::string>) override {
    ++stops;
    status.item_id.reset();
    if (stop_failure) {
      status.dropped_item_id = video_id;
      co_return std::unexpected(screen::backend_failure(*stop_failure));
    }
    co_return std::optional<bridge::CaptureItem>();
  }
  QCoro::Task<> shutdown() override { co_return; }
  QCoro::Task<> cancel_screenshot() override { co_return; }
  void reopen() override {}

  screen::ScreenCaptureTelemetry status;
  std::optional<std::string> screenshot_failure;
  std::optional<std::string> start_failure;
  std::optional<std::string> stop_failure;
  std::string video_id = "video";
  std::vector<screen::ScreenVideoRequest> started;
  int stops = 0;
};

screen::TargetPointer display_target() {
  return screen::make_display_target({7, "screen", {0, 0, 640, 480}, 1, true});
}

class ScreenFlowTest : public ::testing::Test {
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
    model_.set_picker(&picker_);
    model_.did_create = [this](std::string id) -> QCoro::Task<> {
      created_.push_back(std::move(id));
      co_return;
    };
  }
  void TearDown() override {
    model_.attach(nullptr);
    if (client_) client_->shutdown().waitForFinished();
  }

  QTemporaryDir dir_;
  std::unique_ptr<bridge::EngineClient> client_;
  CapturePreview preview_;
  ScreenCaptureModel model_{SettingsStore(dir_.filePath("screen.json")), &preview_};
  std::shared_ptr<ScriptedCoordinator> coordinator_ = std::make_shared<ScriptedCoordinator>();
  ScriptedPicker picker_;
  std::vector<std::string> created_;
};

TEST_F(ScreenFlowTest, TheButtonsFollowThePickingAndTheCapture) {
  EXPECT_EQ(screenshot_button_state(model_),
            (ScreenButtonState{text_ref("Screen", "screenControls.snapshot"),
                               ScreenButtonFace::camera, true}));
  EXPECT_EQ(video_button_state(model_),
            (ScreenButtonState{text_ref("Screen", "screenControls.start"), ScreenButtonFace::video,
                               true}));
  // The owner's own reason (a recording runs) disables both.
  EXPECT_FALSE(screenshot_button_state(model_, true).enabled);
  EXPECT_FALSE(video_button_state(model_, true).enabled);

  auto taking = model_.take_screenshot();
  ASSERT_TRUE(testing::pass_until([&] { return picker_.open; }));
  EXPECT_EQ(picker_.requests.back(), ScreenTargetRequest::region);
  // While picking, the screenshot button cancels and the video button waits.
  EXPECT_EQ(screenshot_button_state(model_),
            (ScreenButtonState{text_ref("Screen", "screenControls.cancelScreenshot"),
                               ScreenButtonFace::cancel, true}));
  EXPECT_FALSE(video_button_state(model_).enabled);
  EXPECT_FALSE(screenshot_settings_enabled(model_));
  testing::run(model_.cancel_screenshot());
  testing::run(std::move(taking));
  EXPECT_EQ(model_.screenshot_phase(), ScreenCapturePhase::idle);
  EXPECT_FALSE(model_.screenshot_error());
  EXPECT_TRUE(created_.empty());

  model_.set_video_target(VideoTargetMode::window);
  auto starting = model_.start_video();
  ASSERT_TRUE(testing::pass_until([&] { return picker_.open; }));
  EXPECT_EQ(picker_.requests.back(), ScreenTargetRequest::window);
  EXPECT_EQ(video_button_state(model_).title, text_ref("Screen", "screenControls.cancelVideo"));
  picker_.give(display_target());
  testing::run(std::move(starting));
  EXPECT_EQ(created_, std::vector<std::string>{"video"});
  EXPECT_EQ(model_.active_screen_id(), std::optional<std::string>("video"));
  EXPECT_EQ(model_.selected_screen_id(), std::optional<std::string>("video"));
  EXPECT_EQ(
      video_button_state(model_),
      (ScreenButtonState{text_ref("Screen", "screenControls.stop"), ScreenButtonFace::stop, true}));
  EXPECT_FALSE(video_settings_enabled(model_));

  testing::run(model_.stop());
  EXPECT_EQ(coordinator_->stops, 1);
  EXPECT_FALSE(model_.active_screen_id());
  EXPECT_TRUE(video_button_state(model_).enabled);
  EXPECT_TRUE(video_settings_enabled(model_));
}

TEST_F(ScreenFlowTest, FailuresShowTheKindsMessageAndACancelledPickerShowsNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> picker_failure;
    std::optional<std::string> coordinator_failure;
    std::optional<QString> shown_code;
  };
  const Case kCases[] = {
      {"picker cancelled", std::nullopt, std::nullopt, std::nullopt},
      {"no display", "No displays available", std::nullopt, "No displays available"},
      {"empty region", std::nullopt, "The selected region is empty",
       "The selected region is empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    coordinator_->screenshot_failure = c.coordinator_failure;
    auto taking = model_.take_screenshot();
    ASSERT_TRUE(testing::pass_until([&] { return picker_.open; }));
    if (c.picker_failure) {
      picker_.give(TargetSelectionFailure::failure(*c.picker_failure));
    } else if (c.coordinator_failure) {
      picker_.give(display_target());
    } else {
      picker_.give(TargetSelectionFailure::cancellation());
    }
    testing::run(std::move(taking));
    EXPECT_EQ(model_.screenshot_phase(), ScreenCapturePhase::idle);
    ASSERT_EQ(model_.screenshot_error().has_value(), c.shown_code.has_value());
    // A picker's failure is the screenshot's; the coordinator's words its own headline.
    if (c.picker_failure) {
      EXPECT_EQ(model_.screenshot_error()->message,
                text_ref("Screen", "screenControls.screenshotFailure"));
      EXPECT_EQ(model_.screenshot_error()->details, c.shown_code);
    }
    EXPECT_TRUE(created_.empty());
  }
}

// The desktop portal's answer to a declined sharing dialog (its Response 1), as the Wayland
// backend reports it, through the real coordinators and engine: the window says that sharing was
// declined and marks the kind as needing permission, and no capture is kept. Another failure is
// no permission matter, and the next request of the kind clears the mark.
TEST_F(ScreenFlowTest, ADeclinedSharingDialogIsSaidAndMarksTheKindAsNeedingPermission) {
  auto backend = std::make_shared<screen::testing::ListingScreenBackend>(
      screen::BackendKind::wayland_portal,
      std::vector<screen::DisplayInfo>{{7, "screen", {0, 0, 640, 480}, 1, true}});
  backend->refuse_with(screen::kScreenSharingDeclinedText);
  auto video = platform::media::make_native_video_codec();
  ASSERT_TRUE(client_->install_visual_providers(nullptr, video).result());
  auto coordinator = screen::ScreenCaptureCoordinator::create(
      {client_.get(), std::make_shared<screen::ScreenFrameStore>(), video, backend, nullptr,
       nullptr});
  model_.set_coordinator(coordinator);
  const PresentationIssue declined{text_ref("Screen", "screenPermission.declined"), std::nullopt};

  struct Step {
    const char* name;
    std::string refusal;
    bool picked;  // false: the picker is cancelled
    bool needs_permission;
  };
  const Step kSteps[] = {
      {"declined", screen::kScreenSharingDeclinedText, true, true},
      {"picker cancelled", screen::kScreenSharingDeclinedText, false, false},
      {"declined again", screen::kScreenSharingDeclinedText, true, true},
      {"content unavailable", screen::kContentUnavailableText, true, false},
      {"portal failed", screen::kPortalFailedText, true, false},
  };
  for (const bool screenshot : {true, false}) {
    for (const Step& step : kSteps) {
      SCOPED_TRACE(std::string(screenshot ? "screenshot, " : "video, ") + step.name);
      backend->refuse_with(step.refusal);
      const auto kept = [&] {
        auto items = client_->capture_items().result();
        EXPECT_TRUE(items);
        return items ? items->size() : 0;
      };
      const std::size_t before = kept();
      auto flow = screenshot ? model_.take_screenshot() : model_.start_video();
      ASSERT_TRUE(testing::pass_until([&] { return picker_.open; }));
      if (step.picked) {
        picker_.give(display_target());
      } else {
        picker_.give(TargetSelectionFailure::cancellation());
      }
      testing::run(std::move(flow));
      const auto& error = screenshot ? model_.screenshot_error() : model_.video_error();
      const bool needs =
          screenshot ? model_.screenshot_needs_permission() : model_.video_needs_permission();
      EXPECT_EQ(needs, step.needs_permission);
      if (step.needs_permission) {
        EXPECT_EQ(error, declined);
        // Nothing was captured, so no capture is kept.
        EXPECT_EQ(kept(), before);
      } else if (step.picked) {
        ASSERT_TRUE(error);
        EXPECT_NE(error->message, declined.message);
        // Headed by its own kind, not as a recording interrupted; the reason in the window's
        // words.
        EXPECT_EQ(error->message, text_ref("Screen", screenshot ? "screenControls.screenshotFailure"
                                                                : "screenControls.videoFailure"));
        EXPECT_EQ(error->details, screen_failure_text(step.refusal, launch_language()));
      } else {
        EXPECT_FALSE(error);
      }
      // A screenshot that made no picture leaves no item to keep or to ask about.
      if (screenshot) {
        EXPECT_EQ(kept(), before);
      }
      // Each kind has its own mark: the other's ended cleared.
      EXPECT_FALSE(screenshot ? model_.video_needs_permission()
                              : model_.screenshot_needs_permission());
    }
  }
  EXPECT_TRUE(created_.empty());
  testing::run(coordinator->shutdown());
}

// A failure stays until a capture of either kind succeeds, and the coordinator's keeping its
// last failure does not bring it back at the polls after that; one line never shows twice.
TEST_F(ScreenFlowTest, AFailureStaysOnlyUntilACaptureOfEitherKindSucceeds) {
  coordinator_->status.error = screen::kSharingEndedText;
  testing::run(model_.refresh_status());
  ASSERT_TRUE(model_.video_error());
  EXPECT_EQ(model_.video_error()->details, QStringLiteral("Screen sharing was stopped."));

  auto taking = model_.take_screenshot();
  ASSERT_TRUE(testing::pass_until([&] { return picker_.open; }));
  picker_.give(display_target());
  testing::run(std::move(taking));
  EXPECT_FALSE(model_.screenshot_error());
  EXPECT_FALSE(model_.video_error());
  testing::run(model_.refresh_status());
  EXPECT_FALSE(model_.video_error());

  coordinator_->screenshot_failure = screen::kPortalFailedText;
  taking = model_.take_screenshot();
  ASSERT_TRUE(testing::pass_until([&] { return picker_.open; }));
  picker_.give(display_target());
  testing::run(std::move(taking));
  ASSERT_TRUE(model_.screenshot_error());
  auto starting = model_.start_video();
  ASSERT_TRUE(testing::pass_until([&] { return picker_.open; }));
  picker_.give(display_target());
  testing::run(std::move(starting));
  EXPECT_FALSE(model_.screenshot_error());
  EXPECT_FALSE(model_.video_error());
  testing::run(model_.refresh_status());
  EXPECT_FALSE(model_.video_error());
  testing::run(model_.stop());

  // Sharing declined for a video, then for a screenshot: said once.
  coordinator_->start_failure = screen::kScreenSharingDeclinedText;
  coordinator_->screenshot_failure = screen::kScreenSharingDeclinedText;
  starting = model_.start_video();
  ASSERT_TRUE(testing::pass_until([&] { return picker_.open; }));
  picker_.give(display_target());
  testing::run(std::move(starting));
  ASSERT_TRUE(shown_video_error(model_));
  taking = model_.take_screenshot();
  ASSERT_TRUE(testing::pass_until([&] { return picker_.open; }));
  picker_.give(display_target());
  testing::run(std::move(taking));
  ASSERT_TRUE(model_.screenshot_error());
  EXPECT_EQ(model_.video_error(), model_.screenshot_error());
  EXPECT_FALSE(shown_video_error(model_)) << "the same line twice";
}

// Whether single windows can be captured follows the display system's word that its offer changed
// (a portal that started after the application, or was replaced), and nothing asks again while
// the display system says nothing.
TEST_F(ScreenFlowTest, TheWindowTargetsFollowTheDisplaySystemsChangedOffer) {
  auto backend = std::make_shared<screen::testing::ListingScreenBackend>(
      screen::BackendKind::wayland_portal, std::vector<screen::DisplayInfo>{}, false);
  model_.set_backend(backend);
  ASSERT_TRUE(testing::pass_until([&] { return !model_.captures_windows(); }));
  EXPECT_FALSE(video_target_offered(model_, VideoTargetMode::window));
  EXPECT_TRUE(video_target_note(model_));
  for (const bool offered : {true, false, true}) {
    backend->change_window_offer(offered);
    ASSERT_TRUE(testing::pass_until([&] { return model_.captures_windows() == offered; }));
    EXPECT_EQ(video_target_offered(model_, VideoTargetMode::window), offered);
    EXPECT_EQ(video_target_offered(model_, VideoTargetMode::application), offered);
    EXPECT_EQ(video_target_note(model_).has_value(), !offered);
  }
  const int reads = backend->offer_reads();
  testing::pass_time(std::chrono::milliseconds(300));
  EXPECT_EQ(backend->offer_reads(), reads) << "the offer is asked for while nothing changed";
  model_.set_backend(nullptr);
}

// A video that captured nothing ends in a failure of its own kind, with the reason in the
// window's words: nothing ran that was interrupted.
TEST_F(ScreenFlowTest, AVideoThatCapturedNothingSaysItFailedAndWhy) {
  // The video's item is the engine's until the coordinator finds it captured nothing.
  const auto shot = testing::finished_screenshot(*client_, bindings::testing::kOnePixelPng);
  ASSERT_TRUE(shot);
  coordinator_->video_id = shot->id;
  auto starting = model_.start_video();
  ASSERT_TRUE(testing::pass_until([&] { return picker_.open; }));
  picker_.give(display_target());
  testing::run(std::move(starting));
  ASSERT_TRUE(model_.active_screen_id());
  EXPECT_FALSE(model_.error());
  ASSERT_TRUE(testing::answer_of(client_->discard_capture(shot->id)));
  coordinator_->stop_failure = platform::media::kNoScreenFramesText;
  testing::run(model_.stop());
  ASSERT_TRUE(model_.video_error());
  EXPECT_EQ(model_.video_error()->message, text_ref("Screen", "screenControls.videoFailure"));
  EXPECT_EQ(model_.video_error()->details,
            screen_failure_text(platform::media::kNoScreenFramesText, launch_language()));
  EXPECT_FALSE(model_.active_screen_id());
  EXPECT_FALSE(model_.error()) << "the video that left no item was read";
}

// The display services' own words are shown in the window's language, also behind the kind an
// engine stored with a capture's error (a capture is no AI work), with a service's added reason
// kept; other texts are not theirs.
TEST(ScreenFailureTexts, AreShownInTheWindowsLanguage) {
  struct Case {
    std::string message;
    DisplayLanguage language;
    std::optional<QString> expected;
  };
  const Case kCases[] = {
      {screen::kPortalFailedText, DisplayLanguage::english,
       QStringLiteral("The desktop portal could not share the screen.")},
      {screen::kPortalFailedText, DisplayLanguage::japanese,
       QStringLiteral("デスクトップポータルが画面を共有できませんでした。")},
      {"AI failed: No screen frames were captured", DisplayLanguage::english,
       QStringLiteral("No screen frames were captured.")},
      {"Video codec failed: No screen frames were captured", DisplayLanguage::japanese,
       QStringLiteral("画面のフレームが取り込まれませんでした。")},
      {std::string(screen::kPortalUnavailableText) + ": no such name", DisplayLanguage::english,
       QStringLiteral("The desktop portal for screen capture is not available: no such name")},
      {std::string(screen::kPortalUnavailableText) + "d", DisplayLanguage::english, std::nullopt},
      {"disk full", DisplayLanguage::english, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(screen_failure_text(c.message, c.language), c.expected);
  }
  // Every text of the table reads in both languages.
  for (const char* text :
       {screen::kPortalScreenshotFailedText, screen::kPortalScreenshotRefusedText,
        screen::kNoWindowCaptureText, screen::kSharingEndedText}) {
    const auto english = screen_failure_text(text, DisplayLanguage::english);
    const auto japanese = screen_failure_text(text, DisplayLanguage::japanese);
    ASSERT_TRUE(english && japanese) << text;
    EXPECT_FALSE(english->startsWith(QLatin1String("screenFailure."))) << text;
    EXPECT_NE(*english, *japanese) << text;
  }
}

TEST_F(ScreenFlowTest, AStopWhileTheVideoTargetIsPickedClosesThePickerAndShowsNothing) {
  model_.set_screen_audio(bridge::ScreenAudio::microphone);
  auto starting = model_.start_video();
  ASSERT_TRUE(testing::pass_until([&] { return picker_.open; }));
  // A change while picking is for the next request.
  model_.set_screen_audio(bridge::ScreenAudio::none);
  testing::run(model_.stop());
  testing::run(std::move(starting));
  EXPECT_EQ(picker_.cancels, 1);
  EXPECT_FALSE(picker_.open);
  EXPECT_EQ(model_.video_phase(), ScreenCapturePhase::idle);
  EXPECT_FALSE(model_.video_error());
  EXPECT_TRUE(coordinator_->started.empty());
  EXPECT_FALSE(model_.is_stopping());
}

}  // namespace
}  // namespace pellix::app

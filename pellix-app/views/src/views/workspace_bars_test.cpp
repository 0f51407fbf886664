// The window's bars over the real engine, a private PulseAudio server and the test's own X
// display: a recording made through the engine plays in the playback bar (pause, the 15-second
// skips, the slider and the times follow the player) and a broken file says so and offers Play
// again; a running recording and a running screen video each have a row in the activity bar
// whose Stop stops that capture alone; an undecided capture shows its review button under the
// banners, which asks again and keeps on Return; the footer counts the running capture job and
// opens the job activity. Every text shown comes from the tables of the window's language.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoro/QCoroFuture>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>
#include <memory>

#include "models/app_model.h"
#include "models/screen_capture_setup.h"
#include "platform/media/native_codecs.h"
#include "platform/screen/testing/listing_screen_backend.h"
#include "views/capture_activity_bar.h"
#include "views/capture_retention_views.h"
#include "views/job_activity_view.h"
#include "views/job_status_footer.h"
#include "views/playback_bar.h"
#include "views/region_selection.h"
#include "views/screen_section.h"
#include "views/screen_target_picker.h"
#include "views/testing/live_window.h"
#include "views/testing/window_application.h"
#include "views/text.h"
#include "views/workspace_banners.h"

namespace pellix::app {
namespace {

namespace fs = std::filesystem;
using testing::check_texts;
using testing::spin;
using testing::spin_until;

// The four bars in one window, with the library's question and the screen's target picker as
// the main window has them.
class BarsHost : public QWidget {
 public:
  // The detail under the banners is an empty page, or the screen section as the window shows it.
  BarsHost(AppModel& model, DisplayLanguage language, bool screen_section = false) {
    setObjectName("barsHost");
    resize(1100, 600);
    auto* layout = new QVBoxLayout(this);
    banners = new WorkspaceBanners(model, language, this);
    QWidget* detail = screen_section ? new ScreenSection(model, language, this) : new QWidget(this);
    banners->set_detail(detail);
    playback = new PlaybackBar(model, language, this);
    activity = new CaptureActivityBar(model, language, this);
    footer = new JobStatusFooter(model, language, this);
    for (QWidget* bar : {static_cast<QWidget*>(banners), static_cast<QWidget*>(playback),
                         static_cast<QWidget*>(activity), static_cast<QWidget*>(footer)}) {
      layout->addWidget(bar, bar == banners ? 1 : 0);
    }
    decisions = new CaptureDecisionSheet(*this, model.library(), language);
    picker = new ScreenTargetPicker(model.screen(), language, this);
  }

  WorkspaceBanners* banners;
  PlaybackBar* playback;
  CaptureActivityBar* activity;
  JobStatusFooter* footer;
  CaptureDecisionSheet* decisions;
  ScreenTargetPicker* picker;
};

class WorkspaceBarsTest : public testing::LiveWindowTest {
 protected:
  AppStartupDependencies dependencies(const QString& folder = QStringLiteral("library")) {
    return LiveWindowTest::dependencies(testing::LiveScreen::session, folder);
  }

  void shot(QWidget& host, const QString& step) {
    host.grab().save(QDir(output_).filePath(QStringLiteral("bars-%1.png").arg(step)));
  }

  // Starts a recording as the toolbar does; its id once it runs.
  static std::string start_recording(AppModel& model) {
    model.workspace().set_section(WorkspaceSection::recording);
    EXPECT_TRUE(spin_until([&] { return model.recording().can_start(); }));
    model.toggle_capture();
    EXPECT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
    return model.recording().recording_id().value_or("");
  }

  static const bridge::RecordingSnapshot* saved_recording(AppModel& model, const std::string& id) {
    for (const auto& recording : model.recording().recordings()) {
      if (recording.id == id && recording.state == bridge::RecordingState::ready) {
        return &recording;
      }
    }
    return nullptr;
  }

  static QDialog* bars_question(QWidget& host) {
    for (auto* sheet : host.findChildren<QDialog*>("captureSaveConfirmation")) {
      if (sheet->isVisible()) return sheet;
    }
    return nullptr;
  }

  static QString shown(QWidget& host, const char* name) {
    auto* label = host.findChild<QLabel*>(name);
    EXPECT_TRUE(label) << name;
    return label ? label->text() : QString();
  }
};

TEST_F(WorkspaceBarsTest, ARecordingPlaysPausesSkipsAndABrokenFileSaysSoAndOffersPlayAgain) {
  const DisplayLanguage language = DisplayLanguage::english;
  AppModel model(settings(), dependencies());
  BarsHost host(model, language);
  show_started(host, model);
  model.library().update_save_behavior(bridge::SaveBehavior::save);
  EXPECT_FALSE(host.playback->isVisible());

  const std::string id = start_recording(model);
  record_audio(model, id, 10);
  model.toggle_capture();
  const bridge::RecordingSnapshot* recording = nullptr;
  ASSERT_TRUE(spin_until([&] { return (recording = saved_recording(model, id)) != nullptr; }));
  const bridge::RecordingSnapshot saved = *recording;
  ASSERT_FALSE(saved.tracks.empty());
  const bridge::TrackKind track = saved.tracks.front().kind;
  // Nothing plays while the recording side is still busy with the stop.
  ASSERT_TRUE(spin_until([&] { return !model.recording().is_busy(); }));

  model.play_recording(saved, track, 0);
  auto* play = host.findChild<QToolButton*>("playbackPlayPause");
  auto* slider = host.findChild<QSlider*>("playbackSlider");
  ASSERT_TRUE(play && slider);
  const QString play_text = resolve_text(text_ref("Recording", "recordingContent.play"), language);
  const QString pause_text =
      resolve_text(text_ref("Recording", "recordingContent.pause"), language);
  ASSERT_TRUE(
      spin_until([&] { return host.playback->isVisible() && model.playback().is_playing(); }));
  EXPECT_EQ(play->accessibleName(), pause_text);
  EXPECT_EQ(shown(host, "playbackTrack"), resolve_text(title(track), language));
  const double duration = model.playback().duration();
  EXPECT_NEAR(duration, 10.0, 1.5);
  const QString total = format_elapsed(duration);
  // The time and the slider follow the player.
  ASSERT_TRUE(spin_until([&] { return model.playback().position() >= 1.0; }));
  ASSERT_TRUE(spin_until([&] { return shown(host, "playbackTime") != "00:00 / " + total; }));
  EXPECT_GT(slider->value(), 0);
  shot(host, "playing");

  play->click();
  EXPECT_FALSE(model.playback().is_playing());
  EXPECT_EQ(play->accessibleName(), play_text);
  const double paused = model.playback().position();
  spin(std::chrono::milliseconds(500));
  // A last report of the player may still land; the time no longer runs.
  EXPECT_LT(model.playback().position(), paused + 0.3);

  // The slider seeks; 15 seconds forward from 2 s ends at the end, back from there at 0.
  slider->setValue(2000);
  EXPECT_DOUBLE_EQ(model.playback().position(), 2.0);
  EXPECT_EQ(shown(host, "playbackTime"), "00:02 / " + format_elapsed(model.playback().duration()));
  host.findChild<QToolButton*>("playbackSeekForward")->click();
  // At the end, or where the player says the media really ends, a few frames short of the
  // length the recording was saved with.
  const PlaybackModel& playback = model.playback();
  EXPECT_NEAR(playback.position(), playback.duration(), 0.5);
  EXPECT_GE(slider->value(), slider->maximum() - 500);
  EXPECT_EQ(shown(host, "playbackTime"),
            format_elapsed(playback.position()) + " / " + format_elapsed(playback.duration()));
  slider->setValue(9000);
  host.findChild<QToolButton*>("playbackSeekBack")->click();
  EXPECT_DOUBLE_EQ(model.playback().position(), 0.0);
  EXPECT_EQ(slider->value(), 0);
  play->click();
  ASSERT_TRUE(spin_until([&] { return model.playback().position() >= 0.5; }));
  EXPECT_EQ(play->accessibleName(), pause_text);
  EXPECT_GT(check_texts(host, language, true), 0);

  // Reveal shows the played track's recording in its section.
  model.workspace().set_section(WorkspaceSection::screen);
  host.findChild<QToolButton*>("playbackReveal")->click();
  EXPECT_EQ(model.workspace().section(), WorkspaceSection::recording);
  EXPECT_EQ(model.workspace().selected_recording_id(), id);

  host.findChild<QToolButton*>("playbackStop")->click();
  ASSERT_TRUE(spin_until([&] { return !host.playback->isVisible(); }));

  // A file that is no media: the failure shows under the controls and Play is offered again,
  // also after a second try.
  for (const auto& track : saved.tracks) {
    QFile file(QString::fromStdString(track.path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(64 * 1024, 'Z'));
  }
  auto* error = host.findChild<QWidget*>("playbackError");
  // Each try first clears the old failure, so the next one shown is that try's.
  bool cleared = false;
  QObject::connect(&model.playback(), &PlaybackModel::changed, &host, [&] {
    if (!model.playback().error()) cleared = true;
  });
  model.play_recording(saved, track, 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(spin_until([&] {
      return cleared && model.playback().failed() && error->isVisible() &&
             !model.playback().is_playing();
    })) << attempt;
    EXPECT_TRUE(host.playback->isVisible());
    EXPECT_EQ(play->accessibleName(), play_text);
    bool headline = false;
    for (auto* label : error->findChildren<QLabel*>()) {
      headline |=
          label->text() == resolve_text(text_ref("Media", "recordingPlayer.failed"), language);
    }
    EXPECT_TRUE(headline);
    cleared = false;
    if (attempt == 0) play->click();
  }
  shot(host, "playback-failed");
}

// A kept recording whose media file went from the library: Play says which file is missing, in
// the window's language, and never the media backend's own words.
TEST_F(WorkspaceBarsTest, PlayingARecordingWhoseFileIsMissingNamesTheFile) {
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    SCOPED_TRACE(language_code(language).toStdString());
    AppModel model(settings(),
                   dependencies(QStringLiteral("library-%1").arg(language_code(language))));
    BarsHost host(model, language);
    show_started(host, model);
    model.library().update_save_behavior(bridge::SaveBehavior::save);
    const std::string id = start_recording(model);
    record_audio(model, id, 2);
    model.toggle_capture();
    const bridge::RecordingSnapshot* recording = nullptr;
    ASSERT_TRUE(spin_until([&] { return (recording = saved_recording(model, id)) != nullptr; }));
    const bridge::RecordingSnapshot saved = *recording;
    ASSERT_FALSE(saved.tracks.empty());
    ASSERT_TRUE(spin_until([&] { return !model.recording().is_busy(); }));
    const bridge::SavedTrack& track = saved.tracks.front();
    ASSERT_TRUE(fs::remove(track.path));

    model.play_recording(saved, track.kind, 0);
    auto* error = host.findChild<QWidget*>("playbackError");
    ASSERT_TRUE(error);
    ASSERT_TRUE(spin_until([&] { return error->isVisible() && !model.playback().is_loading(); }));
    EXPECT_FALSE(model.playback().is_playing());
    const QString said = resolve_text(
        text_ref("Media", "recordingPlayer.fileMissing", {QString::fromStdString(track.path)}),
        language);
    QStringList texts;
    for (auto* label : error->findChildren<QLabel*>()) {
      if (label->isVisible()) texts << label->text();
    }
    EXPECT_TRUE(texts.contains(said)) << texts.join(" | ").toStdString();
    shot(host, QStringLiteral("missing-file-%1").arg(language_code(language)));
    host.findChild<QToolButton*>("playbackStop")->click();
  }
}

// The player takes its time to start (the media backend, the sound server, the file's first
// read): from the press of Play until the position moves, the bar says playback is starting, and
// it says so again when a paused track is played on.
TEST_F(WorkspaceBarsTest, PlaybackSaysItIsStartingUntilThePlayersPositionMoves) {
  const DisplayLanguage language = DisplayLanguage::english;
  AppModel model(settings(), dependencies());
  BarsHost host(model, language);
  show_started(host, model);
  model.library().update_save_behavior(bridge::SaveBehavior::save);
  const std::string id = start_recording(model);
  record_audio(model, id, 4);
  model.toggle_capture();
  const bridge::RecordingSnapshot* recording = nullptr;
  ASSERT_TRUE(spin_until([&] { return (recording = saved_recording(model, id)) != nullptr; }));
  const bridge::RecordingSnapshot saved = *recording;
  ASSERT_FALSE(saved.tracks.empty());
  ASSERT_TRUE(spin_until([&] { return !model.recording().is_busy(); }));

  auto* starting = host.findChild<QLabel*>("playbackStarting");
  auto* play = host.findChild<QToolButton*>("playbackPlayPause");
  ASSERT_TRUE(starting && play);
  EXPECT_EQ(starting->text(),
            resolve_text(text_ref("Workspace", "workspace.playbackStarting"), language));
  const PlaybackModel& playback = model.playback();
  // What the bar showed at each change of the model, from where playing was asked for until the
  // position first moved. A player that stalls later (a loaded machine) says it is starting
  // again, which is no fault of the first start.
  double asked_from = 0;
  bool moved = false;
  bool shown_before_moving = false;
  bool shown_after_moving = false;
  QObject::connect(&playback, &PlaybackModel::changed, &host, [&] {
    if (moved) return;
    if (playback.position() > asked_from) {
      moved = true;
      shown_after_moving = starting->isVisible();
    } else if (starting->isVisible()) {
      shown_before_moving = true;
    }
  });
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "played on after a pause" : "first play");
    moved = shown_before_moving = shown_after_moving = false;
    asked_from = playback.position();
    if (resumed) {
      play->click();
    } else {
      model.play_recording(saved, saved.tracks.front().kind, 0);
    }
    ASSERT_TRUE(spin_until([&] { return playback.position() >= asked_from + 0.5; }))
        << "at " << playback.position() << " of " << playback.duration() << " s, playing "
        << playback.is_playing() << ", starting " << playback.is_starting();
    EXPECT_TRUE(shown_before_moving);
    EXPECT_FALSE(shown_after_moving);
    EXPECT_FALSE(starting->isVisible());
    EXPECT_FALSE(playback.is_starting());
    EXPECT_TRUE(playback.is_playing());
    if (!resumed) {
      shot(host, "playback-started");
      play->click();
      EXPECT_FALSE(starting->isVisible());
      ASSERT_FALSE(playback.is_playing());
    }
  }
}

// Both captures run at once, each with its row, the recording's first; a row's Stop stops that
// capture alone. The footer counts the running capture and opens the job activity. Japanese.
TEST_F(WorkspaceBarsTest, EachRunningCaptureHasARowWhoseStopStopsOnlyItAndTheFooterCountsIt) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  const DisplayLanguage language = DisplayLanguage::japanese;
  AppModel model(settings(), dependencies());
  BarsHost host(model, language);
  show_started(host, model);
  model.library().update_save_behavior(bridge::SaveBehavior::save);
  EXPECT_FALSE(host.activity->isVisible());
  auto* footer_button = host.footer->button();
  EXPECT_EQ(footer_button->accessibleName(),
            resolve_text(screen_text("jobActivity.title"), language));

  const std::string recording_id = start_recording(model);
  auto* audio = host.findChild<QWidget*>("captureActivity_audio");
  ASSERT_TRUE(audio);
  ASSERT_TRUE(spin_until([&] { return audio->isVisible(); }));
  EXPECT_EQ(host.findChild<QToolButton*>("captureActivityStop_audio")->accessibleName(),
            resolve_text(text_ref("Workspace", "workspace.audio"), language) + " " +
                resolve_text(text_ref("Recording", "captureControls.action.stop"), language));
  // The running time advances as the window is handed new records.
  ASSERT_TRUE(spin_until([&] { return shown(host, "captureActivityElapsed_audio") == "00:02"; }));

  // The footer counts the recording's capture job, with the dot beside it.
  const auto running_text = [&](std::uint32_t count) {
    return resolve_text(text_ref("Screen", "aiStatus.footerRunning", {QString::number(count)}),
                        language);
  };
  ASSERT_TRUE(spin_until([&] {
    const auto& snapshot = model.job_activity().snapshot();
    return snapshot && snapshot->running > 0 && snapshot->queued == 0 &&
           shown(host, "workspaceJobStatusText") == running_text(snapshot->running);
  }));
  EXPECT_FALSE(shown(host, "workspaceJobStatusIndicator").isEmpty());
  EXPECT_EQ(footer_button->accessibleDescription(), shown(host, "workspaceJobStatusText"));
  EXPECT_TRUE(host.findChild<QLabel*>("workspaceJobStatusChevronUp"));
  // The chevron's picture turns with it, and back.
  const auto chevron = [&] {
    const QLabel* up = host.findChild<QLabel*>("workspaceJobStatusChevronUp");
    const QLabel* down = host.findChild<QLabel*>("workspaceJobStatusChevronDown");
    const QLabel* label = up ? up : down;
    return label ? label->pixmap().toImage() : QImage();
  };
  const QImage pointing_up = chevron();
  ASSERT_FALSE(pointing_up.isNull());
  // The line is drawn in the window's own face, at the size of the footer's other parts.
  const QFont line = host.findChild<QLabel*>("workspaceJobStatusText")->font();
  EXPECT_EQ(line, host.findChild<QLabel*>("workspaceJobStatusIndicator")->font());
  EXPECT_EQ(line.family(), host.font().family());
  EXPECT_LT(line.pointSizeF(), host.font().pointSizeF());
  footer_button->click();
  EXPECT_TRUE(model.workspace().show_job_status());
  ASSERT_TRUE(host.footer->popover());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(host.footer->popover()));
  EXPECT_TRUE(host.findChild<QLabel*>("workspaceJobStatusChevronDown"));
  EXPECT_NE(chevron(), pointing_up);
  shot(*host.footer->popover(), "job-activity");
  // Escape dismisses the popover, and the model hears of it.
  QTest::keyClick(host.footer->popover(), Qt::Key_Escape);
  ASSERT_TRUE(spin_until([&] { return !model.workspace().show_job_status(); }));
  EXPECT_FALSE(host.footer->popover());
  EXPECT_TRUE(host.findChild<QLabel*>("workspaceJobStatusChevronUp"));
  EXPECT_EQ(chevron(), pointing_up);

  // A screen video beside it, of a region dragged on the overlay.
  model.workspace().set_section(WorkspaceSection::screen);
  model.toggle_screen_video();
  RegionSelectionView* overlay = nullptr;
  ASSERT_TRUE(spin_until([&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* view = qobject_cast<RegionSelectionView*>(widget);
      if (view && view->isVisible() && !view->finished()) overlay = view;
    }
    return overlay != nullptr;
  }));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay));
  // Picking the target already shows the screen's row.
  auto* screen = host.findChild<QWidget*>("captureActivity_screen");
  ASSERT_TRUE(screen);
  EXPECT_TRUE(screen->isVisible());
  QTest::mousePress(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(40, 60));
  QTest::mouseMove(overlay, QPoint(200, 160));
  QTest::mouseRelease(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(200, 160));
  ASSERT_TRUE(spin_until([&] { return model.screen().active_screen_id().has_value(); }));
  const std::string screen_id = *model.screen().active_screen_id();
  ASSERT_TRUE(spin_until([&] { return shown(host, "captureActivityElapsed_screen") == "00:01"; }));
  EXPECT_LT(audio->x(), screen->x());
  EXPECT_GT(check_texts(host, language, true), 0);
  shot(host, "two-captures");

  host.findChild<QToolButton*>("captureActivityStop_screen")->click();
  ASSERT_TRUE(spin_until([&] {
    const bridge::CaptureItem* item = model.library().item(screen_id);
    return !model.screen().active_screen_id() && item && item->state == bridge::ScreenState::ready;
  }));
  ASSERT_TRUE(spin_until([&] {
    auto* row = host.findChild<QWidget*>("captureActivity_screen");
    return !row || !row->isVisible();
  }));
  EXPECT_EQ(model.recording().recording_id(), recording_id);
  EXPECT_TRUE(audio->isVisible());
  const QString before = shown(host, "captureActivityElapsed_audio");
  ASSERT_TRUE(spin_until([&] { return shown(host, "captureActivityElapsed_audio") != before; }));

  host.findChild<QToolButton*>("captureActivityStop_audio")->click();
  ASSERT_TRUE(spin_until([&] { return saved_recording(model, recording_id) != nullptr; }));
  ASSERT_TRUE(spin_until([&] { return !host.activity->isVisible(); }));
  EXPECT_FALSE(model.screen().active_screen_id());
}

// An undecided capture: the question is put off, the review button under the banners brings it
// back, and Return keeps the capture, Keep being the default.
TEST_F(WorkspaceBarsTest, AnUndecidedCaptureShowsItsReviewButtonWhichAsksAgainAndReturnKeeps) {
  const DisplayLanguage language = DisplayLanguage::english;
  AppModel model(settings(), dependencies());
  BarsHost host(model, language);
  show_started(host, model);
  ASSERT_EQ(model.library().save_behavior(), bridge::SaveBehavior::ask);
  auto* review = host.findChild<QPushButton*>("captureReviewButton");
  ASSERT_TRUE(review);
  EXPECT_FALSE(review->isVisible());

  const std::string id = start_recording(model);
  spin(std::chrono::milliseconds(1000));
  model.toggle_capture();
  ASSERT_TRUE(spin_until([&] { return bars_question(host) != nullptr; }));
  bars_question(host)->findChild<QPushButton*>("captureRetentionLater")->click();
  ASSERT_TRUE(spin_until([&] { return bars_question(host) == nullptr && review->isVisible(); }));
  EXPECT_EQ(model.workspace().selected_recording_id(), id);
  EXPECT_EQ(review->text(), resolve_text(screen_text("captureRetention.review"), language));
  EXPECT_FALSE(host.findChild<QLabel*>("captureRemovalState")->isVisible());
  EXPECT_FALSE(host.findChild<QWidget*>("captureRemovalFailedRow")->isVisible());
  EXPECT_GT(check_texts(host, language, true), 0);
  shot(host, "review");
  // Rows of the selected capture belong to its section.
  model.workspace().set_section(WorkspaceSection::manual);
  EXPECT_FALSE(review->isVisible());
  model.workspace().set_section(WorkspaceSection::recording);
  EXPECT_TRUE(review->isVisible());

  review->click();
  ASSERT_TRUE(spin_until([&] { return bars_question(host) != nullptr; }));
  QTest::keyClick(bars_question(host), Qt::Key_Return);
  ASSERT_TRUE(spin_until([&] {
    const bridge::CaptureItem* item = model.library().item(id);
    return item && item->media_retention == bridge::MediaRetentionState::saved;
  }));
  ASSERT_TRUE(spin_until([&] { return !review->isVisible(); }));
}

// A start that fails shows its issue with a retry; the retry starts again and the row goes.
TEST_F(WorkspaceBarsTest, AFailedStartShowsItsIssueAndRetryStartsAgain) {
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    // A library of its own per language: the first one's engine may still hold its folder.
    AppStartupDependencies startup = dependencies(language_code(language));
    auto make_client = startup.make_client;
    auto attempts = std::make_shared<int>(0);
    startup.make_client = [make_client, attempts](const fs::path& directory)
        -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
      if ((*attempts)++ == 0) return std::unexpected(bridge::EngineFailure::failed("disk gone"));
      return make_client(directory);
    };
    AppModel model(settings(), std::move(startup));
    BarsHost host(model, language);
    host.show();
    model.start();
    auto* row = host.findChild<QWidget*>("startupIssueRow");
    auto* retry = host.findChild<QPushButton*>("retryStartupButton");
    ASSERT_TRUE(row && retry);
    ASSERT_TRUE(spin_until([&] { return row->isVisible() && !model.is_initializing(); }));
    EXPECT_TRUE(retry->isVisible());
    EXPECT_EQ(retry->text(),
              resolve_text(text_ref("Workspace", "workspace.retryStartup"), language));
    EXPECT_GT(check_texts(host, language, true), 0);
    retry->click();
    ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
    EXPECT_FALSE(row->isVisible());
    EXPECT_FALSE(host.findChild<QWidget*>("startupProgress")->isVisible());
  }
}

// A sharing dialog of the desktop that the user declined, as the Wayland backend reports the
// portal's answer to it, is said in the screen section's banner in the window's language, and
// goes when the next screenshot starts.
TEST_F(WorkspaceBarsTest, ADeclinedSharingDialogIsSaidInTheScreenBanner) {
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    SCOPED_TRACE(language_code(language).toStdString());
    auto backend = std::make_shared<platform::screen::testing::ListingScreenBackend>(
        platform::screen::BackendKind::wayland_portal,
        std::vector<platform::screen::DisplayInfo>{{5, "HEADLESS-1", {0, 0, 640, 480}, 1, true}});
    backend->refuse_with(platform::screen::kScreenSharingDeclinedText);
    AppStartupDependencies startup =
        LiveWindowTest::dependencies(testing::LiveScreen::none, language_code(language));
    startup.screen_capture =
        [backend](bridge::EngineClient* client) -> QCoro::Task<ScreenCaptureSetup> {
      auto video = platform::media::make_native_video_codec();
      auto installing = client->install_visual_providers(nullptr, video);
      const auto installed = co_await installing;
      ScreenCaptureSetup setup;
      setup.backend = backend;
      if (!installed) {
        setup.failure = installed.error().message();
        co_return setup;
      }
      setup.coordinator = platform::screen::ScreenCaptureCoordinator::create(
          {client, std::make_shared<platform::screen::ScreenFrameStore>(), video, backend, nullptr,
           nullptr});
      co_return setup;
    };
    AppModel model(settings(), std::move(startup));
    BarsHost host(model, language, true);
    show_started(host, model);
    model.workspace().set_section(WorkspaceSection::screen);
    model.screen().set_screenshot_target(ScreenshotTargetMode::display);
    ASSERT_TRUE(spin_until([&] { return model.screen().can_capture(); }));
    const QString declined =
        resolve_text(text_ref("Screen", "screenPermission.declined"), language);
    auto* banner = host.findChild<QWidget*>("screenshotIssueBanner");
    ASSERT_TRUE(banner);
    const auto says_declined = [&] {
      for (const QLabel* label : banner->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text() == declined) return true;
      }
      return false;
    };
    model.screen().take_screenshot();
    ASSERT_TRUE(spin_until([&] { return banner->isVisible() && says_declined(); }));
    EXPECT_TRUE(model.screen().screenshot_needs_permission());
    // Said once in the window: the section under the banners does not repeat it.
    int shown = 0;
    for (const QLabel* label : host.findChildren<QLabel*>()) {
      if (label->isVisible() && label->text() == declined) ++shown;
    }
    EXPECT_EQ(shown, 1);
    EXPECT_GT(check_texts(host, language, true), 0);
    shot(host, QStringLiteral("declined-%1").arg(language_code(language)));
    // The next screenshot starts afresh.
    backend->refuse_with(platform::screen::kContentUnavailableText);
    model.screen().take_screenshot();
    ASSERT_TRUE(spin_until([&] {
      return model.screen().screenshot_phase() == ScreenCapturePhase::idle &&
             model.screen().screenshot_error() && !says_declined();
    }));
    EXPECT_FALSE(model.screen().screenshot_needs_permission());
  }
}

}  // namespace
}  // namespace pellix::app

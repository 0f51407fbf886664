// The screen road through the window on the test's own X display: the video button opens the
// region overlay, a dragged region is recorded for a few seconds through the real engine and the
// real X11 capture, the stop saves the capture with its video into the library, and the
// capture's detail plays that video with its picture, and the keep-or-discard question and a
// settings popover opened after it are drawn on the display. A screenshot of the display is listed
// in the window's sidebar with nothing drawn over that list and the empty-state text gone, and the
// words on the screen are read by the real recognizer into the capture's original-text tab with
// no analysis failure. A running video's sidebar row counts its length, and a video of another
// application's window plays on the first Play after it was kept.

#include "views/screen_section.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFont>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#include <filesystem>

#include "models/app_model.h"
#include "models/testing/engine_models.h"
#include "platform/media/video_test_support.h"
#include "platform/pulse/pulse_test_server.h"
#include "platform/screen/testing/screen_test_support.h"
#include "views/analysis_output_view.h"
#include "views/application_window_picker_panel.h"
#include "views/capture_sidebar.h"
#include "views/issue_view.h"
#include "views/main_window.h"
#include "views/region_selection.h"
#include "views/testing/region_overlay.h"
#include "views/testing/sidebar_delete.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using testing::spin;
using testing::spin_until;

// The share of the rectangle's pixels that are (nearly) black.
double screenshot_test_black_share(const QImage& image, const QRect& rect) {
  const QRect inside = rect.intersected(image.rect());
  if (inside.isEmpty()) return 0.0;
  qint64 black = 0;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (qRed(pixel) < 24 && qGreen(pixel) < 24 && qBlue(pixel) < 24) ++black;
    }
  }
  return static_cast<double>(black) / static_cast<double>(inside.width() * inside.height());
}

// The share of a top-level's pixels that X shows black, read back from the display server
// itself: a window that was mapped but never drawn is black there however its widgets look.
double black_share_on_display(QWidget* top_level) {
  if (!QTest::qWaitForWindowExposed(top_level)) return 1.0;
  double share = 1.0;
  spin_until([&] {
    const QImage drawn = top_level->screen()->grabWindow(top_level->winId()).toImage();
    share = screenshot_test_black_share(drawn, drawn.rect());
    return share < 0.5;
  });
  return share;
}

class ScreenWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::application();
    output_ = qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir_.path());
  }

  AppStartupDependencies dependencies() {
    // A capture without sound needs no audio devices.
    AppStartupDependencies startup = testing::engine_startup(dir_, nullptr);
    startup.screen_capture = [](bridge::EngineClient* client) {
      return make_session_screen_capture(client, nullptr);
    };
    return startup;
  }

  // The window in the middle of the display, started, on the screen section.
  static void show_in_the_middle(MainWindow& window, AppModel& model) {
    window.setGeometry(200, 150, 900, 600);
    window.show();
    model.start();
    ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
    model.workspace().set_section(WorkspaceSection::screen);
  }

  // Starts a video of the window `window_id` through the video button and the window picker, as
  // the user picks it from its card.
  static void start_window_video(MainWindow& window, AppModel& model, QPushButton& video,
                                 std::uint32_t window_id) {
    model.screen().set_video_target(VideoTargetMode::window);
    ASSERT_TRUE(spin_until([&] { return video.isVisible() && video.isEnabled(); }));
    video.click();
    ApplicationWindowPickerPanel* panel = nullptr;
    ASSERT_TRUE(spin_until([&] {
      panel = window.findChild<ApplicationWindowPickerPanel*>();
      return panel && panel->isVisible() && panel->model() && !panel->model()->is_loading();
    }));
    auto* cards = panel->findChild<QListWidget*>("screenPickerWindowPreviews");
    ASSERT_TRUE(cards);
    ASSERT_TRUE(spin_until([&] {
      for (int i = 0; i < cards->count(); ++i) {
        if (cards->item(i)->data(Qt::UserRole + 1).toUInt() == window_id) {
          cards->setCurrentRow(i);
          return true;
        }
      }
      return false;
    }));
    panel->findChild<QPushButton*>("screenPickerChoose")->click();
    ASSERT_TRUE(spin_until([&] { return model.screen().active_screen_id().has_value(); }));
  }

  // Spots all over the window, away from its edges, in display coordinates.
  static std::vector<QPoint> spots_over(const QWidget& window) {
    const QRect placed(window.mapToGlobal(QPoint(0, 0)), window.size());
    std::vector<QPoint> spots;
    for (int i = 1; i < 4; ++i) {
      for (int j = 1; j < 4; ++j) {
        spots.emplace_back(placed.x() + placed.width() * i / 4,
                           placed.y() + placed.height() * j / 4);
      }
    }
    return spots;
  }

  // The region overlay, opened by the toolbar's video button `video`.
  static RegionSelectionView* open_video_overlay(QPushButton& video) {
    EXPECT_TRUE(spin_until([&] { return video.isVisible() && video.isEnabled(); }));
    video.click();
    RegionSelectionView* overlay = nullptr;
    EXPECT_TRUE(spin_until([&] { return (overlay = testing::open_region_overlay()) != nullptr; }));
    if (overlay) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(overlay));
    }
    return overlay;
  }

  void shot(QWidget& window, const QString& name) {
    window.grab().save(QDir(output_).filePath(QStringLiteral("screen-%1.png").arg(name)));
  }

  QTemporaryDir dir_;
  QString output_;
};

TEST_F(ScreenWindowTest, ARegionRecordedThroughTheWindowIsSavedWithItsVideoAndPlaysItsPicture) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  AppModel model(SettingsStore(dir_.filePath("settings.json")), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  model.workspace().set_section(WorkspaceSection::screen);
  auto* video = window.findChild<QPushButton*>("workspaceVideoButton");
  ASSERT_TRUE(video);
  ASSERT_TRUE(spin_until([&] { return video->isVisible() && video->isEnabled(); }));
  EXPECT_EQ(model.screen().capture_system(), platform::screen::BackendKind::x11);
  EXPECT_EQ(video->text(), "Start screen recording");

  video->click();
  RegionSelectionView* overlay = nullptr;
  ASSERT_TRUE(spin_until([&] { return (overlay = testing::open_region_overlay()) != nullptr; }));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay));
  EXPECT_EQ(video->text(), "Cancel screen recording");
  QTest::mousePress(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(40, 60));
  QTest::mouseMove(overlay, QPoint(200, 160));
  QTest::mouseMove(overlay, QPoint(360, 300));
  QTest::mouseRelease(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(360, 300));
  ASSERT_TRUE(spin_until([&] { return model.screen().active_screen_id().has_value(); }));
  const std::string id = *model.screen().active_screen_id();
  EXPECT_EQ(video->text(), "Stop screen recording");
  // The new capture is selected once the library has read it.
  EXPECT_TRUE(spin_until([&] { return model.workspace().selected_screen_id() == id; }));
  spin(std::chrono::milliseconds(3000));
  shot(window, "recording");
  video->click();
  const bridge::CaptureItem* saved = nullptr;
  ASSERT_TRUE(spin_until([&] {
    saved = model.library().item(id);
    return !model.screen().active_screen_id() && saved &&
           saved->state == bridge::ScreenState::ready && saved->video_path.has_value();
  }));
  EXPECT_FALSE(model.screen().video_error());
  EXPECT_GE(saved->duration_ns, 2'000'000'000U);
  ASSERT_TRUE(std::filesystem::exists(*saved->video_path));
  EXPECT_GT(std::filesystem::file_size(*saved->video_path), 0U);
  ASSERT_TRUE(saved->target.has_value());
  EXPECT_EQ(saved->target->rect, (bridge::ScreenRect{40, 60, 320, 240}));

  // The detail plays the capture's video with its picture.
  ASSERT_TRUE(spin_until([&] { return testing::sidebar_lists(window, id); }));
  EXPECT_EQ(testing::sidebar_entries(window), 1U);
  auto* play = window.findChild<QPushButton*>("screenPlayButton");
  ASSERT_TRUE(play);
  ASSERT_TRUE(spin_until([&] { return play->isVisible() && play->isEnabled(); }));
  auto* surface = window.findChild<QVideoWidget*>("screenVideo");
  ASSERT_TRUE(surface);
  int frames = 0;
  QSize frame_size;
  QObject::connect(surface->videoSink(), &QVideoSink::videoFrameChanged,
                   [&](const QVideoFrame& frame) {
                     if (!frame.isValid()) return;
                     ++frames;
                     frame_size = frame.size();
                   });
  play->click();
  ASSERT_TRUE(spin_until([&] { return frames > 0; }));
  EXPECT_TRUE(surface->isVisible());
  EXPECT_FALSE(play->isVisible());
  EXPECT_EQ(frame_size, QSize(320, 240));
  shot(window, "playing");

  // Once a video has played, the keep-or-discard question and a settings popover opened over
  // the window are still drawn on the display, not left as black boxes over the list.
  QDialog* question = nullptr;
  ASSERT_TRUE(spin_until([&] {
    question = window.findChild<QDialog*>("captureSaveConfirmation");
    return question && question->isVisible();
  }));
  EXPECT_LT(black_share_on_display(question), 0.5) << "the question shows as a black box";
  window.findChild<QPushButton*>("captureRetentionSave")->click();
  ASSERT_TRUE(spin_until([&] { return !model.library().decision(); }));
  model.workspace().toggle_capture_settings(CaptureSettingsKind::video);
  QWidget* popover = nullptr;
  ASSERT_TRUE(spin_until([&] {
    popover = window.findChild<QWidget*>("videoSettingsButtonPopover");
    return popover && popover->isVisible();
  }));
  EXPECT_LT(black_share_on_display(popover), 0.5) << "the settings popover shows as a black box";
}

TEST_F(ScreenWindowTest, AScreenshotIsListedWithNothingOverTheListAndItsTextIsRecognized) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  // Words the recognizer reads reliably, large and black on white under the window, on a
  // white screen, in another application's window: the screenshot leaves the app's own out.
  platform::screen::testing::TestWindow words(qEnvironmentVariable("DISPLAY").toStdString(),
                                              "PellixWords", "Words", 0, 0, 1280, 900, 0,
                                              "Quarterly budget meeting");
  ASSERT_TRUE(words.ready());

  AppModel model(SettingsStore(dir_.filePath("settings.json")), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.setGeometry(0, 0, 1280, 600);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  model.workspace().set_section(WorkspaceSection::screen);
  model.screen().set_screenshot_target(ScreenshotTargetMode::display);
  auto* section = window.findChild<ScreenSection*>();
  ASSERT_TRUE(section);
  auto* empty = section->findChild<QLabel*>("screenEmpty");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(spin_until([&] { return empty->isVisible(); }));

  auto* button = window.findChild<QPushButton*>("workspaceScreenshotButton");
  ASSERT_TRUE(button);
  ASSERT_TRUE(spin_until([&] { return button->isVisible() && button->isEnabled(); }));
  button->click();
  auto* sidebar = window.findChild<CaptureSidebar*>("captureSidebar");
  ASSERT_TRUE(sidebar);
  QTreeView* list = sidebar->list();
  ASSERT_TRUE(spin_until([&] {
    return testing::sidebar_entries(window) == 1 && model.screen().snapshot() &&
           model.screen().screenshot_phase() == ScreenCapturePhase::idle;
  }));
  EXPECT_FALSE(model.screen().screenshot_error().has_value())
      << model.screen().screenshot_error()->details.value_or(QString()).toStdString();
  auto* issue = window.findChild<QWidget*>("screenshotIssueBanner");
  ASSERT_TRUE(issue);
  EXPECT_FALSE(issue->isVisible());

  // The page as it is drawn, after every pending layout and paint.
  QTest::qWait(300);
  EXPECT_FALSE(empty->isVisible());
  const QImage page = window.grab().toImage();
  page.save(QDir(output_).filePath(QStringLiteral("screen-screenshot.png")));
  const QRect over_list(list->mapTo(&window, QPoint(0, 0)), list->size());
  EXPECT_LT(screenshot_test_black_share(page, over_list), 0.05)
      << "something black is drawn over the capture list";
  // The display shows what X draws, native child windows included.
  const QPoint origin = list->mapToGlobal(QPoint(0, 0));
  const QImage shown = window.screen()
                           ->grabWindow(0, origin.x(), origin.y(), list->width(), list->height())
                           .toImage();
  shown.save(QDir(output_).filePath(QStringLiteral("screen-screenshot-display.png")));
  EXPECT_LT(screenshot_test_black_share(shown, shown.rect()), 0.05)
      << "the display shows something black over the capture list";
  const QRect visible_empty(empty->mapTo(section, QPoint(0, 0)), empty->size());
  EXPECT_FALSE(empty->isVisibleTo(section)) << "the empty-state text stays under the detail at "
                                            << visible_empty.x() << "," << visible_empty.y();

  // The words on the screen reach the capture's original-text tab.
  model.workspace().set_screen_tab(ScreenDetailTab::original);
  auto* text = section->findChild<QPlainTextEdit*>("screenAnalysisText");
  ASSERT_TRUE(text);
  EXPECT_TRUE(spin_until(
      [&] { return text->toPlainText().contains(QStringLiteral("budget"), Qt::CaseInsensitive); },
      std::chrono::milliseconds(60000)))
      << text->toPlainText().toStdString();
  EXPECT_FALSE(model.screen().screenshot_error().has_value());
  // The read text's conditions: the box every analysis page shows, closed until it is opened.
  auto* conditions = section->findChild<AnalysisConditionsView*>("screenAnalysisConditions");
  ASSERT_TRUE(conditions);
  ASSERT_TRUE(spin_until([&] { return conditions->isVisible(); }));
  EXPECT_FALSE(conditions->is_expanded());
  auto* toggle = conditions->findChild<QToolButton*>("analysisConditionsToggle");
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->text(), "Conditions");
  toggle->click();
  EXPECT_TRUE(conditions->is_expanded());
  QStringList rows;
  const auto read_rows = [&] {
    rows.clear();
    for (const QLabel* row : conditions->findChildren<QLabel*>()) {
      if (row->isVisible() && !row->text().isEmpty()) rows << row->text();
    }
    return rows.contains(QStringLiteral("Model")) && rows.contains(QStringLiteral("Made"));
  };
  // The text was read on this machine: the box names the model row and when it was made (the
  // conditions are read after the text, so they may come a moment later).
  (void)spin_until(read_rows);
  EXPECT_TRUE(rows.contains(QStringLiteral("Model"))) << rows.join(" | ").toStdString();
  EXPECT_TRUE(rows.contains(QStringLiteral("Made"))) << rows.join(" | ").toStdString();
  // With its text read, the tab offers to regenerate it, and Copy puts the whole text on the
  // clipboard in place of what it held.
  auto* analyze = section->findChild<QPushButton*>("screenAnalyze");
  ASSERT_TRUE(analyze);
  EXPECT_EQ(analyze->text(), "Regenerate");
  QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
  auto* copy = section->findChild<QPushButton*>("screenCopy");
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->isVisible());
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), text->toPlainText());
}

// A screenshot's translation that cannot run on this machine (the on-device translator a fresh
// settings file chooses) fails saying why, in the window's language, not with a bare state.
TEST_F(ScreenWindowTest, AScreenshotsTranslationThatCannotRunHereSaysWhyInTheWindowsLanguage) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  platform::screen::testing::TestWindow words(qEnvironmentVariable("DISPLAY").toStdString(),
                                              "PellixWords", "Words", 0, 0, 1280, 900, 0,
                                              "Quarterly budget meeting");
  ASSERT_TRUE(words.ready());
  struct Case {
    DisplayLanguage language;
    QString headline;
    QString reason;  // a part of the reason's sentence
  };
  const Case kCases[] = {
      {DisplayLanguage::english, "The analysis failed.", "cannot run on this device"},
      {DisplayLanguage::japanese, QString::fromUtf8("解析に失敗しました。"),
       QString::fromUtf8("このデバイスでは実行できません")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.headline.toStdString());
    QTemporaryDir library;
    AppStartupDependencies startup = testing::engine_startup(library, nullptr);
    startup.screen_capture = [](bridge::EngineClient* client) {
      return make_session_screen_capture(client, nullptr);
    };
    AppModel model(SettingsStore(library.filePath("settings.json")), std::move(startup));
    MainWindow window(model, c.language);
    window.setGeometry(0, 0, 1280, 600);
    window.show();
    model.start();
    ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
    model.workspace().set_section(WorkspaceSection::screen);
    model.screen().set_screenshot_target(ScreenshotTargetMode::display);
    bridge::ScreenSettings settings = model.screen().settings();
    settings.translate = true;
    model.screen().set_settings(settings);
    auto* button = window.findChild<QPushButton*>("workspaceScreenshotButton");
    ASSERT_TRUE(button);
    ASSERT_TRUE(spin_until([&] { return button->isVisible() && button->isEnabled(); }));
    button->click();
    ASSERT_TRUE(spin_until([&] {
      return model.screen().snapshot() &&
             model.screen().screenshot_phase() == ScreenCapturePhase::idle;
    }));
    ASSERT_TRUE(spin_until(
        [&] {
          const auto translation =
              model.screen().latest_execution(bridge::ArtifactContract::plain_translation);
          return translation && translation->state == bridge::AnalysisJobState::failed;
        },
        std::chrono::milliseconds(60000)));
    model.workspace().set_screen_tab(ScreenDetailTab::translation);
    auto* analysis = window.findChild<QWidget*>("screenAnalysis");
    ASSERT_TRUE(analysis);
    QStringList shown;
    const auto reason_shown = [&] {
      shown.clear();
      for (const IssueView* issue : analysis->findChildren<IssueView*>()) {
        const auto* headline = issue->findChild<QLabel*>("issueHeadline");
        const auto* details = issue->findChild<QLabel*>("issueDetails");
        if (!issue->isVisible() || !headline || !details) continue;
        shown << headline->text() + " / " + details->text();
        if (headline->text() == c.headline && details->text().contains(c.reason)) return true;
      }
      return false;
    };
    EXPECT_TRUE(spin_until(reason_shown)) << "issues shown: " << shown.join(" | ").toStdString();
    shot(window, QStringLiteral("translation-failure-%1").arg(static_cast<int>(c.language)));
  }
}

// A picture of the display shows what the user looks at, not the app taking it: where the
// window is, the saved screenshot shows the other application's window under it.
TEST_F(ScreenWindowTest, ADisplayScreenshotLeavesTheAppsOwnWindowOut) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  namespace screen_testing = platform::screen::testing;
  screen_testing::TestWindow under(qEnvironmentVariable("DISPLAY").toStdString(), "PellixUnder",
                                   "Under the window", 0, 0, 1280, 900, 0);
  ASSERT_TRUE(under.ready());
  AppModel model(SettingsStore(dir_.filePath("settings.json")), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_in_the_middle(window, model);
  model.screen().set_screenshot_target(ScreenshotTargetMode::display);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const std::vector<QPoint> spots = spots_over(window);
  const auto shows_under = [&](const QImage& picture, const QPoint& at) {
    return screen_testing::near(picture.pixel(at) & 0xFFFFFF,
                                screen_testing::pattern_colour(0, 1280, 900, at.x(), at.y()), 12);
  };
  // On the display the window covers the other one.
  const QImage display = window.screen()->grabWindow(0).toImage();
  int covered = 0;
  for (const QPoint& at : spots) covered += shows_under(display, at) ? 0 : 1;
  ASSERT_GE(covered, 7) << "the window does not cover the other one on the display";

  auto* button = window.findChild<QPushButton*>("workspaceScreenshotButton");
  ASSERT_TRUE(button);
  ASSERT_TRUE(spin_until([&] { return button->isVisible() && button->isEnabled(); }));
  button->click();
  std::optional<std::string> path;
  ASSERT_TRUE(spin_until([&] {
    const auto& snapshot = model.screen().snapshot();
    if (snapshot && snapshot->item.image_path &&
        model.screen().screenshot_phase() == ScreenCapturePhase::idle) {
      path = snapshot->item.image_path;
    }
    return path.has_value();
  })) << (model.screen().screenshot_error()
              ? model.screen().screenshot_error()->details.value_or(QString()).toStdString()
              : std::string("no screenshot"));
  const QImage saved(QString::fromStdString(*path));
  ASSERT_FALSE(saved.isNull()) << *path;
  ASSERT_EQ(saved.size(), QSize(1280, 900));
  saved.save(QDir(output_).filePath(QStringLiteral("screen-left-out.png")));
  for (const QPoint& at : spots) {
    EXPECT_TRUE(shows_under(saved, at)) << "the window's pixels at " << at.x() << "," << at.y()
                                        << ": " << std::hex << saved.pixel(at);
  }
  // The window is back on the display as it was.
  EXPECT_TRUE(window.isVisible());
  // Closed as a user closes it, so the engine shuts down and waits for the screenshot's text
  // recognition: a model dropped with the window leaves that recognition running on its thread
  // while the test program exits, and Tesseract's statics go from under it. The quit first asks
  // whether to keep the screenshot, in a dialog of its own loop, which the timer answers.
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, &window, [&window] {
    auto* alert = window.findChild<QMessageBox*>("captureShutdownAlert");
    if (alert == nullptr || !alert->isVisible()) return;
    if (auto* save = alert->findChild<QPushButton*>("captureShutdownSave")) save->click();
  });
  answer.start(50);
  window.close();
  EXPECT_TRUE(spin_until([&] { return !window.isVisible(); }));
}

// The same for a video: a region drawn over nearly the whole display while the window is on it is
// recorded with the other application's window where the app's own is.
TEST_F(ScreenWindowTest, AVideoOfTheDisplayLeavesTheAppsOwnWindowOut) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  namespace screen_testing = platform::screen::testing;
  screen_testing::TestWindow under(qEnvironmentVariable("DISPLAY").toStdString(), "PellixUnder",
                                   "Under the window", 0, 0, 1280, 900, 0);
  ASSERT_TRUE(under.ready());
  AppModel model(SettingsStore(dir_.filePath("settings.json")), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_in_the_middle(window, model);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const std::vector<QPoint> spots = spots_over(window);
  // The luma the video holds of the other window's colour there (limited-range BT.709).
  const auto under_luma = [](const QPoint& at) {
    const std::uint32_t rgb = screen_testing::pattern_colour(0, 1280, 900, at.x(), at.y());
    const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return 16.0 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219.0 / 255.0;
  };
  const auto luma_of = [](QRgb pixel) {
    return 16.0 + (0.2126 * qRed(pixel) + 0.7152 * qGreen(pixel) + 0.0722 * qBlue(pixel)) *
                      219.0 / 255.0;
  };
  // On the display the window covers the other one, in colours a video tells apart.
  const QImage display = window.screen()->grabWindow(0).toImage();
  int covered = 0;
  for (const QPoint& at : spots) {
    covered += std::abs(luma_of(display.pixel(at)) - under_luma(at)) > 30 ? 1 : 0;
  }
  ASSERT_GE(covered, 7) << "the window does not cover the other one on the display";

  auto* video = window.findChild<QPushButton*>("workspaceVideoButton");
  ASSERT_TRUE(video);
  RegionSelectionView* overlay = open_video_overlay(*video);
  ASSERT_TRUE(overlay);
  // Not at 0, 0: QTest presses a widget's middle for a null point.
  const QPoint from = overlay->mapFromGlobal(QPoint(2, 2));
  // An even size: the video is not scaled.
  const QPoint to = overlay->mapFromGlobal(QPoint(1242, 882));
  QTest::mousePress(overlay, Qt::LeftButton, Qt::NoModifier, from);
  QTest::mouseMove(overlay, (from + to) / 2);
  QTest::mouseMove(overlay, to);
  QTest::mouseRelease(overlay, Qt::LeftButton, Qt::NoModifier, to);
  ASSERT_TRUE(spin_until([&] { return model.screen().active_screen_id().has_value(); }));
  const std::string id = *model.screen().active_screen_id();
  // Two seconds recorded, as the activity bar counts them.
  ASSERT_TRUE(spin_until([&] {
    auto* elapsed = window.findChild<QLabel*>("captureActivityElapsed_screen");
    return elapsed && elapsed->isVisible() && elapsed->text() >= QStringLiteral("00:02");
  }));
  video->click();
  const bridge::CaptureItem* saved = nullptr;
  ASSERT_TRUE(spin_until([&] {
    saved = model.library().item(id);
    return !model.screen().active_screen_id() && saved &&
           saved->state == bridge::ScreenState::ready && saved->video_path.has_value();
  }));
  ASSERT_TRUE(saved->target.has_value());
  const bridge::ScreenRect region = saved->target->rect;
  const auto pictures = platform::media::video_testing::decode_pictures(*saved->video_path);
  ASSERT_FALSE(pictures.empty());
  const auto& last = pictures.back();
  ASSERT_EQ(last.width, static_cast<int>(region.width));
  for (const QPoint& at : spots) {
    const int x = at.x() - static_cast<int>(region.x);
    const int y = at.y() - static_cast<int>(region.y);
    EXPECT_NEAR(last.mean(x, y), under_luma(at), 12)
        << "the window's pixels at " << at.x() << "," << at.y();
  }
  EXPECT_TRUE(window.isVisible());
}

// While a screen video runs, its sidebar row counts its length as the activity bar does, and
// keeps the length the engine saved once it has stopped.
TEST_F(ScreenWindowTest, ARunningScreenVideoCountsItsLengthInItsSidebarRow) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  AppModel model(SettingsStore(dir_.filePath("settings.json")), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_in_the_middle(window, model);
  auto* video = window.findChild<QPushButton*>("workspaceVideoButton");
  ASSERT_TRUE(video);
  RegionSelectionView* overlay = open_video_overlay(*video);
  ASSERT_TRUE(overlay);
  QTest::mousePress(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(40, 60));
  QTest::mouseMove(overlay, QPoint(200, 160));
  QTest::mouseRelease(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(360, 300));
  ASSERT_TRUE(spin_until([&] { return model.screen().active_screen_id().has_value(); }));
  const std::string id = *model.screen().active_screen_id();
  auto* sidebar = window.findChild<CaptureSidebar*>("captureSidebar");
  ASSERT_TRUE(sidebar);
  const auto row_length = [&] {
    return sidebar->rows().index_of(id).data(CaptureSidebarModel::DurationRole).toString();
  };
  const auto text = [](const QString& shown) { return shown.toStdString(); };
  QLabel* elapsed = nullptr;
  ASSERT_TRUE(spin_until([&] {
    elapsed = window.findChild<QLabel*>("captureActivityElapsed_screen");
    return elapsed && elapsed->isVisible() && elapsed->text() >= QStringLiteral("00:02") &&
           testing::sidebar_lists(window, id);
  }));
  EXPECT_EQ(text(row_length()), text(elapsed->text()));
  ASSERT_TRUE(spin_until([&] { return row_length() >= QStringLiteral("00:03"); }))
      << row_length().toStdString();
  video->click();
  ASSERT_TRUE(spin_until([&] {
    const bridge::CaptureItem* saved = model.library().item(id);
    return !model.screen().active_screen_id() && saved &&
           saved->state == bridge::ScreenState::ready;
  }));
  EXPECT_EQ(text(row_length()),
            text(format_elapsed(static_cast<double>(model.library().item(id)->duration_ns) / 1e9)));
  EXPECT_GE(row_length(), QStringLiteral("00:03"));
}

// A video of another application's window, stopped and kept, plays on its first Play: the player
// the press made runs on from the start, and no failure shows.
TEST_F(ScreenWindowTest, AWindowVideoJustKeptPlaysOnItsFirstPlay) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  // The player's sound goes to a sound server, as on the user's desktop: without one its audio
  // output may fail the play ("Failed to connect"), which is not what this test is about.
  platform::pulse::testing::PulseTestServer sound;
  ASSERT_TRUE(sound.ready());
  platform::screen::testing::TestWindow pattern(qEnvironmentVariable("DISPLAY").toStdString(),
                                                "PellixPattern", "Pattern", 40, 40, 320, 240, 1);
  ASSERT_TRUE(pattern.ready());
  AppModel model(SettingsStore(dir_.filePath("settings.json")), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_in_the_middle(window, model);
  auto* video = window.findChild<QPushButton*>("workspaceVideoButton");
  ASSERT_TRUE(video);
  start_window_video(window, model, *video, pattern.window_id());
  if (HasFatalFailure()) return;
  const std::string id = *model.screen().active_screen_id();
  ASSERT_TRUE(spin_until([&] {
    auto* elapsed = window.findChild<QLabel*>("captureActivityElapsed_screen");
    return elapsed && elapsed->isVisible() && elapsed->text() >= QStringLiteral("00:03");
  }));
  video->click();
  ASSERT_TRUE(spin_until([&] { return !model.screen().active_screen_id(); }));
  // Kept through the question, as the user keeps it.
  ASSERT_TRUE(spin_until([&] {
    const bridge::CaptureItem* item = model.library().item(id);
    if (item && item->media_retention == bridge::MediaRetentionState::saved) return true;
    for (auto* sheet : window.findChildren<QDialog*>("captureSaveConfirmation")) {
      if (sheet->isVisible()) sheet->findChild<QPushButton*>("captureRetentionSave")->click();
    }
    return false;
  }));
  ASSERT_TRUE(spin_until([&] { return model.workspace().selected_screen_id() == id; }));
  model.workspace().set_screen_tab(ScreenDetailTab::preview);
  auto* play = window.findChild<QPushButton*>("screenPlayButton");
  ASSERT_TRUE(play);
  ASSERT_TRUE(spin_until([&] { return play->isVisible() && play->isEnabled(); }));
  std::optional<PresentationIssue> failure;
  QObject::connect(&model.playback(), &ObservedModel::changed, &window, [&] {
    if (model.playback().error() && !failure) failure = model.playback().error();
  });
  play->click();
  ASSERT_TRUE(spin_until([&] { return model.playback().position() >= 1.0 || failure; }));
  EXPECT_FALSE(failure) << failure->details.value_or(QString()).toStdString();
  EXPECT_TRUE(model.playback().is_playing() || model.playback().position() >= 1.0);
}

// A window video whose window closes fails saying so; the next video, running well, is not shown
// as that failure any more.
TEST_F(ScreenWindowTest, TheNextScreenVideoRunsWithoutTheLastOnesFailureShown) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  std::optional<platform::screen::testing::TestWindow> pattern;
  pattern.emplace(qEnvironmentVariable("DISPLAY").toStdString(), "PellixPattern", "Pattern", 40, 40,
                  320, 240, 1);
  ASSERT_TRUE(pattern->ready());
  AppModel model(SettingsStore(dir_.filePath("settings.json")), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_in_the_middle(window, model);
  auto* video = window.findChild<QPushButton*>("workspaceVideoButton");
  ASSERT_TRUE(video);
  start_window_video(window, model, *video, pattern->window_id());
  if (HasFatalFailure()) return;
  const std::string first = *model.screen().active_screen_id();
  pattern.reset();
  ASSERT_TRUE(spin_until([&] { return !model.screen().active_screen_id(); }));
  auto* banner = window.findChild<QWidget*>("videoIssueBanner");
  ASSERT_TRUE(banner);
  ASSERT_TRUE(spin_until([&] { return model.screen().video_error() && banner->isVisible(); }))
      << "the closed window's video ended without a failure shown";
  for (auto* sheet : window.findChildren<QDialog*>("captureSaveConfirmation")) {
    if (sheet->isVisible()) sheet->findChild<QPushButton*>("captureRetentionSave")->click();
  }
  ASSERT_TRUE(spin_until([&] { return !model.library().decision(); }));

  model.screen().set_video_target(VideoTargetMode::region);
  RegionSelectionView* overlay = open_video_overlay(*video);
  ASSERT_TRUE(overlay);
  // While the next region is chosen, the last capture's failure is still the one to show.
  ASSERT_TRUE(spin_until([&] { return model.screen().video_error().has_value(); }));
  QTest::mousePress(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(40, 60));
  QTest::mouseMove(overlay, QPoint(200, 160));
  QTest::mouseRelease(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(360, 300));
  ASSERT_TRUE(spin_until([&] {
    return model.screen().active_screen_id() && *model.screen().active_screen_id() != first;
  }));
  EXPECT_TRUE(spin_until([&] { return !model.screen().video_error() && !banner->isVisible(); }))
      << "the running video is shown as failed";
  const std::string second = *model.screen().active_screen_id();
  video->click();
  // Ended once the capture is finished: a stop still on its way when the model goes would go on
  // into the engine client gone with it.
  ASSERT_TRUE(spin_until([&] {
    const bridge::CaptureItem* saved = model.library().item(second);
    return !model.screen().active_screen_id() && saved &&
           saved->state == bridge::ScreenState::ready;
  }));
}

// A window video whose window closes midway keeps what was captured and plays it: its preview
// says the video ended early and why, in the window's language, and never that the capture
// could not be loaded.
TEST_F(ScreenWindowTest, AKeptVideoThatEndedEarlySaysSoAndIsNotCalledUnloadable) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    SCOPED_TRACE(language_code(language).toStdString());
    QTemporaryDir dir;
    std::optional<platform::screen::testing::TestWindow> pattern;
    pattern.emplace(qEnvironmentVariable("DISPLAY").toStdString(), "PellixPattern", "Pattern", 40,
                    40, 320, 240, 1);
    ASSERT_TRUE(pattern->ready());
    AppStartupDependencies startup = testing::engine_startup(dir, nullptr);
    startup.screen_capture = [](bridge::EngineClient* client) {
      return make_session_screen_capture(client, nullptr);
    };
    AppModel model(SettingsStore(dir.filePath("settings.json")), std::move(startup));
    MainWindow window(model, language);
    show_in_the_middle(window, model);
    auto* video = window.findChild<QPushButton*>("workspaceVideoButton");
    ASSERT_TRUE(video);
    start_window_video(window, model, *video, pattern->window_id());
    if (HasFatalFailure()) return;
    const std::string id = *model.screen().active_screen_id();
    ASSERT_TRUE(spin_until([&] {
      auto* elapsed = window.findChild<QLabel*>("captureActivityElapsed_screen");
      return elapsed && elapsed->isVisible() && elapsed->text() >= QStringLiteral("00:02");
    }));
    pattern.reset();
    ASSERT_TRUE(spin_until([&] { return !model.screen().active_screen_id(); }));
    ASSERT_TRUE(spin_until([&] {
      const bridge::CaptureItem* item = model.library().item(id);
      if (item && item->media_retention == bridge::MediaRetentionState::saved) return true;
      for (auto* sheet : window.findChildren<QDialog*>("captureSaveConfirmation")) {
        if (sheet->isVisible()) sheet->findChild<QPushButton*>("captureRetentionSave")->click();
      }
      return false;
    }));
    const bridge::CaptureItem* kept = model.library().item(id);
    ASSERT_TRUE(kept->error && kept->video_path) << "the closed window left no failure to show";
    ASSERT_EQ(kept->state, bridge::ScreenState::ready);
    ASSERT_TRUE(spin_until([&] { return model.workspace().selected_screen_id() == id; }));
    model.workspace().set_screen_tab(ScreenDetailTab::preview);
    auto* issue = window.findChild<QWidget*>("screenCaptureIssue");
    auto* play = window.findChild<QPushButton*>("screenPlayButton");
    ASSERT_TRUE(issue && play);
    ASSERT_TRUE(spin_until([&] { return issue->isVisible() && play->isVisible(); }));
    const QString headline = issue->findChild<QLabel*>("issueHeadline")->text();
    EXPECT_EQ(headline.toStdString(),
              resolve_text(screen_text("screenView.endedEarly"), language).toStdString());
    EXPECT_NE(headline.toStdString(),
              resolve_text(screen_text("screenView.failure"), language).toStdString());
    shot(window, QStringLiteral("ended-early-%1").arg(language_code(language)));
  }
}

// A screen capture whose process is killed is recovered at the next start with its video, and
// the keep-or-discard question comes for it.
TEST_F(ScreenWindowTest, AScreenCaptureKilledMidwayIsRecoveredWithItsVideoAndAsksToBeKept) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  const std::string library = dir_.filePath("library").toStdString();
  const std::string line =
      testing::first_line_then_kill(PELLIX_CAPTURE_KILL_CHILD, {library, "screen"});
  ASSERT_TRUE(line.starts_with("screen ")) << line;
  const std::string id = line.substr(7);

  AppModel model(SettingsStore(dir_.filePath("settings.json")), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  model.start();
  const bridge::CaptureItem* recovered = nullptr;
  ASSERT_TRUE(spin_until(
      [&] {
        recovered = model.library().item(id);
        return recovered && recovered->state == bridge::ScreenState::ready;
      },
      std::chrono::milliseconds(30000)))
      << (recovered ? recovered->error.value_or("") : "not listed");
  EXPECT_TRUE(recovered->recovered);
  ASSERT_TRUE(recovered->video_path) << "what was captured before the kill is lost";
  EXPECT_GT(std::filesystem::file_size(*recovered->video_path), 0U);
  // What the engine had made durable of the five seconds recorded before the kill.
  EXPECT_GE(recovered->duration_ns, 2'000'000'000U);
  EXPECT_TRUE(spin_until([&] {
    const auto& question = model.library().decision();
    return question && question->id == id;
  })) << "no keep-or-discard question for the recovered capture";
  shot(window, "recovered");
}

}  // namespace
}  // namespace pellix::app

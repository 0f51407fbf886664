// The whole window as a new user walks through it, over the real engine, the private PulseAudio
// server and the test's own X display, once per launch language: record ten seconds with live
// transcription (the footer counts the running transcription), play it back with a pause and
// the 15-second skips, start a screen video from the toolbar and stop it from the activity bar,
// keep it from the banner's review button, open a manual input from the sidebar's context menu,
// quit while recording (the question comes and Return keeps recording), then quit and start
// again: the section, the selections, the window's size and the hidden sidebar come back. In
// Japanese no English may be left anywhere the user can see it. Screenshots of the restored
// window, light and dark, at 1280x720 and 1920x1080, go to PELLIX_TEST_OUTPUT.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QStyle>
#include <QTabBar>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QTreeView>
#include <functional>
#include <string>

#include "app/localization.h"
#include "models/job_activity_labels.h"
#include "models/testing/english_speech_only.h"
#include "platform/speech/native_speech.h"
#include "views/capture_sidebar.h"
#include "views/region_selection.h"
#include "views/testing/sidebar_delete.h"
#include "views/testing/window_test.h"
#include "views/text.h"

namespace pellix::app {
namespace {

using testing::check_texts;
using testing::spin;
using testing::spin_until;

struct WalkCase {
  const char* name;
  // LANG as the user's session has it; the window's language follows it as at a real launch.
  const char* lang;
};
const WalkCase kWalkCases[] = {{"english", "en_US.UTF-8"}, {"japanese", "ja_JP.UTF-8"}};

// What may stay in Latin letters whatever the language: the product's name (with the build it
// names), file names and the kinds of file, and key names of a shortcut.
const QRegularExpression& walk_not_language() {
  static const QRegularExpression pattern(QStringLiteral(
      R"(Pellix(?: Dev| Local| Production)?|\b(?:Ctrl|Shift|Alt|Meta)\+\S+|\bPDF\b|[\w.-]*[/~]\S*|[\w-]+\.(?:wav|m4a|mp4|mkv|webm|png|jpe?g|pdf|txt))"));
  return pattern;
}

bool walk_reads_english(QString text) {
  static const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
  if (Qt::mightBeRichText(text)) text = QTextDocumentFragment::fromHtml(text).toPlainText();
  // The program's own name (the application menu's title) is a name too.
  text.remove(QCoreApplication::applicationName());
  return text.remove(walk_not_language()).contains(latin);
}

// Every text on screen under `root` that reads as English: labels, buttons, group and tab titles,
// list choices, tooltips, placeholders, window titles and the menu bar. A widget that shows the
// user's own data (a title, a device name) is left alone, and so is a text that is its table
// entry in `language` (a table may keep a term such as "PDF" as it is).
QStringList walk_english_left(QWidget& root, DisplayLanguage language) {
  QStringList found;
  QList<QWidget*> widgets = root.findChildren<QWidget*>();
  widgets.prepend(&root);
  for (QWidget* widget : widgets) {
    if (!widget->isVisible() || widget->property(kDataProperty).toBool()) continue;
    const QString reference = widget->property(kTextProperty).toString();
    const auto parts = reference.split(QLatin1Char('/'));
    const QString tabled =
        parts.size() == 2 ? resolve_text(text_ref(parts[0], parts[1]), language) : QString();
    QStringList shown = {widget->toolTip()};
    if (widget->isWindow()) shown << widget->windowTitle();
    if (auto* label = qobject_cast<QLabel*>(widget)) shown << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) shown << button->text();
    if (auto* group = qobject_cast<QGroupBox*>(widget)) shown << group->title();
    if (auto* line = qobject_cast<QLineEdit*>(widget)) shown << line->placeholderText();
    if (auto* editor = qobject_cast<QPlainTextEdit*>(widget)) shown << editor->placeholderText();
    if (auto* box = qobject_cast<QComboBox*>(widget)) {
      for (int i = 0; i < box->count(); ++i) shown << box->itemText(i);
    }
    if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
      for (int i = 0; i < tabs->count(); ++i) shown << tabs->tabText(i) << tabs->tabToolTip(i);
    }
    if (qobject_cast<QMenuBar*>(widget) || qobject_cast<QMenu*>(widget)) {
      for (QAction* action : widget->actions()) shown << action->text() << action->toolTip();
    }
    for (const QString& text : shown) {
      if (text.isEmpty() || text == tabled || !walk_reads_english(text)) continue;
      found << QStringLiteral("%1 (%2): %3")
                   .arg(widget->objectName(), QLatin1String(widget->metaObject()->className()),
                        text);
    }
  }
  found.removeDuplicates();
  return found;
}

QPalette walk_dark_palette() {
  QPalette dark;
  const QColor window(45, 45, 48);
  const QColor base(30, 30, 32);
  const QColor text(230, 230, 230);
  dark.setColor(QPalette::Window, window);
  dark.setColor(QPalette::WindowText, text);
  dark.setColor(QPalette::Base, base);
  dark.setColor(QPalette::AlternateBase, window);
  dark.setColor(QPalette::ToolTipBase, base);
  dark.setColor(QPalette::ToolTipText, text);
  dark.setColor(QPalette::Text, text);
  dark.setColor(QPalette::Button, window);
  dark.setColor(QPalette::ButtonText, text);
  dark.setColor(QPalette::BrightText, Qt::red);
  dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
  dark.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
  dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
  dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
  return dark;
}

class WindowWalkTest : public testing::WindowTest, public ::testing::WithParamInterface<WalkCase> {
 protected:
  DisplayLanguage language() {
    LocaleEnvironment session;
    session.lang = QString::fromLatin1(GetParam().lang);
    return launch_language_from(settings(), system_languages(session));
  }

  // The live transcriber of the device (English speech, as this machine has it) and the screen
  // of the test's display.
  AppStartupDependencies walk_dependencies() {
    AppStartupDependencies startup = dependencies(testing::LiveScreen::session);
    startup.make_client = [](const std::filesystem::path& directory) {
      return bridge::EngineClient::create(
          directory, platform::media::make_native_audio_codec(), bridge::AppEnvironment::dev,
          {platform::speech::make_native_transcriber(), nullptr, {}});
    };
    startup.readiness = [](AnalysisModel& analysis) -> QCoro::Task<> {
      analysis.services = testing::english_speech_only();
      co_await analysis.refresh_readiness();
    };
    return startup;
  }

  void shot(QWidget& window, const QString& step) {
    screenshot(window, QStringLiteral("walk-%1-%2").arg(QLatin1String(GetParam().name), step));
  }

  // In Japanese nothing on screen may read as English; every text of the window's own widgets
  // has its table entry (a menu's or a message box's parts are Qt's, their texts set from the
  // tables directly).
  void check_language(QWidget& window, const char* step, bool tagged = true) {
    const DisplayLanguage shown = language();
    if (shown == DisplayLanguage::japanese) {
      EXPECT_EQ(walk_english_left(window, shown).join(QLatin1Char('\n')).toStdString(), "") << step;
    }
    if (tagged) {
      EXPECT_GT(check_texts(window, shown, true), 0) << step;
    }
  }

  static void click(QWidget& window, const char* name) {
    auto* button = find<QAbstractButton>(window, name);
    ASSERT_TRUE(button);
    ASSERT_TRUE(spin_until([&] { return button->isVisible() && button->isEnabled(); })) << name;
    QTest::mouseClick(button, Qt::LeftButton);
  }

  static void show_section(QWidget& window, WorkspaceModel& workspace, WorkspaceSection section) {
    const std::string name = std::string("workspaceSection_").append(raw_value(section));
    click(window, name.c_str());
    ASSERT_EQ(workspace.section(), section);
  }

  static bool transcription_runs(const std::vector<bridge::JobActivityEntry>& jobs) {
    for (const auto& job : jobs) {
      if (job.kind == bridge::JobActivityKind::transcription &&
          (job.phase == bridge::JobActivityPhase::starting ||
           job.phase == bridge::JobActivityPhase::running)) {
        return true;
      }
      if (transcription_runs(job.children)) return true;
    }
    return false;
  }
};

TEST_P(WindowWalkTest, ANewUserWalksTheWholeWindowAndFindsItAgainAfterARestart) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  const DisplayLanguage shown = language();
  ASSERT_EQ(shown, std::string(GetParam().name) == "japanese" ? DisplayLanguage::japanese
                                                              : DisplayLanguage::english);
  const QSize size(1280, 720);
  std::optional<std::string> recording_selected;
  std::optional<std::string> screen_selected;
  {
    AppModel model(settings(), walk_dependencies());
    MainWindow window(model, shown);
    window.resize(size);
    show_started(window, model);
    WorkspaceModel& workspace = model.workspace();
    EXPECT_EQ(workspace.section(), WorkspaceSection::recording);
    check_language(window, "ready");
    shot(window, "1-ready");

    // New recordings are transcribed live, chosen in the record button's settings popover.
    click(window, "recordingSettingsButton");
    auto* timing = window.findChild<QComboBox*>("defaultTranscriptionTiming");
    ASSERT_TRUE(timing);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(timing->window()));
    check_language(*timing->window(), "recording settings");
    shot(*timing->window(), "2-recording-settings");
    const int live = timing->findData(static_cast<int>(bridge::TranscriptionTiming::live));
    ASSERT_GE(live, 0);
    timing->setCurrentIndex(live);
    emit timing->activated(live);
    model.analysis().update_default(&bridge::AnalysisSettings::language,
                                    bridge::RecognitionLanguage::english);
    ASSERT_TRUE(spin_until([&] {
      return model.analysis().defaults().transcription_timing == bridge::TranscriptionTiming::live;
    }));
    QTest::keyClick(timing->window(), Qt::Key_Escape);
    ASSERT_TRUE(spin_until([&] { return !workspace.capture_settings(); }));

    // Ten seconds recorded; meanwhile the footer counts the running transcription.
    click(window, "workspaceCaptureButton");
    ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
    const std::string recording_id = *model.recording().recording_id();
    auto* footer_text = find<QLabel>(window, "workspaceJobStatusText");
    const auto jobs_seen = [&] {
      std::string seen;
      if (const auto& snapshot = model.job_activity().snapshot()) {
        for (const auto& group : snapshot->groups) {
          for (const auto& job : group.jobs) {
            seen += std::string(bridge::raw_value(job.kind)) + '/' +
                    std::to_string(static_cast<int>(job.phase)) + ' ';
          }
        }
      }
      return seen;
    };
    EXPECT_TRUE(spin_until(
        [&] {
          const auto& snapshot = model.job_activity().snapshot();
          if (!snapshot) return false;
          bool transcribing = false;
          for (const auto& group : snapshot->groups) {
            transcribing |= transcription_runs(group.jobs);
          }
          // The capture and the transcription both count as running.
          return transcribing && snapshot->running >= 2 &&
                 footer_text->text() ==
                     resolve_text(job_activity_footer(snapshot, false), language());
        },
        std::chrono::seconds(8)))
        << jobs_seen() << footer_text->text().toStdString();
    EXPECT_TRUE(find<QWidget>(window, "captureActivity_audio")->isVisible());
    check_language(window, "recording");
    shot(window, "3-recording");
    // Ten seconds on the recording's own clock, not since the click: on two loaded cores the
    // capture opened about two seconds after it, and the track then held 8.1 s.
    ASSERT_TRUE(spin_until([&] { return model.recording().elapsed() >= 10.0; }))
        << model.recording().elapsed();
    click(window, "workspaceCaptureButton");
    // The question comes; Return keeps.
    ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
    check_language(*question(window), "question");
    QTest::keyClick(question(window), Qt::Key_Return);
    ASSERT_TRUE(spin_until(
        [&] { return media_of(model, recording_id) == bridge::MediaRetentionState::saved; }));
    ASSERT_TRUE(spin_until([&] { return !model.recording().is_busy(); }));
    EXPECT_EQ(workspace.selected_recording_id(), recording_id);

    // Played back in the playback bar: pause, then the 15-second skips.
    click(window, "playRecording");
    auto* bar = find<QWidget>(window, "sharedPlaybackBar");
    ASSERT_TRUE(spin_until([&] { return bar->isVisible() && model.playback().is_playing(); }));
    const PlaybackModel& playback = model.playback();
    EXPECT_NEAR(playback.duration(), 10.0, 1.5);
    ASSERT_TRUE(spin_until([&] { return playback.position() >= 1.0; }));
    check_language(window, "playing");
    shot(window, "4-playing");
    click(window, "playbackPlayPause");
    EXPECT_FALSE(playback.is_playing());
    click(window, "playbackSeekForward");
    EXPECT_NEAR(playback.position(), playback.duration(), 0.5);
    click(window, "playbackSeekBack");
    EXPECT_DOUBLE_EQ(playback.position(), 0.0);
    EXPECT_EQ(find<QSlider>(window, "playbackSlider")->value(), 0);
    click(window, "playbackStop");
    ASSERT_TRUE(spin_until([&] { return !bar->isVisible(); }));

    // A screen video of a region, started from the toolbar and stopped from the activity bar.
    show_section(window, workspace, WorkspaceSection::screen);
    click(window, "workspaceVideoButton");
    RegionSelectionView* overlay = nullptr;
    ASSERT_TRUE(spin_until([&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* view = qobject_cast<RegionSelectionView*>(widget);
        if (view && view->isVisible() && !view->finished()) overlay = view;
      }
      return overlay != nullptr;
    }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay));
    QTest::mousePress(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(40, 60));
    QTest::mouseMove(overlay, QPoint(300, 240));
    QTest::mouseRelease(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(300, 240));
    ASSERT_TRUE(spin_until([&] { return model.screen().active_screen_id().has_value(); }));
    const std::string screen_id = *model.screen().active_screen_id();
    ASSERT_TRUE(spin_until([&] {
      auto* elapsed = window.findChild<QLabel*>("captureActivityElapsed_screen");
      return elapsed && elapsed->isVisible() && elapsed->text() != QStringLiteral("00:00");
    }));
    check_language(window, "screen video");
    shot(window, "5-screen-video");
    click(window, "captureActivityStop_screen");
    ASSERT_TRUE(spin_until([&] { return !model.screen().active_screen_id(); }));

    // Its question is put off; the banner's review button asks again, and Return keeps.
    ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
    QTest::keyClick(question(window), Qt::Key_Escape);
    ASSERT_TRUE(spin_until([&] { return question(window) == nullptr; }));
    EXPECT_EQ(workspace.selected_screen_id(), screen_id);
    auto* review = find<QPushButton>(window, "captureReviewButton");
    ASSERT_TRUE(spin_until([&] { return review->isVisible(); }));
    check_language(window, "review");
    shot(window, "6-review");
    click(window, "captureReviewButton");
    ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
    QTest::keyClick(question(window), Qt::Key_Return);
    ASSERT_TRUE(spin_until(
        [&] { return media_of(model, screen_id) == bridge::MediaRetentionState::saved; }));
    ASSERT_TRUE(spin_until([&] { return !review->isVisible(); }));

    // A manual input written, left for a new one, and opened again from the sidebar.
    show_section(window, workspace, WorkspaceSection::manual);
    click(window, "manualNewButton");
    auto* body = find<QPlainTextEdit>(window, "manualBodyEditor");
    ASSERT_TRUE(spin_until([&] { return body->isVisible() && !body->isReadOnly(); }));
    QTest::keyClicks(body, "Walk notes");
    ManualInputModel& manual = model.manual();
    ASSERT_TRUE(spin_until([&] { return manual.items().size() == 1; }));
    const std::string manual_id = manual.items()[0].id;
    ASSERT_TRUE(spin_until([&] { return !manual.has_unsaved_changes(); }));
    check_language(window, "manual");
    shot(window, "7-manual");
    click(window, "manualNewButton");
    ASSERT_TRUE(spin_until([&] { return manual.current_input_id() != manual_id; }));
    auto* sidebar = window.findChild<CaptureSidebar*>("captureSidebar");
    ASSERT_TRUE(sidebar);
    QMenu* menu = sidebar->open_menu(manual_id);
    ASSERT_TRUE(menu);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    check_language(*menu, "sidebar menu", false);
    menu->close();
    testing::click_sidebar_row(window, manual_id);
    ASSERT_TRUE(spin_until([&] {
      return workspace.section() == WorkspaceSection::manual &&
             manual.current_input_id() == manual_id &&
             body->toPlainText() == QStringLiteral("Walk notes");
    }));

    // Recording again, the section shown is the screen's, the sidebar is hidden; a quit asks
    // first, and Return keeps recording.
    show_section(window, workspace, WorkspaceSection::recording);
    click(window, "workspaceCaptureButton");
    ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
    show_section(window, workspace, WorkspaceSection::screen);
    click(window, "workspaceSidebarToggle");
    ASSERT_FALSE(workspace.sidebar_shown());
    ASSERT_TRUE(spin_until([&] { return !find<QWidget>(window, "captureSidebar")->isVisible(); }));
    const auto quit_question = [&]() -> QMessageBox* {
      for (auto* box : window.findChildren<QMessageBox*>("quitConfirmation")) {
        if (box->isVisible()) return box;
      }
      return nullptr;
    };
    window.close();
    ASSERT_TRUE(spin_until([&] { return quit_question() != nullptr; }));
    check_language(*quit_question(), "quit question", false);
    shot(*quit_question(), "8-quit-question");
    QTest::keyClick(quit_question(), Qt::Key_Return);
    ASSERT_TRUE(spin_until([&] { return quit_question() == nullptr; }));
    spin(std::chrono::milliseconds(300));
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(model.recording().recording_id().has_value());
    EXPECT_FALSE(model.is_closing());

    recording_selected = workspace.selected_recording_id();
    screen_selected = workspace.selected_screen_id();
    ASSERT_TRUE(recording_selected && screen_selected);
    EXPECT_EQ(screen_selected, screen_id);
    window.close();
    ASSERT_TRUE(spin_until([&] { return quit_question() != nullptr; }));
    quit_question()->findChild<QPushButton*>("confirmQuit")->click();
    ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }));
  }

  // The next start finds the window as it was left.
  AppModel model(settings(), walk_dependencies());
  MainWindow window(model, shown);
  show_started(window, model);
  WorkspaceModel& workspace = model.workspace();
  EXPECT_EQ(window.size(), size);
  EXPECT_EQ(workspace.section(), WorkspaceSection::screen);
  EXPECT_TRUE(find<QWidget>(window, "screenSection")->isVisible());
  EXPECT_FALSE(workspace.sidebar_shown());
  EXPECT_FALSE(find<QWidget>(window, "captureSidebar")->isVisible());
  EXPECT_FALSE(find<QToolButton>(window, "workspaceSidebarToggle")->isChecked());
  ASSERT_TRUE(spin_until([&] {
    return workspace.selected_screen_id() == screen_selected &&
           workspace.selected_recording_id() == recording_selected;
  }));
  click(window, "workspaceSidebarToggle");
  ASSERT_TRUE(spin_until([&] { return find<QWidget>(window, "captureSidebar")->isVisible(); }));
  // The sidebar shows the restored selection of the section.
  auto* restored = window.findChild<CaptureSidebar*>("captureSidebar");
  ASSERT_TRUE(restored);
  EXPECT_TRUE(spin_until([&] {
    return restored->list()->currentIndex() == restored->rows().index_of(*screen_selected);
  }));
  check_language(window, "restored");

  // The whole window in both palettes, at the two sizes a desktop most often has.
  const QPalette light = QApplication::palette();
  for (const bool dark : {false, true}) {
    QApplication::setPalette(dark ? walk_dark_palette() : light);
    for (const QSize at : {QSize(1280, 720), QSize(1920, 1080)}) {
      window.resize(at);
      spin(std::chrono::milliseconds(300));
      shot(window, QStringLiteral("9-%1-%2x%3")
                       .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"))
                       .arg(at.width())
                       .arg(at.height()));
    }
  }
  QApplication::setPalette(light);
  close_window(window);
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowWalkTest, ::testing::ValuesIn(kWalkCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pellix::app

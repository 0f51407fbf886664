// The road a user walks through the whole window, once in English and once in Japanese, over the
// real engine, a private PulseAudio server whose microphone speaks (espeak-ng), the test's own X
// display and a local HTTPS model service: speech recorded and kept, its transcript read and
// summarized by the service; a region and a display screenshot of another application's words,
// their text read; a short video of that application's window chosen in the window picker,
// selected, previewed and played; the sections switched with Ctrl+1..3; a manual input with a PDF
// and a picture dropped on it, submitted for a summary; every settings page opened. Nothing on
// the road may crash, also under AddressSanitizer (CI runs this program in that build).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoro/QCoroTask>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <QTreeView>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#include <filesystem>
#include <string>

#include "models/testing/english_speech_only.h"
#include "pellix_testing/https_test_server.h"
#include "pellix_testing/model_service.h"
#include "platform/documents/document_test_support.h"
#include "platform/screen/testing/screen_test_support.h"
#include "platform/screen/testing/window_manager.h"
#include "platform/speech/native_speech.h"
#include "views/analysis_text_view.h"
#include "views/application_window_picker_panel.h"
#include "views/capture_sidebar.h"
#include "views/manual_section.h"
#include "views/settings_sheet.h"
#include "views/testing/http_engine_client.h"
#include "views/testing/region_overlay.h"
#include "views/testing/window_test.h"

namespace pellix::app {
namespace {

namespace fs = std::filesystem;
namespace docs = platform::documents::testing;
using inference::testing::HttpsTestServer;
using inference::testing::ReceivedRequest;
using inference::testing::TestConnection;
using testing::spin_until;

constexpr const char* kRoadSpeech = "Please bring the notes and the report to the office at nine.";
constexpr const char* kRoadMarkdown = "# Road plan\n\n- Bring the notes\n- Bring the report\n";
constexpr auto kRoadWait = std::chrono::seconds(240);

struct RoadCase {
  const char* name;
  DisplayLanguage language;
  // The desktop's window manager, which puts every window into a frame of its own; none when
  // null.
  const platform::screen::testing::WindowManagerKind* manager = nullptr;
};
const RoadCase kRoadCases[] = {
    {"english", DisplayLanguage::english},
    {"japanese", DisplayLanguage::japanese},
    {"english_window_manager", DisplayLanguage::english, &platform::screen::testing::kOpenbox}};

// A failing case is named, not dumped as bytes.
void PrintTo(const RoadCase& road, std::ostream* out) { *out << road.name; }

class UserRoadTest : public testing::WindowTest, public ::testing::WithParamInterface<RoadCase> {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    // The speech replaces the microphone's tone.
    ASSERT_TRUE(server_.pactl("set-source-mute mic_tone 1"));
    speech_ = dir_.filePath("speech.wav");
    QProcess speak;
    speak.start("espeak-ng", {"-v", "en-us", "-s", "150", "-w", speech_, kRoadSpeech});
    ASSERT_TRUE(speak.waitForFinished(30000) && speak.exitCode() == 0);
  }

  // The device's English speech recognizer, the test display's screen, and the two HTTP model
  // services at the local server, trusted through its CA alone.
  AppStartupDependencies road_dependencies() {
    AppStartupDependencies startup = dependencies(testing::LiveScreen::session);
    const bridge::HttpServices http{http_.base() + "/zen/go/v1", http_.base() + "/provider/v1",
                                    http_.ca_pem()};
    startup.make_client = [http](const fs::path& directory) {
      bridge::EngineServices services{platform::speech::make_native_transcriber(), nullptr, {}};
      services.http_services = http;
      return testing::http_engine_client(directory, services, "sk-road-0001");
    };
    startup.readiness = [](AnalysisModel& analysis) -> QCoro::Task<> {
      analysis.services = testing::english_speech_only();
      co_await analysis.refresh_readiness();
    };
    return startup;
  }

  template <class T>
  static T* visible(QWidget& root, const char* name) {
    for (T* widget : root.findChildren<T*>(name)) {
      if (widget->isVisible()) return widget;
    }
    return nullptr;
  }
  template <class T>
  static T* visible_top_level() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* found = qobject_cast<T*>(widget); found && found->isVisible()) return found;
      for (T* found : widget->findChildren<T*>()) {
        if (found->isVisible()) return found;
      }
    }
    return nullptr;
  }
  static void click(QWidget& window, const char* name) {
    QAbstractButton* button = nullptr;
    ASSERT_TRUE(spin_until([&] {
      button = visible<QAbstractButton>(window, name);
      return button && button->isEnabled();
    })) << name;
    QTest::mouseClick(button, Qt::LeftButton);
  }
  static void section_by_key(MainWindow& window, AppModel& model, Qt::Key key,
                             WorkspaceSection section) {
    // The window's shortcuts answer while it is the active window.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, key, Qt::ControlModifier);
    ASSERT_TRUE(spin_until([&] { return model.workspace().section() == section; }))
        << raw_value(section);
  }
  // The capture `id` kept through the keep-or-discard question, asked at once or, when it was
  // put off, from the banner's review button (pressed again when no question came of a press:
  // one made before the library had read the capture asks about nothing).
  static void keep(MainWindow& window, AppModel& model, const std::string& id) {
    std::chrono::steady_clock::time_point reviewed{};
    ASSERT_TRUE(spin_until(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          if (QDialog* sheet = question(window)) {
            if (auto* save = sheet->findChild<QPushButton*>("captureRetentionSave")) save->click();
          } else if (auto* review = visible<QPushButton>(window, "captureReviewButton");
                     review && review->isEnabled() && now - reviewed > std::chrono::seconds(2)) {
            QTest::mouseClick(review, Qt::LeftButton);
            reviewed = now;
          }
          return media_of(model, id) == bridge::MediaRetentionState::saved;
        },
        kRoadWait))
        << id;
  }
  static void drag_region(const QRect& region) {
    RegionSelectionView* overlay = nullptr;
    ASSERT_TRUE(spin_until([&] { return (overlay = testing::open_region_overlay()) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay));
    const QPoint from = overlay->mapFromGlobal(region.topLeft());
    const QPoint to = overlay->mapFromGlobal(region.bottomRight());
    QTest::mousePress(overlay, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(overlay, (from + to) / 2);
    QTest::mouseMove(overlay, to);
    QTest::mouseRelease(overlay, Qt::LeftButton, Qt::NoModifier, to);
  }
  // A screenshot through the toolbar button; its id once it is kept.
  static std::string screenshot_once(MainWindow& window, AppModel& model,
                                     const std::optional<QRect>& region) {
    const std::optional<std::string> before =
        model.screen().snapshot() ? std::optional(model.screen().snapshot()->item.id)
                                  : std::nullopt;
    click(window, "workspaceScreenshotButton");
    if (region) drag_region(*region);
    std::string id;
    EXPECT_TRUE(spin_until(
        [&] {
          const auto& snapshot = model.screen().snapshot();
          if (snapshot && snapshot->item.id != before && snapshot->item.image_path &&
              model.screen().screenshot_phase() == ScreenCapturePhase::idle) {
            id = snapshot->item.id;
          }
          return !id.empty();
        },
        kRoadWait));
    if (!id.empty()) keep(window, model, id);
    return id;
  }
  // The recognized text of the selected screen capture, once it holds `word`.
  static void reads_word(MainWindow& window, AppModel& model, const QString& word) {
    model.workspace().set_screen_tab(ScreenDetailTab::original);
    auto* text = find<QPlainTextEdit>(window, "screenAnalysisText");
    ASSERT_TRUE(text);
    EXPECT_TRUE(spin_until(
        [&] { return text->toPlainText().contains(word, Qt::CaseInsensitive); }, kRoadWait))
        << text->toPlainText().toStdString();
  }
  // The display screenshot `id` leaves the window out: where it stood, the picture shows the
  // other application's white page beneath it, not a black box.
  static void shows_what_lay_beneath(AppModel& model, const std::string& id, const QRect& window) {
    const auto& snapshot = model.screen().snapshot();
    ASSERT_TRUE(snapshot && snapshot->item.id == id && snapshot->item.image_path);
    const QImage picture(QString::fromStdString(*snapshot->item.image_path));
    ASSERT_FALSE(picture.isNull());
    const QRect stood = window.intersected(picture.rect());
    ASSERT_FALSE(stood.isEmpty());
    int spots = 0;
    int white = 0;
    int black = 0;
    for (int y = stood.top(); y <= stood.bottom(); y += 8) {
      for (int x = stood.left(); x <= stood.right(); x += 8) {
        const int grey = qGray(picture.pixel(x, y));
        ++spots;
        white += grey > 230 ? 1 : 0;
        black += grey < 25 ? 1 : 0;
      }
    }
    // The words cover a small part of the page.
    EXPECT_GT(white, spots * 3 / 4)
        << white << " of " << spots << " spots white, " << black << " black where the window stood";
  }
  static void select_in(CaptureSidebar& sidebar, const std::string& id) {
    ASSERT_TRUE(spin_until([&] { return sidebar.rows().index_of(id).isValid(); }, kRoadWait))
        << id;
    sidebar.list()->setCurrentIndex(sidebar.rows().index_of(id));
  }
  // The video shown plays on one press of Play: its position runs on to half its length (or its
  // end) with no failure shown, however long a loaded machine takes to start it.
  static void plays_on_its_first_press(MainWindow& window, AppModel& model) {
    ASSERT_TRUE(find<QVideoWidget>(window, "screenVideo"));
    std::optional<PresentationIssue> failure;
    const QMetaObject::Connection watching =
        QObject::connect(&model.playback(), &ObservedModel::changed, [&] {
          if (model.playback().error() && !failure) failure = model.playback().error();
        });
    click(window, "screenPlayButton");
    const PlaybackModel& playback = model.playback();
    const auto played = [&] {
      return playback.duration() > 0 &&
             playback.position() >= std::min(1.0, playback.duration() / 2);
    };
    EXPECT_TRUE(spin_until([&] { return played() || failure; }, kRoadWait))
        << "position " << playback.position() << " of " << playback.duration();
    QObject::disconnect(watching);
    EXPECT_FALSE(failure) << failure->details.value_or(QString()).toStdString();
    EXPECT_TRUE(playback.is_playing() || playback.position() >= playback.duration());
  }
  void shot(QWidget& window, const char* step) {
    screenshot(window, QStringLiteral("road-%1-%2").arg(QLatin1String(GetParam().name),
                                                        QLatin1String(step)));
  }

  QString speech_;
  HttpsTestServer http_{[](const ReceivedRequest& request, TestConnection& connection) {
    inference::testing::answer_model_service(request, connection, {kRoadMarkdown});
  }};
};

TEST_P(UserRoadTest, EveryStepOfTheRoadWorksWithoutACrash) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  const DisplayLanguage language = GetParam().language;
  // It gives the windows back to the root when it ends with the test.
  std::optional<platform::screen::testing::WindowManager> manager;
  if (const auto* kind = GetParam().manager) {
    manager.emplace(qEnvironmentVariable("DISPLAY").toStdString(), *kind);
    if (!manager->installed()) {
      GTEST_SKIP() << "the window manager " << kind->name
                   << " is not installed (scripts/debian-packages.txt)";
    }
    ASSERT_TRUE(manager->running()) << kind->name << " did not take the display";
  }
  // Another application's words, under the window.
  platform::screen::testing::TestWindow words(qEnvironmentVariable("DISPLAY").toStdString(),
                                              "PellixRoadWords", "Road words", 0, 0, 1280, 900, 0,
                                              "Quarterly budget meeting");
  ASSERT_TRUE(words.ready());
  AppModel model(settings(), road_dependencies());
  MainWindow window(model, language);
  window.setGeometry(160, 40, 1060, 680);
  show_started(window, model);
  WorkspaceModel& workspace = model.workspace();
  // What the user's recordings are: English speech, transcribed once kept.
  model.analysis().update_default(&bridge::AnalysisSettings::language,
                                  bridge::RecognitionLanguage::english);
  model.analysis().update_default(&bridge::AnalysisSettings::transcription_timing,
                                  bridge::TranscriptionTiming::after_save);
  ASSERT_TRUE(spin_until([&] {
    const auto& defaults = model.analysis().defaults();
    return defaults.language == bridge::RecognitionLanguage::english &&
           defaults.transcription_timing == bridge::TranscriptionTiming::after_save;
  }));

  // Speech from the microphone, recorded and kept; its transcript read.
  section_by_key(window, model, Qt::Key_2, WorkspaceSection::recording);
  auto* mode = find<QComboBox>(window, "recordingModePicker");
  ASSERT_TRUE(mode);
  choose(mode, QStringLiteral("microphone"));
  // What keeps the button disabled, when it stays so.
  EXPECT_TRUE(spin_until([&] { return model.recording().can_start(); }, kRoadWait)) << [&] {
    const RecordingModel& r = model.recording();
    std::string said = "ready " + std::to_string(model.is_ready()) + ", recording ready " +
                       std::to_string(r.is_ready()) + ", busy " + std::to_string(r.is_busy()) +
                       ", microphone \"" + r.microphone_uid() + "\" among";
    for (const auto& microphone : r.microphones()) said += " \"" + microphone.id + "\"";
    return said;
  }();
  click(window, "workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
  const std::string recording = *model.recording().recording_id();
  QProcess play;
  play.start("paplay", {"-d", "mic_bus", speech_});
  // The event loop runs meanwhile: the capture's blocks pass through it.
  ASSERT_TRUE(spin_until([&] { return play.state() == QProcess::NotRunning; },
                         std::chrono::seconds(60)));
  ASSERT_EQ(play.exitCode(), 0) << play.readAllStandardError().toStdString();
  // A recording that already ended (a starved machine can stop one early, saving what it had)
  // is not clicked: the click would start another.
  if (model.recording().recording_id() == recording) click(window, "workspaceCaptureButton");
  keep(window, model, recording);
  // Chosen in the sidebar (a new recording is usually chosen already).
  auto* sidebar = window.findChild<CaptureSidebar*>("captureSidebar");
  ASSERT_TRUE(sidebar);
  select_in(*sidebar, recording);
  ASSERT_TRUE(spin_until([&] { return workspace.selected_recording_id() == recording; }, kRoadWait));
  find<QTabBar>(window, "recordingDetailTabs")->setCurrentIndex(1);
  ASSERT_TRUE(spin_until(
      [&] {
        const auto& snapshot = model.analysis().snapshot();
        auto* count = visible<QLabel>(window, "transcriptSegmentCount");
        return snapshot && snapshot->transcript && count != nullptr;
      },
      kRoadWait))
      << [&] {
           shot(window, "1-transcript-waiting");
           const auto& snapshot = model.analysis().snapshot();
           if (!snapshot || !snapshot->transcription) return std::string("no transcription");
           return "transcription " +
                  std::to_string(static_cast<int>(snapshot->transcription->state)) + ", " +
                  std::to_string(model.recording().recordings().empty()
                                     ? 0
                                     : model.recording().recordings()[0].duration_frames) +
                  " frames recorded";
         }();
  shot(window, "1-transcript");

  // Its summary, asked of the HTTP model service through the composer.
  find<QTabBar>(window, "recordingDetailTabs")->setCurrentIndex(2);
  // Pressed again while the composer does not come: it waits for any open question to end.
  QDialog* composer = nullptr;
  std::chrono::steady_clock::time_point pressed{};
  ASSERT_TRUE(spin_until(
      [&] {
        composer = visible<QDialog>(window, "analysisComposer");
        auto* start = visible<QPushButton>(window, "summaryStart");
        const auto now = std::chrono::steady_clock::now();
        if (!composer && start && start->isEnabled() && now - pressed > std::chrono::seconds(2)) {
          QTest::mouseClick(start, Qt::LeftButton);
          pressed = now;
        }
        return composer != nullptr;
      },
      kRoadWait));
  auto* picker = find<QWidget>(*composer, "analysisComposerSummaryInference");
  auto* providers = find<QComboBox>(*picker, "inferenceProvider");
  ASSERT_TRUE(spin_until([&] {
    const int at = providers->findData("opencode-go");
    return at >= 0 &&
           providers->model()->flags(providers->model()->index(at, 0)).testFlag(Qt::ItemIsEnabled);
  }));
  choose(providers, QStringLiteral("opencode-go"));
  ASSERT_TRUE(spin_until([&] {
    const auto& draft = model.composer().draft();
    return draft && draft->inference.provider == "opencode-go" && draft->inference.model;
  }));
  click(*composer, "analysisExecuteButton");
  auto* summary_pane = find<QWidget>(window, "summaryPane");
  // A recording a starved machine cut short before any sound has nothing to summarize: its
  // summary ends failed, as the pane then says.
  const auto cut_short = [&] {
    for (const auto& made : model.recording().recordings()) {
      if (made.id == recording) return made.duration_frames < 48000;
    }
    return false;
  };
  ASSERT_TRUE(spin_until(
      [&] {
        auto* text = visible<AnalysisTextView>(*summary_pane, "summaryText");
        const auto& snapshot = model.analysis().snapshot();
        return (text && text->shown_text().contains("Road plan")) ||
               (cut_short() && snapshot && snapshot->summary_job &&
                snapshot->summary_job->state == bridge::AnalysisJobState::failed);
      },
      kRoadWait))
      << [&] {
           shot(window, "2-summary-waiting");
           const auto& snapshot = model.analysis().snapshot();
           if (!snapshot || !snapshot->summary_job) return std::string("no summary job");
           return "summary job " + std::to_string(static_cast<int>(snapshot->summary_job->state)) +
                  " after " + std::to_string(http_.requests().size()) + " requests";
         }();
  shot(window, "2-summary");

  // A region and a display screenshot of the other application's words, their text read.
  section_by_key(window, model, Qt::Key_3, WorkspaceSection::screen);
  model.screen().set_screenshot_target(ScreenshotTargetMode::region);
  const std::string region_shot = screenshot_once(window, model, QRect(40, 560, 1200, 320));
  ASSERT_FALSE(region_shot.empty());
  ASSERT_TRUE(spin_until([&] { return workspace.selected_screen_id() == region_shot; }, kRoadWait));
  reads_word(window, model, QStringLiteral("budget"));
  model.screen().set_screenshot_target(ScreenshotTargetMode::display);
  const std::string display_shot = screenshot_once(window, model, std::nullopt);
  ASSERT_FALSE(display_shot.empty());
  ASSERT_TRUE(
      spin_until([&] { return workspace.selected_screen_id() == display_shot; }, kRoadWait));
  reads_word(window, model, QStringLiteral("budget"));
  shows_what_lay_beneath(model, display_shot, window.frameGeometry());
  shot(window, "3-screenshot");

  // A short video of the other application's window, chosen among the windows' cards.
  model.screen().set_video_target(VideoTargetMode::window);
  click(window, "workspaceVideoButton");
  ApplicationWindowPickerPanel* panel = nullptr;
  ASSERT_TRUE(spin_until([&] {
    panel = visible_top_level<ApplicationWindowPickerPanel>();
    return panel && panel->model() && !panel->model()->is_loading();
  }));
  auto* cards = find<QListWidget>(*panel, "screenPickerWindowPreviews");
  int card = -1;
  ASSERT_TRUE(spin_until([&] {
    for (int i = 0; i < cards->count(); ++i) {
      if (cards->item(i)->data(Qt::UserRole + 1).toUInt() == words.window_id()) card = i;
    }
    return card >= 0;
  }));
  cards->setCurrentRow(card);
  click(*panel, "screenPickerChoose");
  ASSERT_TRUE(spin_until([&] { return model.screen().active_screen_id().has_value(); }));
  const std::string video = *model.screen().active_screen_id();
  ASSERT_TRUE(spin_until([&] {
    auto* elapsed = visible<QLabel>(window, "captureActivityElapsed_screen");
    return elapsed && elapsed->text() >= QStringLiteral("00:01");
  }));
  click(window, "captureActivityStop_screen");
  ASSERT_TRUE(spin_until([&] { return !model.screen().active_screen_id(); }));
  keep(window, model, video);
  // Selected from the sidebar after the screenshot, it shows its preview, then plays.
  for (const std::string& id : {display_shot, video}) {
    select_in(*sidebar, id);
    ASSERT_TRUE(spin_until([&] { return workspace.selected_screen_id() == id; }, kRoadWait)) << id;
  }
  model.workspace().set_screen_tab(ScreenDetailTab::preview);
  ASSERT_TRUE(spin_until([&] {
    auto* preview = visible<QLabel>(window, "screenPreviewImage");
    return preview && !preview->pixmap().isNull();
  }));
  plays_on_its_first_press(window, model);
  shot(window, "4-video");

  // The manual input: notes with a PDF and a picture dropped on the editor, summarized by the
  // HTTP model service.
  section_by_key(window, model, Qt::Key_1, WorkspaceSection::manual);
  ManualInputModel& manual = model.manual();
  ManualComposerSettings composing = manual.settings();
  composing.language = bridge::RecognitionLanguage::english;
  composing.summary_inference = {"opencode-go", std::string("glm-5.1"), std::nullopt,
                                 bridge::InferenceSpeed::standard};
  manual.set_settings(composing);
  auto* body = find<QPlainTextEdit>(window, "manualBodyEditor");
  ASSERT_TRUE(spin_until([&] { return body->isVisible() && !body->isReadOnly(); }));
  QTest::keyClicks(body, "Road notes");
  const QString pdf = dir_.filePath("agenda.pdf");
  ASSERT_TRUE(docs::write_pdf(pdf.toStdString(), {{612, 792, {{"Quarterly agenda", 72, 100, 24}}}}));
  const QString png = dir_.filePath("board.png");
  ASSERT_TRUE(docs::write_text_png(png.toStdString(), 640, 120, {{"Ship on Friday", 20, 70, 40}}));
  {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(pdf), QUrl::fromLocalFile(png)});
    auto* section = window.findChild<ManualSection*>("manualSection");
    ASSERT_TRUE(section);
    const QPoint at = section->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(section, &enter);
    QDropEvent dropped(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(section, &dropped);
  }
  ASSERT_TRUE(spin_until(
      [&] {
        return manual.draft_attachments().size() == 2 &&
               manual.activity() == ManualActivity::idle;
      },
      kRoadWait));
  // The picker's second choice is the summary.
  auto* operation = find<QComboBox>(window, "manualOperationPicker");
  operation->setCurrentIndex(1);
  emit operation->activated(1);
  ASSERT_EQ(manual.settings().operation, ManualOperation::summary);
  click(window, "manualExecuteButton");
  ASSERT_TRUE(spin_until([&] { return manual.history().id.has_value(); }));
  auto* files = find<QWidget>(window, "manualSubmittedFiles");
  ASSERT_TRUE(spin_until(
      [&] {
        QString shown;
        for (auto* label : files->findChildren<QLabel*>()) shown += label->text() + '\n';
        auto* result = window.findChild<AnalysisTextView*>("manualResultBody");
        return shown.contains("agenda.pdf") && shown.contains("Quarterly agenda") &&
               shown.contains("board.png") && shown.contains("Ship on Friday") && result &&
               result->shown_text().contains("Road plan");
      },
      kRoadWait));
  shot(window, "5-manual");

  // Every page of the settings.
  click(window, "workspaceSettingsButton");
  SettingsSheet* sheet = nullptr;
  ASSERT_TRUE(spin_until([&] { return (sheet = visible_top_level<SettingsSheet>()) != nullptr; }));
  auto* pages = find<QListWidget>(*sheet, "settingsPageList");
  auto* stack = find<QStackedWidget>(*sheet, "settingsPages");
  ASSERT_GT(pages->count(), 1);
  for (int row = 0; row < pages->count(); ++row) {
    QTest::mouseClick(pages->viewport(), Qt::LeftButton, Qt::NoModifier,
                      pages->visualItemRect(pages->item(row)).center());
    ASSERT_TRUE(spin_until([&] {
      return pages->currentRow() == row && stack->currentWidget() &&
             stack->currentWidget()->isVisible();
    })) << row;
    EXPECT_GT(testing::check_texts(*stack->currentWidget(), language, true), 0) << row;
    shot(*sheet, QStringLiteral("6-settings-%1").arg(row).toLatin1().constData());
  }
  click(*sheet, "settingsCloseButton");
  ASSERT_TRUE(spin_until([&] { return !sheet->isVisible(); }));
  close_window(window);
}

INSTANTIATE_TEST_SUITE_P(Languages, UserRoadTest, ::testing::ValuesIn(kRoadCases),
                         [](const ::testing::TestParamInfo<RoadCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pellix::app

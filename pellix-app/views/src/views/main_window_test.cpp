// The window end to end: a private PulseAudio server (a sine source as the microphone, a tone
// played into the output sink), a virtual X display when Xvfb is there (else Qt's offscreen
// platform), the real engine in a temporary folder. The record button is pressed through the
// widget tree; the saved tracks must hold the two tones. Screenshots of each step are saved in
// PELLIX_TEST_OUTPUT (default: the temporary folder).

#include "views/main_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/localization.h"
#include "bindings/testing/one_pixel_png.h"
#include "capture/shared_audio.h"
#include "capture/testing/tone_check.h"
#include "models/app_model.h"
#include "models/inference_choices.h"
#include "models/testing/engine_models.h"
#include "models/testing/fake_claude.h"
#include "pellix_testing/write_barrier.h"
#include "platform/media/audio_test_support.h"
#include "platform/media/native_codecs.h"
#include "platform/pulse/pulse_capture_factory.h"
#include "platform/pulse/pulse_test_server.h"
#include "views/capture_retention_views.h"
#include "views/capture_settings_button.h"
#include "views/sheet_presenter.h"
#include "views/testing/sidebar_delete.h"
#include "views/testing/window_application.h"
#include "views/testing/window_test.h"
#include "views/text.h"
#include "views/update_dialogs.h"

extern char** environ;

namespace pellix::app {
namespace {

namespace fs = std::filesystem;
using bridge::RecordingState;
using bridge::TrackKind;

using testing::application;
using testing::check_texts;
using testing::live_startup;
using testing::spin;
using testing::spin_until;
using testing::WindowTest;

TEST_F(WindowTest, RecordingFiveSecondsThroughTheWindowSavesBothTones) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  screenshot(window, "1-starting");
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  choose(find<QComboBox>(window, "recordingModePicker"), "both");
  auto* record = find<QPushButton>(window, "workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  screenshot(window, "2-ready");
  record->click();
  ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
  // The meters move while it records.
  double microphone_peak = 0;
  double system_peak = 0;
  for (int step = 0; step < 50; ++step) {
    spin(std::chrono::milliseconds(100));
    microphone_peak = std::max(microphone_peak, model.recording().microphone_level());
    system_peak = std::max(system_peak, model.recording().system_level());
  }
  EXPECT_GT(microphone_peak, 0.5);
  EXPECT_GT(system_peak, 0.5);
  EXPECT_TRUE(find<QWidget>(window, "liveLevel-microphone")->isVisible());
  EXPECT_TRUE(find<QWidget>(window, "liveLevel-systemAudio")->isVisible());
  screenshot(window, "3-recording");
  record->click();
  ASSERT_TRUE(spin_until([&] { return testing::only_recording_ready(model.recording()); }));
  screenshot(window, "4-saved");
  const bridge::RecordingSnapshot saved = model.recording().recordings()[0];
  // Five seconds between the clicks: the audio that arrived by the stop, give or take.
  EXPECT_GE(saved.duration(), 4.5);
  EXPECT_LT(saved.duration(), 7.0);
  // Listed once in the sidebar, where the recordings are chosen.
  ASSERT_TRUE(spin_until([&] { return testing::sidebar_lists(window, saved.id); }));
  EXPECT_EQ(testing::sidebar_entries(window), 1U);
  ASSERT_EQ(saved.tracks.size(), 3U);
  const auto microphone = track_samples(saved, TrackKind::microphone);
  const auto system = track_samples(saved, TrackKind::system_audio);
  ASSERT_GT(microphone.size(), 96000U);
  ASSERT_GT(system.size(), 96000U);
  // The tones come from players the test starts on the sound server; a loaded machine can
  // starve one for a while, and the server then fills silence. So each track's strongest
  // second counts for a tone it holds, and every second for one it must not hold.
  const auto seconds = [](const std::vector<float>& samples, double hz) {
    std::vector<double> amplitudes;
    for (std::size_t start = 0; start + 48000 <= samples.size(); start += 24000) {
      amplitudes.push_back(
          platform::media::testing::tone_amplitude(samples, start, 48000, hz));
    }
    return amplitudes;
  };
  const auto strongest = [&](const std::vector<float>& samples, double hz) {
    const auto all = seconds(samples, hz);
    return all.empty() ? 0.0 : *std::max_element(all.begin(), all.end());
  };
  EXPECT_GT(strongest(microphone, 440), 0.05);
  EXPECT_LT(strongest(microphone, 1000), 0.02);
  EXPECT_GT(strongest(system, 1000), 0.05);
  EXPECT_LT(strongest(system, 440), 0.02);
  // The waveform of the two sources, read from the saved tracks.
  ASSERT_TRUE(spin_until([&] { return model.waveform().tracks().size() == 2; }));
  EXPECT_EQ(model.waveform().owner_id(), saved.id);
  for (const TrackWaveform& lane : model.waveform().tracks()) {
    float peak = 0;
    for (const WaveformBin& bin : lane.bins) peak = std::max(peak, bin.maximum);
    EXPECT_GT(peak, 0.05F) << bridge::raw_value(lane.kind);
  }
  spin(std::chrono::milliseconds(200));
  EXPECT_TRUE(find<QWidget>(window, "waveformLane-microphone")->isVisible());
  EXPECT_TRUE(find<QWidget>(window, "waveformLane-systemAudio")->isVisible());
  screenshot(window, "5-waveform");
  // The chosen saved track plays from its leased file.
  choose(find<QComboBox>(window, "trackPicker"), "microphone");
  auto* play = find<QPushButton>(window, "playRecording");
  ASSERT_TRUE(play);
  ASSERT_TRUE(spin_until([&] { return play->isEnabled() && play->isVisible(); }));
  play->click();
  ASSERT_TRUE(spin_until([&] { return model.playback().target().has_value(); }));
  EXPECT_EQ(model.playback().target()->track, TrackKind::microphone);
  // While it plays, the play button of that track is gone.
  ASSERT_TRUE(spin_until([&] { return !play->isVisible(); }));
  screenshot(window, "6-playing");
  window.close();
  ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }));
}

// The section shows a level row for each source the chosen mode captures, and the audio tab of
// the running recording one for each source it records, as its saved tracks will: a microphone
// recording shows no system audio row.
TEST_F(WindowTest, TheLevelRowsAreTheSourcesOfTheModeAndOfTheRunningRecording) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  auto* modes = find<QComboBox>(window, "recordingModePicker");
  auto* microphone_meter = find<QWidget>(window, "microphoneLevel");
  auto* system_meter = find<QWidget>(window, "systemLevel");
  const struct {
    const char* mode;
    bool microphone;
    bool system;
  } idle[] = {{"both", true, true}, {"system", false, true}, {"microphone", true, false}};
  for (const auto& c : idle) {
    choose(modes, c.mode);
    ASSERT_TRUE(spin_until([&] {
      return microphone_meter->isVisible() == c.microphone && system_meter->isVisible() == c.system;
    })) << c.mode;
  }
  auto* record = find<QPushButton>(window, "workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  record->click();
  ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
  auto* microphone_row = find<QWidget>(window, "liveLevel-microphone");
  ASSERT_TRUE(spin_until([&] { return microphone_row->isVisible(); }));
  ASSERT_TRUE(spin_until([&] { return model.recording().microphone_level() > 0.5; }));
  spin(std::chrono::milliseconds(300));
  EXPECT_TRUE(find<QWidget>(window, "liveLevels")->isVisible());
  EXPECT_TRUE(microphone_row->isVisible());
  EXPECT_FALSE(find<QWidget>(window, "liveLevel-systemAudio")->isVisible());
  EXPECT_TRUE(microphone_meter->isVisible());
  EXPECT_FALSE(system_meter->isVisible());
  screenshot(window, "microphone-only-recording");
  record->click();
  ASSERT_TRUE(spin_until([&] { return testing::only_recording_ready(model.recording()); }));
  const bridge::RecordingSnapshot saved = model.recording().recordings()[0];
  EXPECT_EQ(saved.used_sources, std::vector<bridge::AudioSource>{bridge::AudioSource::microphone});
  window.close();
  ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }));
}

TEST_F(WindowTest, AMicrophoneUnpluggedMidRecordingLeavesSilenceAndAWarning) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  choose(find<QComboBox>(window, "recordingModePicker"), "both");
  auto* record = find<QPushButton>(window, "workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  record->click();
  ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
  spin(std::chrono::milliseconds(2000));
  ASSERT_TRUE(server_.remove_source("mic"));
  ASSERT_TRUE(spin_until([&] { return model.recording().capture_warning().has_value(); }));
  spin(std::chrono::milliseconds(2000));
  EXPECT_TRUE(find<QWidget>(window, "captureInterruptionBanner")->isVisible());
  EXPECT_TRUE(find<QPushButton>(window, "reconnectCapture")->isVisible());
  screenshot(window, "device-lost");
  record->click();
  ASSERT_TRUE(spin_until([&] { return testing::only_recording_ready(model.recording()); }));
  const bridge::RecordingSnapshot saved = model.recording().recordings()[0];
  const auto microphone = track_samples(saved, TrackKind::microphone);
  ASSERT_GT(microphone.size(), 3U * 48000);
  using platform::media::testing::tone_amplitude;
  EXPECT_GT(tone_amplitude(microphone, 24000, 24000, 440), 0.05);
  EXPECT_LT(tone_amplitude(microphone, microphone.size() - 48000, 36000, 440), 0.01);
  window.close();
  ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }));
}

// "Switch to the default microphone" onto a source that delivers two seconds at a time (a bare
// sine source, as a large-latency device does): the recording goes on and keeps both parts.
TEST_F(WindowTest, SwitchingToADefaultMicrophoneThatDeliversInBlocksKeepsRecording) {
  ASSERT_TRUE(
      server_.pactl("load-module module-sine-source source_name=blocks rate=48000 frequency=660 "
                    "source_properties=device.description=Blocks"));
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  RecordingModel& recording = model.recording();
  recording.set_disconnect_policy(MicrophoneDisconnectPolicy::use_default);
  recording.save_preferences();
  auto* record = find<QPushButton>(window, "workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  record->click();
  ASSERT_TRUE(spin_until([&] { return recording.recording_id().has_value(); }));
  spin(std::chrono::milliseconds(2500));
  ASSERT_TRUE(server_.pactl("set-default-source blocks"));
  ASSERT_TRUE(server_.remove_source("mic"));
  ASSERT_TRUE(spin_until([&] { return recording.microphone_uid() == "blocks"; }));
  spin(std::chrono::milliseconds(6000));
  EXPECT_TRUE(recording.recording_id().has_value());
  EXPECT_FALSE(recording.error_message());
  EXPECT_FALSE(recording.capture_warning()) << recording.capture_warning().value_or("");
  screenshot(window, "switched-to-blocks");
  record->click();
  ASSERT_TRUE(spin_until([&] { return testing::only_recording_ready(recording); }));
  const bridge::RecordingSnapshot saved = recording.recordings()[0];
  EXPECT_FALSE(saved.error) << saved.error.value_or("");
  EXPECT_GE(saved.duration(), 8.0);
  spin(std::chrono::milliseconds(200));
  EXPECT_FALSE(find<QWidget>(window, "saveFailureIssue")->isVisible());
  EXPECT_FALSE(find<QWidget>(window, "recordingIssueBanner")->isVisible());
  // The first microphone's tone before the switch, the new one's after it.
  const auto microphone = track_samples(saved, TrackKind::microphone);
  ASSERT_GT(microphone.size(), 8U * 48000);
  using platform::media::testing::tone_amplitude;
  EXPECT_GT(tone_amplitude(microphone, 24000, 48000, 440), 0.05);
  double after = 0;
  for (std::size_t start = 4 * 48000; start + 12000 <= microphone.size(); start += 6000) {
    after = std::max(after, tone_amplitude(microphone, start, 12000, 660));
  }
  EXPECT_GT(after, 0.05);
  // Record is offered again on the microphone the recording switched to.
  EXPECT_TRUE(spin_until([&] { return record->isEnabled(); }));
  window.close();
  ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }));
}

// A quit while recording asks first: keeping on leaves the recording running, quitting stops and
// saves it before the window closes.
TEST_F(WindowTest, QuittingWhileRecordingAsksAndThenSaves) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  auto* record = find<QPushButton>(window, "workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  record->click();
  ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
  spin(std::chrono::milliseconds(1000));
  // The question on screen (an answered one may still wait for its deletion).
  const auto question = [&]() -> QMessageBox* {
    for (auto* box : window.findChildren<QMessageBox*>("quitConfirmation")) {
      if (box->isVisible()) return box;
    }
    return nullptr;
  };
  window.close();
  ASSERT_TRUE(spin_until([&] { return question() != nullptr; }));
  screenshot(window, "quit-question");
  EXPECT_EQ(question()->findChild<QPushButton*>("confirmQuit")->text(),
            resolve_text(text_ref("App", "quitConfirmation.quit"), DisplayLanguage::english));
  question()->findChild<QPushButton*>("cancelQuit")->click();
  spin(std::chrono::milliseconds(500));
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(model.recording().recording_id().has_value());
  EXPECT_FALSE(model.is_closing());

  window.close();
  ASSERT_TRUE(spin_until([&] { return question() != nullptr; }));
  question()->findChild<QPushButton*>("confirmQuit")->click();
  ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }));
  // The engine is shut down; the saved recording is found at the next start.
  AppModel again(settings(), dependencies());
  ASSERT_TRUE(testing::finishes(again.start(), "the second start"));
  ASSERT_TRUE(spin_until([&] { return testing::only_recording_ready(again.recording()); }));
  EXPECT_GE(again.recording().recordings()[0].duration(), 0.8);
  EXPECT_TRUE(testing::terminates(again));
}

// Every text a widget shows comes from the tables (or is the user's own data), in both
// languages, whether the section is empty or lists a recording.
TEST_F(WindowTest, EveryVisibleTextComesFromTheTablesInBothLanguages) {
  AppModel model(settings(), dependencies());
  for (DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    MainWindow window(model, language);
    window.show();
    if (!model.is_ready()) model.start();
    ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
    spin(std::chrono::milliseconds(200));
    screenshot(window, QStringLiteral("texts-%1").arg(language_code(language)));
    EXPECT_GT(check_texts(window, language, true), 10);
    // Qt's own texts follow the window's language too: a question's standard button, a text
    // field's context menu.
    ASSERT_TRUE(install_toolkit_translations(language));
    QMessageBox box(QMessageBox::Question, {}, {}, QMessageBox::Cancel);
    QLineEdit field;
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    const bool japanese = language == DisplayLanguage::japanese;
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text() == QStringLiteral("Cancel"), !japanese);
    EXPECT_EQ(menu->actions().front()->text().contains(QStringLiteral("Undo")), !japanese);
    // A missing microphone shows the table's placeholder, never a key.
    auto* microphone = find<QComboBox>(window, "microphonePicker");
    for (int i = 0; i < microphone->count(); ++i) {
      EXPECT_FALSE(microphone->itemText(i).startsWith("captureControls."));
    }
  }
  install_toolkit_translations(DisplayLanguage::english);
  EXPECT_TRUE(testing::terminates(model));
}

// The composer, once the model closes it on a submission, holds back no question: a capture put
// off before it opened is asked about again from the banner's review button.
TEST_F(WindowTest, AfterTheComposerIsClosedOnASubmissionTheReviewButtonAsksAgain) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  const std::string id = record_once(window, model);
  ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
  question(window)->findChild<QPushButton*>("captureRetentionLater")->click();
  ASSERT_TRUE(spin_until([&] { return question(window) == nullptr; }));
  ASSERT_EQ(model.workspace().selected_recording_id(), id);
  model.present_analysis_composer(id, "Recording", AIKind::summary, true);
  QDialog* composer = nullptr;
  ASSERT_TRUE(spin_until([&] {
    composer = window.findChild<QDialog*>("analysisComposer");
    return composer && composer->isVisible();
  }));
  // What a submission does once the engine took the analysis.
  model.workspace().set_modal(std::nullopt);
  ASSERT_TRUE(spin_until([&] {
    auto* open = window.findChild<QDialog*>("analysisComposer");
    return !open || !open->isVisible();
  }));
  auto* review = find<QPushButton>(window, "captureReviewButton");
  ASSERT_TRUE(spin_until([&] { return review->isVisible() && review->isEnabled(); }));
  QTest::mouseClick(review, Qt::LeftButton);
  ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
  EXPECT_EQ(model.library().decision()->id, id);
  question(window)->findChild<QPushButton*>("captureRetentionSave")->click();
  EXPECT_TRUE(
      spin_until([&] { return media_of(model, id) == bridge::MediaRetentionState::saved; }));
}

// With the save behaviour "ask" the question comes as soon as a recording is saved. Return keeps,
// whichever button has the focus; only the Discard button discards, and the recording's row and
// page then say its media is gone instead of showing a length and Play.
TEST_F(WindowTest, TheQuestionComesAfterStopReturnKeepsAndOnlyDiscardDiscards) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  ASSERT_EQ(model.library().save_behavior(), bridge::SaveBehavior::ask);
  std::string kept;
  for (const char* focused : {"captureRetentionDiscard", "captureRetentionLater"}) {
    const std::string id = kept = record_once(window, model);
    ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; })) << focused;
    QDialog* sheet = question(window);
    ASSERT_TRUE(model.library().decision());
    EXPECT_EQ(model.library().decision()->id, id);
    auto* button = sheet->findChild<QPushButton*>(focused);
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Return);
    ASSERT_TRUE(spin_until([&] {
      return media_of(model, id) == bridge::MediaRetentionState::saved;
    })) << focused;
    ASSERT_TRUE(spin_until([&] { return question(window) == nullptr; }));
  }
  screenshot(window, "kept");

  const std::string gone = record_once(window, model);
  ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
  screenshot(window, "question");
  QTest::mouseClick(question(window)->findChild<QPushButton*>("captureRetentionDiscard"),
                    Qt::LeftButton);
  ASSERT_TRUE(spin_until([&] {
    const auto media = media_of(model, gone);
    return media && !bridge::keeps_media(*media);
  }));
  // The recording itself stays in the sidebar, its row and its page saying its media is gone.
  const QString discarded =
      resolve_text(text_ref("Screen", "captureRetention.discarded"), DisplayLanguage::english);
  auto* sidebar = window.findChild<CaptureSidebar*>("captureSidebar");
  ASSERT_TRUE(sidebar);
  ASSERT_TRUE(spin_until([&] {
    return sidebar->rows().index_of(gone).data(CaptureSidebarModel::DurationRole).toString() ==
           discarded;
  }));
  model.workspace().set_selected_recording_id(std::nullopt);
  testing::click_sidebar_row(window, gone);
  EXPECT_EQ(model.workspace().selected_recording_id(), gone);
  ASSERT_TRUE(
      spin_until([&] { return find<QLabel>(window, "recordingLength")->text() == discarded; }));
  EXPECT_FALSE(find<QPushButton>(window, "playRecording")->isVisible());
  // As the question said: its audio leaves the disk, while the recording stays listed.
  const auto audio_files = [&](const std::string& of) {
    int found = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(dir_.filePath("library").toStdString(), error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
      const std::string path = entry->path().string();
      if (entry->is_regular_file(error) && path.find(of) != std::string::npos &&
          entry->path().extension() == ".m4a") {
        ++found;
      }
    }
    return found;
  };
  EXPECT_GT(audio_files(kept), 0);
  EXPECT_TRUE(spin_until([&] {
    return media_of(model, gone) == bridge::MediaRetentionState::discarded &&
           audio_files(gone) == 0;
  })) << audio_files(gone)
      << " audio files left";
  screenshot(window, "discarded");
  close_window(window);
}

// Ctrl+Q takes the window's own way out: a running recording is asked about first. "Stop, Save
// and Quit" keeps that recording without asking again; the ones postponed with Later are asked
// about once each, and Return keeps them.
TEST_F(WindowTest, CtrlQAsksOncePerPostponedRecordingAndReturnKeepsEveryOne) {
  keep_at_quit_.stop();
  std::vector<std::string> ids;
  {
    AppModel model(settings(), dependencies());
    MainWindow window(model, DisplayLanguage::english);
    show_started(window, model);
    for (int i = 0; i < 2; ++i) {
      ids.push_back(record_once(window, model));
      ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
      QTest::keyClick(question(window), Qt::Key_Escape);
      ASSERT_TRUE(spin_until([&] { return question(window) == nullptr; }));
    }
    auto* record = find<QPushButton>(window, "workspaceCaptureButton");
    ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
    record->click();
    ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
    ids.push_back(*model.recording().recording_id());
    spin(std::chrono::milliseconds(1000));

    int alerts = 0;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* alert = qobject_cast<QMessageBox*>(widget);
        if (!alert || !alert->isVisible() || alert->objectName() != "captureShutdownAlert")
          continue;
        ++alerts;
        QTest::keyClick(alert, Qt::Key_Return);
      }
    });
    answer.start(50);
    const auto quit_question = [&]() -> QMessageBox* {
      for (auto* box : window.findChildren<QMessageBox*>("quitConfirmation")) {
        if (box->isVisible()) return box;
      }
      return nullptr;
    };
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    ASSERT_TRUE(spin_until([&] { return quit_question() != nullptr; }));
    quit_question()->findChild<QPushButton*>("confirmQuit")->click();
    ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }, std::chrono::milliseconds(60000)));
    EXPECT_EQ(alerts, 2);
  }
  AppModel again(settings(), dependencies());
  ASSERT_TRUE(testing::finishes(again.start(), "the second start"));
  ASSERT_TRUE(spin_until([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return media_of(again, id); });
  }));
  for (const std::string& id : ids) {
    EXPECT_EQ(media_of(again, id), bridge::MediaRetentionState::saved) << id;
  }
  EXPECT_TRUE(testing::terminates(again));
}

// A track the player cannot decode: the playback bar says the play failed and the page offers
// Play again, which loads afresh.
// The session's quit (logout, SIGTERM) while a question of the window's own quit is on screen:
// nobody will answer it, so it is answered the safe way and the application ends, the recording
// saved and, when its question was the one on screen, the capture kept.
TEST_F(WindowTest, TheSessionsQuitAnswersAQuestionLeftOnScreenAndEnds) {
  keep_at_quit_.stop();
  struct Case {
    const char* name;
    const char* box;      // the question on screen when the session quits
    const char* release;  // its button that lets a test go on when the quit left it unanswered
    std::optional<bridge::MediaRetentionState> media;
  };
  const Case kCases[] = {
      // Stopped by the quit and never asked about: the next start asks.
      {"quitConfirmation", "quitConfirmation", "cancelQuit", std::nullopt},
      {"captureShutdownAlert", "captureShutdownAlert", "captureShutdownCancel",
       bridge::MediaRetentionState::saved},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const QString folder = QString::fromLatin1(c.name);
    std::string id;
    {
      AppModel model(settings(), dependencies(testing::LiveScreen::none, folder));
      MainWindow window(model, DisplayLanguage::english);
      show_started(window, model);
      if (c.media) {
        // Saved, its question postponed with Later: asked about again at quit.
        id = record_once(window, model);
        ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
        QTest::keyClick(question(window), Qt::Key_Escape);
        ASSERT_TRUE(spin_until([&] { return question(window) == nullptr; }));
      } else {
        auto* record = find<QPushButton>(window, "workspaceCaptureButton");
        ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
        record->click();
        ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
        id = *model.recording().recording_id();
        record_audio(model, id, 0.5);
      }
      // The alert at quit waits in a loop of its own: the session's quit reaches it from there.
      bool quit = false;
      bool held = false;
      QTimer session;
      QObject::connect(&session, &QTimer::timeout, [&] {
        for (auto* box : window.findChildren<QMessageBox*>(c.box)) {
          if (!box->isVisible()) continue;
          if (quit) {
            held = true;
            box->findChild<QPushButton*>(c.release)->click();
            continue;
          }
          quit = true;
          window.quit_for_session();
        }
      });
      session.start(50);
      window.close();
      const auto ended = [&] { return !window.isVisible(); };
      ASSERT_TRUE(spin_until([&] { return held || ended(); }, std::chrono::seconds(60)));
      EXPECT_TRUE(quit);
      EXPECT_FALSE(held) << "a question on screen held the session's quit";
      if (held) window.quit_for_session();
      ASSERT_TRUE(spin_until(ended, std::chrono::seconds(60)));
    }
    AppModel again(settings(), dependencies(testing::LiveScreen::none, folder));
    ASSERT_TRUE(testing::finishes(again.start(), "the next start"));
    ASSERT_TRUE(spin_until([&] { return testing::only_recording_ready(again.recording()); }));
    if (c.media) {
      EXPECT_EQ(media_of(again, id), c.media);
    }
    ASSERT_TRUE(testing::terminates(again));
  }
}

TEST_F(WindowTest, APlayThatFailsSaysSoAndPlayIsOfferedAgain) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  const std::string id = record_and_keep(window, model);
  for (const auto& recording : model.recording().recordings()) {
    if (recording.id != id) continue;
    for (const auto& track : recording.tracks) {
      QFile file(QString::fromStdString(track.path));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write(QByteArray(64 * 1024, 'Z'));
    }
  }
  auto* play = find<QPushButton>(window, "playRecording");
  auto* issue = find<QWidget>(window, "playbackError");
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(spin_until([&] { return play->isVisible() && play->isEnabled(); })) << attempt;
    bool cleared = false;
    const auto connection = QObject::connect(&model.playback(), &PlaybackModel::changed, [&] {
      if (!model.playback().error()) cleared = true;
    });
    play->click();
    ASSERT_TRUE(spin_until([&] {
      return cleared && model.playback().failed() && issue->isVisible() && play->isVisible();
    })) << attempt;
    QObject::disconnect(connection);
    EXPECT_FALSE(model.playback().is_playing());
    EXPECT_FALSE(window.findChild<QWidget*>("stopPlayback"));
    bool headline = false;
    for (auto* label : issue->findChildren<QLabel*>()) {
      headline |= label->text() == resolve_text(text_ref("Media", "recordingPlayer.failed"),
                                                DisplayLanguage::english);
    }
    EXPECT_TRUE(headline);
  }
  screenshot(window, "playback-failed");
  close_window(window);
}

// "Show in file manager" with no file manager on the bus says so when no launcher is on the PATH,
// and when the launcher finds nothing to open a folder with (xdg-open on a desktop without a file
// manager or a browser ends with 3).
TEST_F(WindowTest, ShowInFileManagerThatOpensNothingSaysSo) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::japanese);
  show_started(window, model);
  const std::string id = record_and_keep(window, model);
  model.workspace().set_selected_recording_id(id);
  auto* reveal = find<QAbstractButton>(window, "revealTrack");
  ASSERT_TRUE(spin_until([&] { return reveal->isVisible(); }));
  QTemporaryDir launchers;
  ASSERT_TRUE(launchers.isValid());
  QFile opener(launchers.filePath("xdg-open"));
  ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
  opener.write("#!/bin/sh\nexit 3\n");
  opener.close();
  ASSERT_TRUE(opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  struct RevealCase {
    const char* name;
    QByteArray path;
  };
  const RevealCase kCases[] = {{"no launcher", QByteArray()},
                               {"a launcher that opens nothing", launchers.path().toUtf8()}};
  const QByteArray path = qgetenv("PATH");
  for (const RevealCase& reveal_case : kCases) {
    SCOPED_TRACE(reveal_case.name);
    qputenv("PATH", reveal_case.path);
    reveal->click();
    qputenv("PATH", path);
    QMessageBox* failed = nullptr;
    ASSERT_TRUE(spin_until([&] {
      for (auto* box : window.findChildren<QMessageBox*>("revealFailed")) {
        if (box->isVisible()) failed = box;
      }
      return failed != nullptr;
    }));
    EXPECT_EQ(failed->text(), resolve_text(text_ref("Recording", "recordingContent.revealFailed"),
                                           DisplayLanguage::japanese));
    // The file's path, to find it by other means.
    EXPECT_TRUE(
        failed->informativeText().startsWith(QString::fromStdString(dir_.path().toStdString())));
    screenshot(window, "reveal-failed");
    failed->close();
  }
  close_window(window);
}

}  // namespace
}  // namespace pellix::app

namespace pellix::app {
namespace {

TEST(WindowWithoutSoundServer, OpensWithNoMicrophoneToChooseAndFindsAServerStartedLater) {
  application();
  const QByteArray saved = qgetenv("PULSE_SERVER");
  qputenv("PULSE_SERVER", "unix:/nonexistent/pellix-no-server");
  QTemporaryDir dir;
  AppModel model(SettingsStore(dir.filePath("settings.json")),
                 live_startup(dir.filePath("library").toStdString(),
                              std::make_shared<platform::pulse::PulseCaptureFactory>()));
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  EXPECT_FALSE(model.error_message());
  EXPECT_TRUE(model.microphones().empty());
  auto* microphone = window.findChild<QComboBox*>("microphonePicker");
  ASSERT_TRUE(microphone);
  EXPECT_EQ(microphone->currentText(),
            resolve_text(text_ref("Recording", "captureControls.microphone.missing"),
                         DisplayLanguage::english));
  EXPECT_FALSE(window.findChild<QPushButton*>("workspaceCaptureButton")->isEnabled());
  // The window says why Record is greyed out, in its language, where the invitation to press it
  // stood and on the button itself.
  EXPECT_TRUE(model.sound_server_missing());
  for (DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    MainWindow shown(model, language);
    shown.show();
    const QString missing =
        resolve_text(text_ref("Workspace", "workspace.noSoundServer"), language);
    auto* description = shown.findChild<QLabel*>("emptyDescription");
    ASSERT_TRUE(description);
    ASSERT_TRUE(spin_until([&] { return description->isVisible(); }));
    EXPECT_EQ(description->text(), missing);
    EXPECT_EQ(shown.findChild<QPushButton*>("workspaceCaptureButton")->toolTip(), missing);
    shown.grab().save(
        QDir(qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir.path()))
            .filePath(QStringLiteral("window-no-server-%1.png").arg(language_code(language))));
  }
  // A sound server that comes up after the window (a session's, late at login) is found without
  // the user doing anything: its microphones are offered and Record can be pressed. The model
  // asks again at growing intervals of up to a minute, so the wait allows several of those.
  platform::pulse::testing::PulseTestServer server;
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(spin_until([&] { return !model.microphones().empty(); }, std::chrono::minutes(4)));
  EXPECT_FALSE(model.sound_server_missing());
  EXPECT_TRUE(spin_until(
      [&] { return window.findChild<QPushButton*>("workspaceCaptureButton")->isEnabled(); }));
  EXPECT_TRUE(testing::terminates(model));
  qputenv("PULSE_SERVER", saved);
}

}  // namespace
}  // namespace pellix::app

namespace pellix::app {
namespace {

// A recording whose process is killed is recovered at the next start and listed with its audio.
TEST_F(WindowTest, ARecordingKilledMidwayIsRecoveredAndShownAtTheNextStart) {
  const std::string library = dir_.filePath("library").toStdString();
  const std::string line = testing::first_line_then_kill(PELLIX_CAPTURE_KILL_CHILD, {library});
  ASSERT_TRUE(line.starts_with("recording ")) << line;
  const std::string id = line.substr(10);

  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] {
    const auto& all = model.recording().recordings();
    return all.size() == 1 && all[0].id == id && all[0].state == RecordingState::ready;
  }, std::chrono::milliseconds(30000)));
  screenshot(window, "recovered");
  const bridge::RecordingSnapshot recovered = model.recording().recordings()[0];
  EXPECT_TRUE(recovered.recovered);
  // What the engine had made durable of the two seconds recorded before the kill.
  EXPECT_GE(recovered.duration(), 0.5);
  ASSERT_TRUE(spin_until([&] { return testing::sidebar_lists(window, id); }));
  EXPECT_EQ(testing::sidebar_entries(window), 1U);
  const auto microphone = track_samples(recovered, TrackKind::microphone);
  ASSERT_GT(microphone.size(), 24000U);
  EXPECT_GT(platform::media::testing::tone_amplitude(microphone, 4800, 19200, 440), 0.05);
  window.close();
  ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }));
}

}  // namespace
}  // namespace pellix::app

namespace pellix::app {
namespace {

// The session's quit (SIGTERM) closes the application like its window's close: it brings the
// engine to rest and exits normally, even while the window is still being built around the
// library the engine holds.
TEST(Application, TheSessionsQuitSignalEndsItNormally) {
  QTemporaryDir dir;
  const QByteArray library = dir.filePath("library").toUtf8();
  const QByteArray data = "PELLIX_DATA_DIR=" + library;
  const QByteArray home = "HOME=" + dir.path().toUtf8();
  // It ends with the test program, even one killed mid-test.
  const pid_t child =
      bridge::testing::BoundChild({PELLIX_APPLICATION})
          .environment({data.toStdString(), home.toStdString(), "QT_QPA_PLATFORM=offscreen",
                        "PULSE_SERVER=unix:/nonexistent/pellix-no-server", "PATH=/usr/bin:/bin"})
          .start();
  ASSERT_GT(child, 0);
  // Started once the engine holds its library.
  const fs::path lock = fs::path(library.toStdString()) / "recordings.lock";
  for (int i = 0; i < 200 && !fs::exists(lock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(lock));
  kill(child, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "did not quit";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pellix::app

namespace pellix::app {
namespace {

// Whether another open file description holds the library's lock, as a second instance finds it.
bool library_held(const fs::path& library) {
  const int fd = ::open((library / "recordings.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Every line of the label's text within its own rectangle, and the label within the window.
void expect_fully_shown(QLabel* label, QWidget& window) {
  ASSERT_TRUE(label);
  EXPECT_TRUE(label->isVisible()) << label->objectName().toStdString();
  const QRect room = label->contentsRect();
  const QRect needed =
      label->fontMetrics().boundingRect(room, Qt::TextWordWrap | Qt::AlignLeft, label->text());
  EXPECT_LE(needed.height(), room.height())
      << label->objectName().toStdString() << ": " << label->text().toStdString();
  const QRect in_window(label->mapTo(&window, QPoint(0, 0)), label->size());
  EXPECT_TRUE(window.rect().contains(in_window)) << label->objectName().toStdString();
}

// A start on a library another Pellix holds shows the whole failure, its details included, and
// the window still closes: nothing was started, so there is nothing to wait for.
TEST(StartupFailure, ShowsItsWholeTextAndTheWindowStillCloses) {
  application();
  QTemporaryDir dir;
  const fs::path library = dir.filePath("library").toStdString();
  auto holder = bridge::EngineClient::create(library, platform::media::make_native_audio_codec(),
                                             bridge::AppEnvironment::dev);
  ASSERT_TRUE(holder);
  AppModel model(SettingsStore(dir.filePath("settings.json")),
                 live_startup(library, std::make_shared<platform::pulse::PulseCaptureFactory>()));
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.error_message() && !model.is_initializing(); }));
  auto* issue = window.findChild<QWidget*>("startupIssue");
  ASSERT_TRUE(issue);
  auto* headline = issue->findChild<QLabel*>("issueHeadline");
  auto* details = issue->findChild<QLabel*>("issueDetails");
  ASSERT_TRUE(headline && details);
  EXPECT_EQ(headline->text(), resolve_text(text_ref("Workspace", "workspace.startupFailed"),
                                           DisplayLanguage::english));
  issue->findChild<QAbstractButton*>("issueDetailsToggle")->click();
  ASSERT_TRUE(spin_until([&] { return details->isVisible(); }));
  spin(std::chrono::milliseconds(100));  // the layout settles on the shown details
  EXPECT_FALSE(details->text().isEmpty());
  expect_fully_shown(headline, window);
  expect_fully_shown(details, window);
  // The job status line at the window's foot has the room its text needs (hosted in a push
  // button, the status bar once squeezed it to its dot).
  auto* footer = window.findChild<QLabel*>("workspaceJobStatusText");
  ASSERT_TRUE(footer);
  EXPECT_FALSE(footer->text().isEmpty());
  EXPECT_GE(footer->width(), footer->fontMetrics().horizontalAdvance(footer->text()))
      << footer->text().toStdString();
  window.grab().save(dir.filePath("window-startup-failure.png"));
  window.close();
  EXPECT_TRUE(spin_until([&] { return !window.isVisible(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(testing::finishes((*holder)->shutdown(), "the engine's shutdown"));
}

// A library whose database cannot be used, opened or written, or that another build of Pellix
// made, says so in the window's language, never in SQLite's, the system's or the engine's own
// words, at the window's smallest size too, and the file is left as it was, Try again included:
// once the good file is back or the library may be written again, Try again opens it. The window
// speaks the launch language, as a user's does (a run with LC_ALL=ja_JP.UTF-8 checks the Japanese).
TEST(StartupFailure, ADatabaseThatCannotBeUsedIsSaidInTheWindowsLanguageAndLeftAsItWas) {
  application();
  QTemporaryDir dir;
  const fs::path library = dir.filePath("library").toStdString();
  const fs::path database = library / "recordings.sqlite3";
  {
    auto made = bridge::EngineClient::create(library, platform::media::make_native_audio_codec(),
                                             bridge::AppEnvironment::dev);
    ASSERT_TRUE(made);
    ASSERT_TRUE(testing::finishes((*made)->shutdown(), "the engine's shutdown"));
  }
  const auto contents = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string good = contents(database);
  ASSERT_GT(good.size(), 4096u);
  // A recording's folder: what tells a lost database from a new library.
  fs::create_directories(library / "recordings" / "2b3c4d5e-0000-4000-8000-000000000001");
  // What stands in the database's place: other bytes, a folder, or the good file that the system
  // will not let be written, nor its folder; or the good file in a library another build made.
  enum class Cause { bytes, folder, read_only_file, read_only_folder, other_build };
  const fs::path environment_file = library / "service-environment.json";
  const std::string own_environment = contents(environment_file);
  ASSERT_FALSE(own_environment.empty());
  const std::string other_environment = "\"production\"";
  struct Case {
    const char* name;
    Cause cause;
    std::string bytes;
    const char* key;
  };
  const Case kCases[] = {
      {"garbage", Cause::bytes, std::string(8192, '\x5a'), "engineMessage.databaseDamaged"},
      {"cut short", Cause::bytes, good.substr(0, 4096), "engineMessage.databaseDamaged"},
      {"emptied beside its media", Cause::bytes, "", "engineMessage.databaseMissing"},
      {"a folder in its place", Cause::folder, "", "engineMessage.databaseUnopenable"},
      {"a read-only file", Cause::read_only_file, good, "engineMessage.libraryReadOnly"},
      {"a read-only library folder", Cause::read_only_folder, good,
       "engineMessage.databaseUnopenable"},
      {"another build's library", Cause::other_build, good, "engineMessage.environmentMismatch"},
  };
  const DisplayLanguage language = launch_language();
  std::vector<const char*> not_made;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    pellix::testing::WriteBarrier barrier;
    bool made = true;
    switch (c.cause) {
      case Cause::bytes:
        std::ofstream(database, std::ios::binary | std::ios::trunc) << c.bytes;
        break;
      case Cause::folder:
        fs::remove(database);
        fs::create_directory(database);
        break;
      case Cause::read_only_file:
        made = barrier.make_immutable(database);
        break;
      case Cause::read_only_folder:
        made = barrier.make_immutable(library);
        break;
      case Cause::other_build:
        std::ofstream(environment_file, std::ios::binary | std::ios::trunc) << other_environment;
        break;
    }
    if (!made) {
      not_made.push_back(c.name);
      continue;
    }
    const auto left_as_it_was = [&] {
      if (c.cause == Cause::folder) return fs::is_directory(database) && fs::is_empty(database);
      if (c.cause == Cause::other_build && contents(environment_file) != other_environment) {
        return false;
      }
      return contents(database) == c.bytes;
    };
    AppModel model(SettingsStore(dir.filePath("settings.json")),
                   live_startup(library, std::make_shared<platform::pulse::PulseCaptureFactory>()));
    MainWindow window(model, language);
    window.resize(window.minimumSize());
    window.show();
    auto* issue = window.findChild<QWidget*>("startupIssue");
    ASSERT_TRUE(issue);
    auto* details = issue->findChild<QLabel*>("issueDetails");
    auto* retry = window.findChild<QPushButton*>("retryStartupButton");
    ASSERT_TRUE(details && retry);
    issue->findChild<QAbstractButton*>("issueDetailsToggle")->click();
    const QString said = resolve_text(text_ref("Audio", c.key), language);
    // The first start and a Try again on the same bytes fail alike and write nothing.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 0) {
        model.start();
      } else {
        retry->click();
      }
      ASSERT_TRUE(spin_until([&] { return model.error_message() && !model.is_initializing(); }));
      ASSERT_TRUE(spin_until([&] { return details->isVisible(); }));
      EXPECT_EQ(details->text().toStdString(), said.toStdString());
      EXPECT_TRUE(left_as_it_was());
      EXPECT_FALSE(fs::exists(library / "recordings.sqlite3-wal"));
    }
    spin(std::chrono::milliseconds(100));  // the layout settles on the shown details
    expect_fully_shown(details, window);
    window.grab().save(QDir(qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir.path()))
                           .filePath(QStringLiteral("window-database-%1-%2.png")
                                         .arg(&c - kCases)
                                         .arg(language_code(language))));
    // The cause goes: the good file back, or the right to write it given back untouched.
    barrier.lift();
    if (c.cause == Cause::folder) fs::remove(database);
    if (c.cause == Cause::bytes || c.cause == Cause::folder) {
      std::ofstream(database, std::ios::binary | std::ios::trunc) << good;
    }
    if (c.cause == Cause::other_build) {
      std::ofstream(environment_file, std::ios::binary | std::ios::trunc) << own_environment;
    }
    retry->click();
    EXPECT_TRUE(spin_until([&] { return model.is_ready(); }));
    EXPECT_FALSE(issue->isVisible());
    // With the engine open, the close shuts it down first.
    window.close();
    EXPECT_TRUE(spin_until([&] { return !window.isVisible(); }, std::chrono::seconds(30)));
  }
  if (!not_made.empty()) GTEST_SKIP() << "could not make " << not_made.front() << " here";
}

// A library the system stops letting Pellix write while the window is open says so when a
// recording cannot be started in it, in the window's language and with what the user can check,
// never in the system's words; once the right is back, a recording starts.
TEST_F(WindowTest, ARecordingInALibraryMadeReadOnlyWhileOpenSaysSoInTheWindowsLanguage) {
  AppModel model(settings(), dependencies());
  const DisplayLanguage language = launch_language();
  MainWindow window(model, language);
  window.resize(window.minimumSize());
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  auto* record = find<QPushButton>(window, "workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  const fs::path library = dir_.filePath("library").toStdString();
  pellix::testing::WriteBarrier barrier;
  bool made = barrier.make_immutable(library);
  if (made && fs::exists(library / "recordings"))
    made = barrier.make_immutable(library / "recordings");
  if (!made) GTEST_SKIP() << "no immutable folders here";
  RecordingModel& recording = model.recording();
  record->click();
  ASSERT_TRUE(spin_until([&] { return recording.error_message().has_value(); }));
  auto* banner = find<QWidget>(window, "recordingIssueBanner");
  ASSERT_TRUE(spin_until([&] { return banner->isVisible(); }));
  banner->findChild<QAbstractButton*>("issueDetailsToggle")->click();
  auto* details = banner->findChild<QLabel*>("issueDetails");
  ASSERT_TRUE(details);
  ASSERT_TRUE(spin_until([&] { return details->isVisible(); }));
  EXPECT_EQ(
      details->text().toStdString(),
      resolve_text(text_ref("Audio", "engineMessage.libraryReadOnly"), language).toStdString())
      << banner->findChild<QLabel*>("issueHeadline")->text().toStdString();
  spin(std::chrono::milliseconds(100));  // the layout settles on the shown details
  expect_fully_shown(details, window);
  screenshot(window, QStringLiteral("read-only-library-%1").arg(language_code(language)));
  barrier.lift();
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  record->click();
  ASSERT_TRUE(spin_until([&] { return recording.recording_id().has_value(); }));
  record->click();
  EXPECT_TRUE(spin_until([&] { return testing::only_recording_ready(recording); }));
  window.close();
  ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }));
}

// A second instance on the library of a running one that does not answer (stopped here) says on
// stderr that it could not hand over, then that it could not start and why, and the session's
// quit ends it at once; the first goes on until its own quit.
TEST(Application, ASecondInstanceOnTheSameLibrarySaysWhyAndEndsOnTheSessionsQuit) {
  application();  // the virtual display, which both instances open their windows on
  QTemporaryDir dir;
  const QByteArray library = dir.filePath("library").toUtf8();
  const QByteArray data = "PELLIX_DATA_DIR=" + library;
  const QByteArray home = "HOME=" + dir.path().toUtf8();
  const QByteArray display = "DISPLAY=" + qgetenv("DISPLAY");
  const QByteArray platform = "QT_QPA_PLATFORM=" + qgetenv("QT_QPA_PLATFORM");
  // A runtime folder of their own, where the first listens for the second: the shared fallback
  // in /tmp is whatever the machine's other programs left it.
  const QString runtime = dir.filePath("run");
  ASSERT_TRUE(QDir().mkpath(runtime));
  ASSERT_TRUE(QFile::setPermissions(
      runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  const std::vector<std::string> environment = {data.toStdString(),
                                                home.toStdString(),
                                                "XDG_RUNTIME_DIR=" + runtime.toStdString(),
                                                display.toStdString(),
                                                platform.toStdString(),
                                                "LANG=en_US.UTF-8",
                                                "LANGUAGE=en",
                                                "PULSE_SERVER=unix:/nonexistent/pellix-no-server",
                                                "PATH=/usr/bin:/bin"};
  // Both instances end with the test program, even one killed mid-test.
  const auto instance = [&] {
    return bridge::testing::BoundChild({PELLIX_APPLICATION}).environment(environment);
  };
  const auto end = [](pid_t pid, std::chrono::milliseconds limit) {
    kill(pid, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return std::optional<int>();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::optional<int>(status);
  };

  // Whatever a failed check leaves running is killed.
  struct Children {
    std::vector<pid_t> pids;
    ~Children() {
      for (pid_t pid : pids) {
        if (waitpid(pid, nullptr, WNOHANG) != 0) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } children;

  const pid_t first = instance().start();
  ASSERT_GT(first, 0);
  children.pids.push_back(first);
  const fs::path library_path = library.toStdString();
  for (int i = 0; i < 600 && !library_held(library_path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(library_held(library_path));
  ASSERT_EQ(kill(first, SIGSTOP), 0);

  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t second = instance().dup(err[1], STDERR_FILENO).start();
  ::close(err[1]);
  ASSERT_GT(second, 0);
  children.pids.push_back(second);
  // Its stderr until the failure and the line after it, the details.
  const std::string headline =
      resolve_text(text_ref("Workspace", "workspace.startupFailed"), DisplayLanguage::english)
          .toStdString();
  std::string said;
  const auto told = [&] {
    const auto at = said.find(headline + "\n");
    return at != std::string::npos &&
           said.find('\n', at + headline.size() + 1) != std::string::npos;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!told() && std::chrono::steady_clock::now() < until) {
    pollfd wait{err[0], POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t got = read(err[0], buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(err[0]);
  kill(first, SIGCONT);
  EXPECT_TRUE(told()) << said;
  const QString not_handed_over =
      resolve_text(text_ref("App", "commandLine.notHandedOver", {"%%"}), DisplayLanguage::english);
  EXPECT_NE(said.find(not_handed_over.section("%%", 0, 0).toStdString()), std::string::npos)
      << said;
  const std::string details = said.substr(said.find(headline + "\n") + headline.size() + 1);
  EXPECT_NE(details.find("Pellix"), std::string::npos) << said;
  // In the window's language: the engine's own sentence is Japanese.
  const std::string in_use =
      resolve_text(text_ref("Audio", "engineMessage.libraryInUse"), DisplayLanguage::english)
          .toStdString();
  EXPECT_TRUE(details.starts_with(in_use)) << said;

  const auto second_status = end(second, std::chrono::seconds(20));
  ASSERT_TRUE(second_status) << "the second instance did not end within 20 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*second_status));
  EXPECT_EQ(WEXITSTATUS(*second_status), 0);
  EXPECT_TRUE(library_held(library_path)) << "the first instance lost its library";
  const auto first_status = end(first, std::chrono::seconds(20));
  ASSERT_TRUE(first_status) << "the first instance did not end";
  EXPECT_TRUE(WIFEXITED(*first_status));
  EXPECT_EQ(WEXITSTATUS(*first_status), 0);
}

}  // namespace
}  // namespace pellix::app

namespace pellix::app {
namespace {

class CheckingFramework : public UpdaterFramework {
 public:
  explicit CheckingFramework(int* checks) : checks_(checks) {}
  bool start() override { return true; }
  void check_for_updates() override { ++*checks_; }

 private:
  int* checks_;
};

// Without a feed in the settings the command is disabled and says why; with one it asks the
// updater for a check.
TEST(UpdateCommand, IsDisabledAndSaysWhyUntilUpdatingIsAvailable) {
  application();
  QMainWindow window;
  int checks = 0;
  UpdateController updates(
      [&](UpdateController&) { return std::make_unique<CheckingFramework>(&checks); });
  add_update_command(window, updates, DisplayLanguage::japanese);
  auto* check = window.findChild<QAction*>("checkForUpdates");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->text(), resolve_text(text_ref("Account", "account.checkUpdates"),
                                        DisplayLanguage::japanese));
  updates.start([] { return UpdateActivity{}; }, bridge::AppEnvironment::dev, UpdaterInfo{});
  EXPECT_FALSE(check->isEnabled());
  EXPECT_EQ(check->toolTip(), resolve_text(text_ref("Account", "updater.unavailable"),
                                           DisplayLanguage::japanese));
  updates.start([] { return UpdateActivity{}; }, bridge::AppEnvironment::dev,
                {QString("https://updates.example.com/feed.json"),
                 QString::fromLatin1(QByteArray(32, '\1').toBase64())});
  EXPECT_TRUE(check->isEnabled());
  EXPECT_TRUE(check->statusTip().isEmpty());
  check->trigger();
  EXPECT_EQ(checks, 1);
}

// The updater's questions are answered once, by the button pressed; a failure shows its details.
TEST(CaptureRetentionViews, TheQuestionFollowsTheLibraryAndTheAlertAnswersByItsButtons) {
  application();
  QMainWindow window;
  window.show();
  CaptureLibraryModel library;
  CaptureDecisionSheet sheet(window, library, DisplayLanguage::english);
  bridge::CaptureItem first;
  first.id = "a";
  first.kind = bridge::CaptureKind::snapshot;
  first.title = "Shot";
  first.created_at_ms = 1;
  first.media_retention = bridge::MediaRetentionState::awaiting_decision;
  bridge::CaptureItem second = first;
  second.id = "b";
  second.kind = bridge::CaptureKind::screen;
  second.created_at_ms = 2;
  second.recovered = true;
  library.apply_items({second, first});
  ASSERT_TRUE(sheet.current());
  QDialog& dialog = *sheet.current();
  EXPECT_EQ(dialog.objectName(), "captureSaveConfirmation");
  EXPECT_EQ(dialog.findChild<QLabel*>("captureRetentionTitle")->text(),
            resolve_text(text_ref("Screen", "captureRetention.imageTitle"),
                         DisplayLanguage::english));
  EXPECT_FALSE(dialog.findChild<QLabel*>("captureRetentionRecovered"));
  // Keep is the default: Return presses it, whichever button has the focus, and Discard is a
  // button of its own that nothing but a press of it reaches.
  EXPECT_TRUE(library.keep_capture());
  auto* keep = dialog.findChild<QPushButton*>("captureRetentionSave");
  auto* discard = dialog.findChild<QPushButton*>("captureRetentionDiscard");
  ASSERT_TRUE(keep && discard);
  EXPECT_TRUE(keep->isDefault());
  EXPECT_FALSE(discard->isDefault());
  int kept = 0;
  int discarded = 0;
  QObject::connect(keep, &QPushButton::clicked, [&] { ++kept; });
  QObject::connect(discard, &QPushButton::clicked, [&] { ++discarded; });
  for (const char* focused : {"captureRetentionSave", "captureRetentionDiscard",
                              "captureRetentionLater", "captureRetentionRemember"}) {
    auto* widget = dialog.findChild<QWidget*>(focused);
    widget->setFocus();
    QTest::keyClick(widget, Qt::Key_Return);
  }
  EXPECT_EQ(kept, 4);
  EXPECT_EQ(discarded, 0);
  EXPECT_TRUE(library.keep_capture());
  // Discard and the switch edit the model's answer.
  QTest::mouseClick(discard, Qt::LeftButton);
  dialog.findChild<QAbstractButton*>("captureRetentionRemember")->click();
  EXPECT_EQ(discarded, 1);
  EXPECT_FALSE(library.keep_capture());
  EXPECT_TRUE(library.remember_choice());
  // Later closes this question and opens the next, which starts on keep again.
  dialog.findChild<QPushButton*>("captureRetentionLater")->click();
  ASSERT_TRUE(library.decision());
  EXPECT_EQ(library.decision()->id, "b");
  ASSERT_TRUE(spin_until([&] { return sheet.current() && sheet.current() != &dialog; }));
  EXPECT_TRUE(sheet.current()->findChild<QLabel*>("captureRetentionRecovered"));
  EXPECT_TRUE(library.keep_capture());
  EXPECT_FALSE(library.remember_choice());
  // Escape postpones as Later does.
  QTest::keyClick(sheet.current(), Qt::Key_Escape);
  EXPECT_FALSE(library.decision());
  ASSERT_TRUE(spin_until([&] { return sheet.current() == nullptr; }));

  // At quit: Return keeps, also with the focus on Discard; only Discard itself discards.
  struct Case {
    const char* button;  // pressed; none for Return
    const char* focused;
    bool remember;
    ShutdownChoice expected;
  };
  const Case kCases[] = {
      {"captureShutdownDiscard", nullptr, false, ShutdownChoice::discard(false)},
      {"captureShutdownSave", nullptr, true, ShutdownChoice::save(true)},
      {"captureShutdownCancel", nullptr, true, ShutdownChoice::cancel()},
      {nullptr, nullptr, false, ShutdownChoice::save(false)},
      {nullptr, "captureShutdownDiscard", true, ShutdownChoice::save(true)},
  };
  for (const Case& c : kCases) {
    QTimer::singleShot(50, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* alert = qobject_cast<QMessageBox*>(widget);
        if (!alert || !alert->isVisible() || alert->objectName() != "captureShutdownAlert") {
          continue;
        }
        if (c.remember) alert->findChild<QAbstractButton*>("captureShutdownRemember")->click();
        if (c.button) {
          alert->findChild<QPushButton*>(c.button)->click();
          continue;
        }
        QWidget* target = alert;
        if (c.focused) {
          target = alert->findChild<QPushButton*>(c.focused);
          target->setFocus();
        }
        QTest::keyClick(target, Qt::Key_Return);
      }
    });
    EXPECT_EQ(QCoro::waitFor(ask_at_shutdown(&window, second, DisplayLanguage::english)),
              c.expected)
        << (c.button ? c.button : "Return") << " " << (c.focused ? c.focused : "");
  }
}

TEST(UpdateDialogs, InstallAnswersYesLaterAnswersNoAndAFailureShowsItsDetails) {
  application();
  QMainWindow window;
  window.show();
  UpdateDialogs dialogs(window, DisplayLanguage::english);
  const auto shown = [&](const char* name) -> QMessageBox* {
    for (auto* box : window.findChildren<QMessageBox*>(name)) {
      if (box->isVisible()) return box;
    }
    return nullptr;
  };
  for (const char* button : {"installUpdate", "installUpdateLater"}) {
    std::vector<bool> answers;
    dialogs.ask_to_install("1.2.0", [&](bool install) { answers.push_back(install); });
    ASSERT_TRUE(spin_until([&] { return shown("updateAvailable") != nullptr; }));
    EXPECT_TRUE(shown("updateAvailable")->text().contains("1.2.0"));
    shown("updateAvailable")->findChild<QPushButton*>(button)->click();
    ASSERT_TRUE(spin_until([&] { return !answers.empty(); }));
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(answers, std::vector<bool>{std::string_view(button) == "installUpdate"});
  }
  dialogs.show_failure(
      PresentationIssue::with_code(text_ref("Account", "updater.failed"), QString("bad signature")));
  ASSERT_TRUE(spin_until([&] { return shown("updateFailed") != nullptr; }));
  EXPECT_EQ(shown("updateFailed")->text(),
            resolve_text(text_ref("Account", "updater.failed"), DisplayLanguage::english));
  EXPECT_EQ(shown("updateFailed")->detailedText(), "bad signature");
  shown("updateFailed")->close();
}

// The menus act through the command scopes: the settings item opens the settings sheet, whose
// closing lets the library ask again; the submit item waits for a focused component's scope.
TEST_F(WindowTest, TheMenusOpenTheSettingsSheetAndSubmitOnlyWithAFocusedEditor) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::japanese);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  // The start-up's recovery refresh ends before the library's items are set here.
  spin(std::chrono::milliseconds(300));
  auto* open_settings = window.findChild<QAction*>("openSettingsCommand");
  auto* submit = window.findChild<QAction*>("submitInputCommand");
  ASSERT_TRUE(open_settings && submit);
  for (QAction* action : window.menuBar()->findChildren<QAction*>()) {
    const QString reference = action->property(kTextProperty).toString();
    if (reference.isEmpty()) continue;
    const auto parts = reference.split('/');
    EXPECT_TRUE(has_text(parts[0], parts[1], DisplayLanguage::japanese)) << reference.toStdString();
    EXPECT_EQ(action->text(), resolve_text(text_ref(parts[0], parts[1]), DisplayLanguage::japanese));
  }
  EXPECT_EQ(open_settings->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  EXPECT_FALSE(submit->isEnabled());
  // Quit is Ctrl+Q; About names the application and its version and says what it does.
  auto* quit = window.findChild<QAction*>("quitCommand");
  auto* about = window.findChild<QAction*>("aboutCommand");
  ASSERT_TRUE(quit && about);
  EXPECT_EQ(quit->shortcut(), QKeySequence(QKeySequence::Quit));
  EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  const QString version = QApplication::applicationVersion();
  QApplication::setApplicationVersion("9.8.7");
  about->trigger();
  QMessageBox* shown = nullptr;
  ASSERT_TRUE(spin_until([&] {
    for (auto* box : window.findChildren<QMessageBox*>("aboutPellix")) {
      if (box->isVisible()) shown = box;
    }
    return shown != nullptr;
  }));
  QApplication::setApplicationVersion(version);
  EXPECT_TRUE(shown->text().contains(QApplication::applicationDisplayName()));
  EXPECT_TRUE(shown->text().contains("9.8.7"));
  EXPECT_EQ(shown->informativeText(),
            resolve_text(text_ref("App", "about.description"), DisplayLanguage::japanese));
  shown->close();

  // A pending question keeps the settings closed.
  bridge::CaptureItem pending;
  pending.id = "pending";
  pending.retention = bridge::RetentionState::awaiting_decision;
  pending.media_retention = bridge::MediaRetentionState::awaiting_decision;
  model.library().apply_items({pending});
  EXPECT_FALSE(open_settings->isEnabled());
  EXPECT_FALSE(find<QPushButton>(window, "workspaceSettingsButton")->isEnabled());
  model.library().clear_decision();
  EXPECT_TRUE(open_settings->isEnabled());

  open_settings->trigger();
  ASSERT_TRUE(spin_until([&] { return window.sheets().current() != nullptr; }));
  EXPECT_EQ(model.workspace().modal(),
            WorkspaceModal::settings(SettingsPage::general, std::nullopt));
  // A capture finishing while the sheet is up is not asked about yet.
  bridge::CaptureItem finished = pending;
  finished.id = "finished";
  model.library().apply_items({pending, finished});
  EXPECT_FALSE(model.library().decision());  // paused while the sheet is up
  screenshot(window, "settings-sheet");
  find<QPushButton>(*window.sheets().current(), "settingsCloseButton")->click();
  ASSERT_TRUE(spin_until([&] { return !model.workspace().modal(); }));
  ASSERT_TRUE(model.library().decision());  // the question comes with the sheet gone
  EXPECT_EQ(model.library().decision()->id, "finished");
  model.library().clear_decision();
  model.library().apply_items({});

  int submitted = 0;
  window.set_component_commands([&]() -> std::optional<AppCommandScope> {
    return AppCommandScope({AppCommandHandler{AppCommandID::submit_manual_input,
                                              [](const AppCommandRequest&) { return true; },
                                              [&](AppCommandRequest) -> QCoro::Task<> {
                                                ++submitted;
                                                co_return;
                                              }}},
                           [] { return true; });
  });
  window.menus().update_enabled();
  EXPECT_TRUE(submit->isEnabled());
  submit->trigger();
  EXPECT_TRUE(spin_until([&] { return submitted == 1; }));
  EXPECT_TRUE(testing::terminates(model));
}

// The window as the user left it comes back with the next start of window and engine: the size,
// the column widths, the section, the sidebar and the selection the user made (not the newest
// recording, which a start chooses by itself).
TEST_F(WindowTest, TheWindowComesBackAsItWasLeftAfterARestart) {
  std::string older;
  {
    AppModel model(settings(), dependencies());
    MainWindow window(model, DisplayLanguage::english);
    show_started(window, model);
    // Nothing saved yet: the window's own first size.
    EXPECT_EQ(window.size(), QSize(1020, 740));
    older = record_and_keep(window, model);
    const std::string newer = record_and_keep(window, model);
    ASSERT_TRUE(spin_until([&] { return model.workspace().selected_recording_id() == newer; }));
    model.workspace().set_selected_recording_id(older);
    window.resize(1100, 700);
    find<QSplitter>(window, "workspaceSplitter")->setSizes({300, 800});
    QTest::mouseClick(find<QToolButton>(window, "workspaceSection_screen"), Qt::LeftButton);
    QTest::mouseClick(find<QToolButton>(window, "workspaceSidebarToggle"), Qt::LeftButton);
    EXPECT_FALSE(find<QWidget>(window, "workspaceSidebarColumn")->isVisible());
    close_window(window);
  }
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  spin_until([&] { return !model.recovering(); });
  EXPECT_EQ(window.size(), QSize(1100, 700));
  EXPECT_EQ(model.workspace().section(), WorkspaceSection::screen);
  EXPECT_TRUE(find<QToolButton>(window, "workspaceSection_screen")->isChecked());
  EXPECT_TRUE(find<QPushButton>(window, "workspaceVideoButton")->isVisible());
  EXPECT_FALSE(find<QWidget>(window, "workspaceSidebarColumn")->isVisible());
  EXPECT_EQ(model.workspace().selected_recording_id(), older);
  // The sidebar shown again has the width it was left with.
  QTest::mouseClick(find<QToolButton>(window, "workspaceSidebarToggle"), Qt::LeftButton);
  EXPECT_TRUE(find<QWidget>(window, "workspaceSidebarColumn")->isVisible());
  auto* splitter = find<QSplitter>(window, "workspaceSplitter");
  EXPECT_TRUE(spin_until([&] { return splitter->sizes().value(0) == 300; }))
      << splitter->sizes().value(0);
  screenshot(window, "restored");
  close_window(window);
}

// The toolbar's section picker: a click, the arrow keys among its segments and Ctrl+1..3 from
// anywhere choose the section; the page and the toolbar's capture controls follow.
TEST_F(WindowTest, TheSectionPickerSwitchesSectionsByMouseAndKeyboard) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto* manual = find<QToolButton>(window, "workspaceSection_manual");
  auto* recording = find<QToolButton>(window, "workspaceSection_recording");
  auto* screen = find<QToolButton>(window, "workspaceSection_screen");
  auto* pages = find<QStackedWidget>(window, "sectionPages");
  enum class Input : unsigned char { click, left, right, shortcut };
  struct Case {
    QToolButton* target;  // clicked, given the focus before a key, or whose number is pressed
    Input input;
    int key;
    WorkspaceSection expected;
    int page;
  };
  const Case kCases[] = {
      {screen, Input::click, 0, WorkspaceSection::screen, 1},
      {screen, Input::left, Qt::Key_Left, WorkspaceSection::recording, 0},
      {recording, Input::left, Qt::Key_Left, WorkspaceSection::manual, 2},
      {manual, Input::right, Qt::Key_Right, WorkspaceSection::recording, 0},
      {nullptr, Input::shortcut, Qt::Key_3, WorkspaceSection::screen, 1},
      {nullptr, Input::shortcut, Qt::Key_1, WorkspaceSection::manual, 2},
      {recording, Input::click, 0, WorkspaceSection::recording, 0},
  };
  for (const Case& c : kCases) {
    switch (c.input) {
      case Input::click:
        QTest::mouseClick(c.target, Qt::LeftButton);
        break;
      case Input::left:
      case Input::right:
        c.target->setFocus();
        QTest::keyClick(c.target, static_cast<Qt::Key>(c.key));
        break;
      case Input::shortcut:
        QTest::keyClick(&window, static_cast<Qt::Key>(c.key), Qt::ControlModifier);
        break;
    }
    EXPECT_TRUE(spin_until([&] { return model.workspace().section() == c.expected; }))
        << raw_value(c.expected);
    EXPECT_EQ(pages->currentIndex(), c.page) << raw_value(c.expected);
    // The toolbar shows and hides its controls at its next layout pass.
    EXPECT_TRUE(spin_until([&] {
      return find<QPushButton>(window, "workspaceCaptureButton")->isVisible() ==
                 (c.expected == WorkspaceSection::recording) &&
             find<QPushButton>(window, "workspaceVideoButton")->isVisible() ==
                 (c.expected == WorkspaceSection::screen);
    })) << raw_value(c.expected);
  }
  // At 1280x720 every control of each section's toolbar is on the toolbar, none in its overflow.
  window.resize(1280, 720);
  auto* toolbar = find<QToolBar>(window, "mainToolbar");
  for (QToolButton* segment : {manual, recording, screen}) {
    QTest::mouseClick(segment, Qt::LeftButton);
    spin(std::chrono::milliseconds(100));
    // Qt moves what does not fit behind its extension button.
    auto* overflow = toolbar->findChild<QWidget*>("qt_toolbar_ext_button");
    EXPECT_TRUE(!overflow || !overflow->isVisible()) << segment->objectName().toStdString();
    for (QWidget* control : toolbar->findChildren<QWidget*>()) {
      if (!control->isVisibleTo(toolbar) || control->parentWidget() != toolbar) continue;
      EXPECT_TRUE(toolbar->rect().contains(control->geometry()))
          << control->objectName().toStdString();
    }
    screenshot(window, QStringLiteral("toolbar-%1").arg(segment->objectName()));
  }
  // The segments show only their symbol; their titles are the help texts.
  for (QToolButton* segment : {manual, recording, screen}) {
    EXPECT_TRUE(segment->text().isEmpty() || segment->toolButtonStyle() == Qt::ToolButtonIconOnly);
    EXPECT_FALSE(segment->toolTip().isEmpty());
    EXPECT_FALSE(segment->icon().isNull());
  }
  EXPECT_EQ(recording->toolTip(), "Audio");
}

// Each kind's capture settings popover, in Japanese, shows only texts of the Japanese tables,
// opens the settings on the capture page focused on its kind, and goes away; leaving the
// section closes an open popover.
TEST_F(WindowTest, TheCaptureSettingsPopoverOpensTheSettingsAtItsKindsPage) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::japanese);
  show_started(window, model);
  spin_until([&] { return !model.recovering(); });
  struct Case {
    const char* section;
    CaptureSettingsKind kind;
    const char* button;
  };
  const Case kCases[] = {
      {"workspaceSection_recording", CaptureSettingsKind::recording, "recordingSettingsButton"},
      {"workspaceSection_screen", CaptureSettingsKind::screenshot, "screenshotSettingsButton"},
      {"workspaceSection_screen", CaptureSettingsKind::video, "videoSettingsButton"},
  };
  for (const Case& c : kCases) {
    QTest::mouseClick(find<QToolButton>(window, c.section), Qt::LeftButton);
    auto* button = find<CaptureSettingsButton>(window, c.button);
    ASSERT_TRUE(spin_until([&] { return button->isVisible(); })) << c.button;
    button->click();
    ASSERT_TRUE(spin_until([&] { return button->popover() && button->popover()->isVisible(); }));
    screenshot(window, QStringLiteral("popover-%1").arg(c.button));
    EXPECT_GT(check_texts(*button->popover(), DisplayLanguage::japanese, true), 3);
    find<QPushButton>(*button->popover(), "captureDetailsButton")->click();
    ASSERT_TRUE(spin_until([&] { return window.sheets().current() != nullptr; })) << c.button;
    EXPECT_EQ(model.workspace().modal(), WorkspaceModal::settings(SettingsPage::capture, c.kind));
    EXPECT_FALSE(model.workspace().capture_settings());
    find<QPushButton>(*window.sheets().current(), "settingsCloseButton")->click();
    ASSERT_TRUE(spin_until([&] { return !model.workspace().modal(); }));
  }
  find<CaptureSettingsButton>(window, "videoSettingsButton")->click();
  ASSERT_TRUE(model.workspace().capture_settings());
  QTest::mouseClick(find<QToolButton>(window, "workspaceSection_manual"), Qt::LeftButton);
  EXPECT_FALSE(model.workspace().capture_settings());
  EXPECT_TRUE(testing::terminates(model));
}

}  // namespace
}  // namespace pellix::app

namespace pellix::app {
namespace {

// A signed-in Claude Code whose turn never ends: once it has the prompt it writes its pid into
// `running` and goes on for ever, deaf to SIGTERM and to the end of its input.
std::string write_hanging_claude(const fs::path& dir, const fs::path& running) {
  return testing::write_claude_program(
      dir,
      "  *\" auth status \"*) echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\","
      "\"apiProvider\":\"firstParty\",\"email\":\"me@example.com\"}'; exit 0 ;;\n",
      std::string("while IFS= read -r line; do\n"
                  "  case \"$line\" in\n"
                  "    *'\"type\":\"user\"'*) trap '' TERM; echo $$ > '") +
          running.string() +
          "'\n"
          "      while :; do sleep 0.05; done ;;\n"
          "    *'\"request_id\":\"init\"'*) echo '{\"type\":\"control_response\",\"response\":"
          "{\"subtype\":\"success\",\"request_id\":\"init\",\"response\":{\"account\":"
          "{\"apiProvider\":\"firstParty\"},\"models\":[{\"value\":\"sonnet\","
          "\"supportedEffortLevels\":[\"low\",\"medium\",\"high\"]}]}}}' ;;\n"
          "    *'\"request_id\":\"model\"'*) echo '{\"type\":\"control_response\",\"response\":"
          "{\"subtype\":\"success\",\"request_id\":\"model\"}}' ;;\n"
          "  esac\n"
          "done\n");
}

// Whether `pid` still runs: a process ended but not yet reaped by whoever adopted it runs no more.
bool still_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

// A quit while an agent's summary hangs: the window says at once, in its language, that it is
// finishing, a second Ctrl+Q starts nothing more, and once it closes the agent is gone.
TEST_F(WindowTest, AQuitWhileAnAgentHangsSaysAtOnceThatItIsFinishingAndLeavesNoChild) {
  const fs::path agent = dir_.filePath("claude-agent").toStdString();
  fs::create_directories(agent);
  const fs::path running = agent / "running.pid";
  const std::string claude = write_hanging_claude(agent, running);
  AppStartupDependencies startup = dependencies();
  startup.make_client = [make = std::move(startup.make_client), claude](const fs::path& directory)
      -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
    auto client = make(directory);
    if (!client) return client;
    bridge::EngineClient::ProviderSetup agents;
    agents.claude_code_executable = claude;
    if (auto set_up = (*client)->set_up_providers(agents); !set_up) {
      return std::unexpected(std::move(set_up.error()));
    }
    return client;
  };
  AppModel model(settings(), std::move(startup));
  MainWindow window(model, DisplayLanguage::japanese);
  show_started(window, model);
  ASSERT_TRUE(testing::finishes(model.analysis().refresh_provider("claude-code", true),
                                "the Claude Code refresh"));
  ASSERT_TRUE(testing::finishes(model.analysis().refresh_providers_and_targets(),
                                "the providers' refresh"));
  ASSERT_TRUE(spin_until([&] {
    return default_target("claude-code", model.analysis().providers(), model.analysis().targets(),
                          records::AIKind::summary)
        .has_value();
  }));
  const auto shot = testing::finished_screenshot(*model.client(), bindings::testing::kOnePixelPng);
  ASSERT_TRUE(shot);
  model.library().clear_decision();
  model.present_analysis_composer(shot->id, "Screenshot", AIKind::summary, false);
  ASSERT_TRUE(model.composer().draft());
  ASSERT_EQ(model.composer().draft()->inference.provider, "claude-code");
  ASSERT_TRUE(testing::finishes(model.submit_analysis(), "the summary's submission"));
  ASSERT_FALSE(model.composer().error());
  ASSERT_TRUE(spin_until([&] { return fs::exists(running) && fs::file_size(running) > 0; }));
  pid_t pid = 0;
  std::ifstream(running) >> pid;
  ASSERT_GT(pid, 0);

  window.close();
  auto* quitting = window.findChild<QWidget*>("quitProgress");
  ASSERT_TRUE(quitting);
  ASSERT_TRUE(spin_until([&] { return quitting->isVisible(); }));
  EXPECT_TRUE(still_runs(pid)) << "the agent ended before the window said anything";
  auto* text = quitting->findChild<QLabel*>();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text(),
            resolve_text(text_ref("Workspace", "workspace.quitting"), DisplayLanguage::japanese));
  EXPECT_TRUE(has_text("Workspace", "workspace.quitting", DisplayLanguage::english));
  screenshot(window, "quit-agent-hangs");
  // The second Ctrl+Q of an impatient user.
  QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(window.findChildren<QMessageBox*>("quitConfirmation").isEmpty());
  EXPECT_TRUE(quitting->isVisible());

  ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(still_runs(pid));
  EXPECT_FALSE(model.is_ready());
}

}  // namespace
}  // namespace pellix::app

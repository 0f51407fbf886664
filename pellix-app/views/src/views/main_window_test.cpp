// The window end to end: a private PulseAudio server (a sine source as the microphone, a tone
// played into the output sink), a virtual X display when Xvfb is there (else Qt's offscreen
// platform), the real engine in a temporary folder. The record button is pressed through the
// widget tree; the saved tracks must hold the two tones. Screenshots of each step are saved in
// PELLIX_TEST_OUTPUT (default: the temporary folder).

#include "views/main_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/localization.h"
#include "models/app_model.h"
#include "platform/media/audio_test_support.h"
#include "platform/pulse/pulse_capture_factory.h"
#include "platform/pulse/pulse_test_server.h"
#include "views/testing/live_window.h"
#include "views/testing/sidebar_delete.h"
#include "views/testing/window_application.h"
#include "views/testing/window_test.h"
#include "views/text.h"

namespace pellix::app {
namespace {

using bridge::RecordingState;
using bridge::TrackKind;

using testing::application;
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

// A track the player cannot decode: the playback bar says the play failed and the page offers
// Play again, which loads afresh.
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

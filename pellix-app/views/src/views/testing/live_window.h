#pragma once

// The live start of the window tests: the application over the real engine in a folder of a
// temporary directory, recording from a private PulseAudio server (and, when asked, capturing
// the test display's screen), with its window shown once the engine is ready.

#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>

#include "capture/shared_audio.h"
#include "models/app_model.h"
#include "models/screen_capture_setup.h"
#include "models/testing/engine_models.h"
#include "platform/media/native_codecs.h"
#include "platform/pulse/pulse_capture_factory.h"
#include "platform/pulse/pulse_test_server.h"
#include "views/testing/window_application.h"

namespace pellix::app::testing {

// Whether the library holds one recording and it is saved: what a window test waits for after
// its Stop.
inline bool only_recording_ready(const RecordingModel& recording) {
  const auto& all = recording.recordings();
  return all.size() == 1 && all[0].state == bridge::RecordingState::ready;
}

// The library in `library` transcribes every new recording in English, at `timing`: written
// through an engine of its own, shut down before the test's application opens the library.
inline void transcribe_in_english(const std::string& library, bridge::TranscriptionTiming timing) {
  auto client = bridge::EngineClient::create(library, platform::media::make_native_audio_codec(),
                                             bridge::AppEnvironment::dev);
  ASSERT_TRUE(client) << client.error().message();
  auto defaults = result_within((*client)->analysis_defaults(), "the defaults' read");
  ASSERT_TRUE(defaults && *defaults);
  (*defaults)->transcription_timing = timing;
  (*defaults)->language = bridge::RecognitionLanguage::english;
  const auto written = result_within((*client)->set_analysis_settings(std::nullopt, **defaults),
                                     "the defaults' write");
  ASSERT_TRUE(written && *written);
  ASSERT_TRUE(finishes((*client)->shutdown(), "the engine's shutdown"));
}

enum class LiveScreen : bool { none, session };

class LiveWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    ASSERT_TRUE(server_.ready());
    output_ = qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir_.path());
  }

  // The engine over `folder` of the test's directory, recording from the private sound server
  // through the shared capture hub as the application does.
  AppStartupDependencies dependencies(LiveScreen screen = LiveScreen::none,
                                      const QString& folder = QStringLiteral("library")) {
    AppStartupDependencies startup = live_startup(
        dir_.filePath(folder).toStdString(),
        std::make_shared<SharedCaptureFactory>(
            AudioCaptureHub::shared(), std::make_shared<platform::pulse::PulseCaptureFactory>()));
    if (screen == LiveScreen::session) {
      startup.screen_capture = [](bridge::EngineClient* client) {
        return make_session_screen_capture(client, nullptr);
      };
    }
    return startup;
  }
  SettingsStore settings() { return SettingsStore(dir_.filePath("settings.json")); }

  // Shows the window and starts the application; returns once the engine is ready.
  static void show_started(QWidget& window, AppModel& model) {
    window.show();
    model.start();
    ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  }

  // Lets the running recording `id` gather `seconds` of audio. The sound server may be slow to
  // deliver its first blocks on a busy machine, so the time is counted in the recording's own
  // frames, never on the clock: a track shorter than a test's later steps expect would end
  // under them.
  static void record_audio(AppModel& model, const std::string& id, double seconds) {
    const auto gathered = [&] {
      for (const auto& recording : model.recording().recordings()) {
        if (recording.id == id) return static_cast<double>(recording.duration_frames) / 48000.0;
      }
      return 0.0;
    };
    EXPECT_TRUE(spin_until([&] { return gathered() >= seconds; }, std::chrono::seconds(60)))
        << gathered() << " s of audio gathered";
  }

  QTemporaryDir dir_;
  platform::pulse::testing::PulseTestServer server_;
  QString output_;
};

}  // namespace pellix::app::testing

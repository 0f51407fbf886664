#pragma once

// The window tests' fixture over the real engine: a private PulseAudio server, the test's own
// display, a library in a temporary folder, and the steps a user takes through the window
// (record, keep through the question, close) as helpers.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/native_codecs.h"
#include "capture/shared_audio.h"
#include "models/app_model.h"
#include "platform/media/audio_test_support.h"
#include "platform/pulse/pulse_capture_factory.h"
#include "platform/pulse/pulse_test_server.h"
#include "views/main_window.h"
#include "views/testing/window_application.h"

namespace pellix::app::testing {

namespace fs = std::filesystem;

// What the application starts with: a real engine over `library` and the given sound server.
inline AppStartupDependencies live_startup(const fs::path& library,
                                           std::shared_ptr<CaptureFactory> capture) {
  AppStartupDependencies startup;
  startup.directory = [library] { return library; };
  startup.make_client = [](const fs::path& directory) {
    return bridge::EngineClient::create(directory, bridge::make_native_audio_codec(),
                                        bridge::AppEnvironment::dev);
  };
  startup.capture = std::move(capture);
  return startup;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    ASSERT_TRUE(server_.ready());
    output_ = qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir_.path());
    // A recording made with the save behaviour "ask" is asked about at quit: these tests keep it.
    QObject::connect(&keep_at_quit_, &QTimer::timeout, [] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* alert = qobject_cast<QMessageBox*>(widget);
        if (!alert || !alert->isVisible() || alert->objectName() != "captureShutdownAlert")
          continue;
        alert->findChild<QPushButton*>("captureShutdownSave")->click();
      }
    });
    keep_at_quit_.start(50);
  }

  AppStartupDependencies dependencies() {
    return live_startup(
        dir_.filePath("library").toStdString(),
        std::make_shared<SharedCaptureFactory>(
            AudioCaptureHub::shared(), std::make_shared<platform::pulse::PulseCaptureFactory>()));
  }
  SettingsStore settings() { return SettingsStore(dir_.filePath("settings.json")); }

  void screenshot(QWidget& window, const QString& step) {
    window.grab().save(QDir(output_).filePath(QStringLiteral("window-%1.png").arg(step)));
  }

  template <class T>
  static T* find(QWidget& window, const char* name) {
    T* widget = window.findChild<T*>(name);
    EXPECT_TRUE(widget) << name;
    return widget;
  }

  static void choose(QComboBox* box, const QString& data) {
    const int index = box->findData(data);
    ASSERT_GE(index, 0) << data.toStdString();
    box->setCurrentIndex(index);
    emit box->activated(index);
  }

  // The recording's track as decoded samples of its first channel.
  static std::vector<float> track_samples(const bridge::RecordingSnapshot& recording,
                                          bridge::TrackKind kind) {
    for (const auto& track : recording.tracks) {
      if (track.kind != kind) continue;
      auto decoded = platform::media::testing::decode_file(track.path);
      if (decoded.samples.empty()) return {};
      return decoded.samples[0];
    }
    ADD_FAILURE() << "no track " << static_cast<int>(kind);
    return {};
  }

  // About a second recorded through the record button; the recording's id once it is saved.
  static std::string record_once(MainWindow& window, AppModel& model) {
    auto* record = find<QPushButton>(window, "recordButton");
    EXPECT_TRUE(spin_until([&] { return record->isEnabled(); }));
    record->click();
    EXPECT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
    const std::string id = model.recording().recording_id().value_or("");
    spin(std::chrono::milliseconds(1000));
    record->click();
    EXPECT_TRUE(spin_until([&] {
      for (const auto& recording : model.recording().recordings()) {
        if (recording.id == id) return recording.state == bridge::RecordingState::ready;
      }
      return false;
    }));
    return id;
  }

  static void show_started(MainWindow& window, AppModel& model) {
    window.show();
    model.start();
    ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  }

  static void close_window(MainWindow& window) {
    window.close();
    ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }));
  }

  // A recording made through the window and kept through its question.
  static std::string record_and_keep(MainWindow& window, AppModel& model) {
    const std::string id = record_once(window, model);
    EXPECT_TRUE(spin_until([&] { return question(window) != nullptr; }));
    if (QDialog* sheet = question(window)) {
      sheet->findChild<QPushButton*>("captureRetentionSave")->click();
    }
    EXPECT_TRUE(
        spin_until([&] { return media_of(model, id) == bridge::MediaRetentionState::saved; }));
    return id;
  }

  // The keep-or-discard question on screen.
  static QDialog* question(QWidget& window) {
    for (auto* sheet : window.findChildren<QDialog*>("captureSaveConfirmation")) {
      if (sheet->isVisible()) return sheet;
    }
    return nullptr;
  }

  static std::optional<bridge::MediaRetentionState> media_of(AppModel& model,
                                                             const std::string& id) {
    const bridge::CaptureItem* item = model.library().item(id);
    return item ? std::optional(item->media_retention) : std::nullopt;
  }

  QTemporaryDir dir_;
  platform::pulse::testing::PulseTestServer server_;
  QString output_;
  QTimer keep_at_quit_;
};

}  // namespace pellix::app::testing

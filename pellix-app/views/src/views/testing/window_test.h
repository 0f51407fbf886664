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

#include "models/app_model.h"
#include "platform/media/audio_test_support.h"
#include "views/main_window.h"
#include "views/testing/live_window.h"
#include "views/testing/window_application.h"

namespace pellix::app::testing {

namespace fs = std::filesystem;

class WindowTest : public LiveWindowTest {
 protected:
  void SetUp() override {
    LiveWindowTest::SetUp();
    if (HasFatalFailure()) return;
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
    auto* record = find<QPushButton>(window, "workspaceCaptureButton");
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

  QTimer keep_at_quit_;
};

}  // namespace pellix::app::testing

#pragma once

// The capture settings of the screen commands: the screenshot's target, or the video's target,
// audio and microphone, and the display system the captures come from. Every change goes
// straight into the screen model, which keeps it.

#include <QWidget>
#include <vector>

#include "app/string_tables.h"
#include "models/app_model.h"
#include "models/capture_controls.h"
#include "models/workspace_model.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace pellix::app {

class MicrophonePicker;

class ScreenCaptureSettingsView : public QWidget {
  Q_OBJECT

 public:
  // `kind` is screenshot or video.
  ScreenCaptureSettingsView(AppModel& model, CaptureSettingsKind kind, DisplayLanguage language,
                            QWidget* parent = nullptr);

 private:
  void sync();

  AppModel& model_;
  CaptureSettingsKind kind_;
  DisplayLanguage language_;
  QComboBox* target_;
  QLabel* application_note_ = nullptr;
  // Says why the window targets cannot be chosen, where the display system captures no windows.
  QLabel* window_note_ = nullptr;
  QComboBox* audio_ = nullptr;
  QWidget* microphone_label_ = nullptr;
  MicrophonePicker* microphone_ = nullptr;
  QCheckBox* cursor_ = nullptr;
  QLabel* system_;
  bool syncing_ = false;
};

}  // namespace pellix::app

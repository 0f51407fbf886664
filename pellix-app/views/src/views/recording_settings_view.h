#pragma once

// The controls that choose what the recording section captures: the mode, the microphone, what
// to do when the microphone goes away (left out of the compact form) and, while a running
// recording has a warning, reconnect. Every change goes straight into the recording model.

#include <QWidget>

#include "app/string_tables.h"
#include "models/capture_controls.h"
#include "models/recording_model.h"

class QComboBox;
class QPushButton;

namespace pellix::app {

class MicrophonePicker;

class RecordingSettingsView : public QWidget {
  Q_OBJECT

 public:
  RecordingSettingsView(RecordingModel& model, DisplayLanguage language, bool compact,
                        QWidget* parent = nullptr);

 private:
  void sync();

  RecordingModel& model_;
  DisplayLanguage language_;
  QComboBox* mode_;
  MicrophonePicker* microphone_;
  QComboBox* policy_ = nullptr;
  QPushButton* reconnect_;
  bool syncing_ = false;
};

}  // namespace pellix::app

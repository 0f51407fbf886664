#pragma once

// The capture settings popover of one kind (recording, screenshot or video): the capture choices
// of its section, the analysis choices that apply to new captures of that kind, and the button
// that opens the full settings at the capture page. It holds no state: every control edits a
// field of the model that keeps it, at once, so closing the popover needs nothing more.

#include <QCheckBox>
#include <QComboBox>
#include <QWidget>
#include <functional>

#include "app/string_tables.h"
#include "models/analysis_model.h"
#include "models/app_model.h"
#include "models/settings_navigation.h"

class QFormLayout;
class QLabel;

namespace pellix::app {

class IssueView;
class TranslationContextView;

// When a new recording is transcribed; writes through the analysis model's queued defaults.
class TranscriptionTimingPicker : public QComboBox {
  Q_OBJECT

 public:
  TranscriptionTimingPicker(AnalysisModel& model, DisplayLanguage language,
                            QWidget* parent = nullptr);
  // The picker's label, for the form that places it.
  static TextRef label();

 private:
  void sync();
  AnalysisModel& model_;
};

// Whether a new recording is summarized without being asked; the same queued write.
class AutomaticAudioSummaryToggle : public QCheckBox {
  Q_OBJECT

 public:
  AutomaticAudioSummaryToggle(AnalysisModel& model, DisplayLanguage language,
                              QWidget* parent = nullptr);
  // Why it cannot be turned on, placed by the form beneath it.
  QLabel* note() const { return note_; }

 private:
  void sync();
  AnalysisModel& model_;
  DisplayLanguage language_;
  QLabel* note_;
};

class WorkspaceSettingsView : public QWidget {
  Q_OBJECT

 public:
  // `open_details` opens the settings at the capture page of `kind`.
  WorkspaceSettingsView(AppModel& model, CaptureSettingsKind kind,
                        std::function<void()> open_details, DisplayLanguage language,
                        QWidget* parent = nullptr);

 private:
  void sync();
  // Stores one field of the screen settings, the others as they are.
  template <class Value>
  void set_screen(Value bridge::ScreenSettings::*field, Value value);

  AppModel& model_;
  CaptureSettingsKind kind_;
  DisplayLanguage language_;
  QCheckBox* translate_ = nullptr;
  QCheckBox* summarize_ = nullptr;
  QLabel* translate_note_ = nullptr;
  QLabel* summarize_note_ = nullptr;
  TranslationContextView* context_ = nullptr;
  QComboBox* scope_ = nullptr;
  QWidget* scope_label_ = nullptr;
  QLabel* cumulative_note_ = nullptr;
  IssueView* issue_ = nullptr;
  bool syncing_ = false;
};

}  // namespace pellix::app

#pragma once

// What the device's own AI services can do, read from the analysis model: one row per kind of
// AI work with its state, one row per recognition language with its speech model's state and a
// Prepare button where a model could be installed, the on-device summary line, the failure of
// the last preparation, and a button that checks again.

#include <QWidget>
#include <functional>
#include <vector>

#include "models/analysis_model.h"

class QLabel;
class QPushButton;

namespace pellix::app {

class IssueView;

class AISetupView : public QWidget {
  Q_OBJECT

 public:
  // `open_translation_setup`: shown as a button on the translation row while translation needs
  // setup.
  AISetupView(AnalysisModel& model, DisplayLanguage language,
              std::function<void()> open_translation_setup = {}, QWidget* parent = nullptr);

 private:
  void update_from_model();

  AnalysisModel& model_;
  DisplayLanguage language_;
  std::vector<QLabel*> kind_states_;
  QPushButton* prepare_translation_;
  std::vector<QLabel*> language_states_;
  std::vector<QPushButton*> prepare_buttons_;
  std::vector<QLabel*> preparing_labels_;
  QLabel* summary_;
  IssueView* issue_;
};

}  // namespace pellix::app

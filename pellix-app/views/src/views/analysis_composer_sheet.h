#pragma once

// The sheet in which the user reviews one new analysis before it is sent: language, summary
// template and scope, provider, model, effort and speed, whether the source text is made too, and
// for a translation its options and the context that travels with it. It edits the composer's
// draft in place; Execute submits it through the root model, Cancel closes the sheet.

#include <QDialog>

#include "app/string_tables.h"
#include "models/app_model.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QProgressBar;
class QPushButton;

namespace pellix::app {

class InferencePicker;
class IssueView;
class TranslationContextView;
class TranslationOptionsView;

class AnalysisComposerSheet : public QDialog {
  Q_OBJECT

 public:
  AnalysisComposerSheet(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);

  // While a submission runs the sheet cannot be dismissed.
  void reject() override;

 private:
  void sync();
  void show_draft();
  void edit(const std::function<void(AnalysisDraft&)>& change);

  AppModel& model_;
  DisplayLanguage language_;
  QLabel* capture_title_;
  QFormLayout* form_;
  QComboBox* language_picker_;
  QComboBox* template_picker_;
  QComboBox* scope_picker_;
  InferencePicker* summary_inference_;
  InferencePicker* translation_inference_;
  TranslationOptionsView* translation_options_;
  TranslationContextView* translation_context_;
  QCheckBox* include_source_;
  QLabel* on_device_note_;
  IssueView* issue_;
  // Why Run is off for the draft as chosen.
  QLabel* blocked_;
  QProgressBar* submitting_;
  QPushButton* cancel_;
  QPushButton* execute_;
  bool syncing_ = false;
  bool sync_again_ = false;
};

QDialog* make_analysis_composer_sheet(AppModel& model, DisplayLanguage language, QWidget* parent);

}  // namespace pellix::app

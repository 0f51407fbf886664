#pragma once

// The analysis half of the screen detail: for the original, translation and summary tabs the row
// with the analyze (or regenerate) button and the state of the tab's latest run with its retry
// and cancel, the scope picker of the summary, the text with its copy button (or the live
// previews, or one status line), and the capture's other analyses still running. Layout and
// wiring only; what is shown is decided by the screen model (models/screen_analysis.h).

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "bridge/pipeline_records.h"
#include "models/screen_capture_model.h"
#include "models/text_display_preferences.h"
#include "models/workspace_model.h"

class QButtonGroup;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace pellix::app {

class AIProgressView;
class AnalysisConditionsView;
class AnalysisTextView;
class IssueView;

class ScreenAnalysisView : public QWidget {
  Q_OBJECT

 public:
  using Analyze = std::function<void(bridge::AIKind)>;
  // Translations and summaries read as every analysis page shows them (`reading`: Markdown or
  // plain, the body size); the recognized original text stays plain.
  ScreenAnalysisView(ScreenCaptureModel& model, const TextDisplayPreferences& reading,
                     DisplayLanguage language, Analyze analyze, QWidget* parent = nullptr);

  // Shows `tab` (not the preview) of the model's selected capture.
  void sync(ScreenDetailTab tab);

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void sync_row(ScreenDetailTab tab);
  void sync_text(ScreenDetailTab tab);
  void sync_running(ScreenDetailTab tab);
  // The text with its copy row, or "no words"; `analysis` draws it as analysis text.
  void show_text(const std::string& text, bool analysis);
  void act(bridge::AnalysisAction action, const bridge::AnalysisActionReference& reference);

  ScreenCaptureModel& model_;
  const TextDisplayPreferences& reading_;
  DisplayLanguage language_;
  Analyze analyze_;
  ScreenDetailTab tab_ = ScreenDetailTab::original;
  IssueView* analysis_issue_;
  IssueView* capture_issue_;
  QLabel* empty_;
  QWidget* content_;
  QLabel* no_original_;
  QPushButton* analyze_button_;
  QLabel* state_;
  // Why the shown execution failed, in the reader's words where the engine's reason has them.
  IssueView* execution_failure_;
  QPushButton* retry_;
  QPushButton* cancel_;
  std::optional<bridge::AnalysisActionReference> row_reference_;
  QWidget* scope_row_;
  QButtonGroup* scopes_;
  QLabel* history_;
  AnalysisConditionsView* conditions_;
  QLabel* original_disabled_;
  QWidget* copy_row_;
  QPlainTextEdit* text_;
  AnalysisTextView* analysis_text_;
  AIProgressView* previews_;
  // What Copy puts on the clipboard: the shown text as stored (Markdown source, not drawn).
  QString copied_;
  QLabel* status_;
  QWidget* running_;
  QVBoxLayout* running_rows_;
  std::vector<bridge::AnalysisActionReference> running_shown_;
  // What was last reported as seen, so each result and preview is reported once while shown.
  std::optional<std::string> reported_result_;
  bool syncing_ = false;
};

}  // namespace pellix::app

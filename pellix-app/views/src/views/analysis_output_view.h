#pragma once

// What stands with every analysis output: Retry and Cancel of the execution that made or is
// making it, its state and failure when asked for, and the failure of the user's last action;
// and the collapsible box of the conditions the output was made under.

#include <QWidget>
#include <optional>

#include "bridge/pipeline_records.h"
#include "models/analysis_actions.h"
#include "models/presentation_issue.h"

class QLabel;
class QPushButton;
class QTimer;
class QToolButton;
class QFormLayout;

namespace pellix::app {

class IssueView;

// A failed job's issue: its headline, and the engine's error told in the reader's words when it
// names a provider's trouble (a rate limit, a refused key, a missing plan), else as the engine
// wrote it. No provider failure reaches the window as a bare code.
PresentationIssue analysis_failure_issue(TextRef headline, const std::string& error,
                                         DisplayLanguage language);
// The same for an issue already made (a refused submission): its details, when they name a
// provider's trouble, become the reader's words.
std::optional<PresentationIssue> explained_provider_issue(std::optional<PresentationIssue> issue,
                                                          DisplayLanguage language);

class AnalysisOutputView : public QWidget {
  Q_OBJECT

 public:
  AnalysisOutputView(DisplayLanguage language, QWidget* parent = nullptr);

  // None hides the whole view.
  void show_execution(const std::optional<bridge::AnalysisExecutionSnapshot>& execution,
                      const AnalysisActionModel& actions, bool shows_status);

 signals:
  void action_requested(bridge::AnalysisAction action, bridge::AnalysisActionReference reference);

 private:
  void enable_actions();

  DisplayLanguage language_;
  std::optional<bridge::AnalysisExecutionSnapshot> execution_;
  QPushButton* retry_;
  QPushButton* cancel_;
  // An action sent and not answered yet.
  bool pending_ = false;
  // Runs for a double-click's time after a button appeared, which then takes no click.
  QTimer* appeared_;
  QLabel* state_;
  IssueView* failure_;
  IssueView* action_issue_;
};

class AnalysisConditionsView : public QWidget {
  Q_OBJECT

 public:
  // Starts closed.
  AnalysisConditionsView(DisplayLanguage language, QWidget* parent = nullptr);

  void show_conditions(const std::optional<bridge::AnalysisConditions>& conditions);
  bool is_expanded() const;

 private:
  DisplayLanguage language_;
  QToolButton* disclosure_;
  QWidget* content_;
  QFormLayout* rows_;
  std::optional<std::string> shown_key_;
};

// The shown name of a summary template: the built-in ones by their localized names.
QString summary_template_name(const std::string& id, const std::string& name,
                              DisplayLanguage language);
// "Japanese" or "English" in the interface language.
TextRef recognition_language_title(bridge::RecognitionLanguage language);

}  // namespace pellix::app

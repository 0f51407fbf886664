#pragma once

// The editor of the user's own summary templates: the user templates listed with Edit and
// Delete, and one editor (name and instructions) that writes a new template or replaces the one
// opened. Built-in templates are never listed. A delete asks first, and the question's default
// answer (Return, Escape) keeps the template. The view keeps only the editor's state; the list
// and failures come from the analysis model.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "models/analysis_model.h"

class QLabel;
class QLineEdit;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace pellix::app {

class IssueView;

class PromptManagerView : public QWidget {
  Q_OBJECT

 public:
  // `embedded`: shown inside a settings page (no padding, no fixed width). `on_close`: what the
  // Done button does; without it the view's window closes.
  PromptManagerView(AnalysisModel& model, DisplayLanguage language, bool embedded,
                    std::function<void()> on_close = {}, QWidget* parent = nullptr);

  const std::optional<std::string>& editing_id() const { return editing_id_; }
  // The question a delete asks; none when no delete is being asked about.
  QMessageBox* delete_question() const { return question_; }

 private:
  void rebuild_rows();
  void update_state();
  void open_template(const bridge::SummaryTemplate& summary_template);
  void reset_editor();
  void ask_delete(std::string id, const QString& name);
  void save();

  AnalysisModel& model_;
  DisplayLanguage language_;
  std::function<void()> on_close_;
  std::optional<std::string> editing_id_;
  bool saving_ = false;
  std::vector<std::string> listed_ids_;

  QVBoxLayout* rows_;
  QLabel* heading_;
  QLineEdit* name_;
  QPlainTextEdit* body_;
  IssueView* issue_;
  QPushButton* save_;
  QMessageBox* question_ = nullptr;
};

}  // namespace pellix::app

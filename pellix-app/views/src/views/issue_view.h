#pragma once

// One presentation issue: its headline in red, and its details behind a disclosure button.

#include <optional>

#include <QWidget>

#include "models/presentation_issue.h"

class QLabel;
class QToolButton;

namespace pellix::app {

class IssueView : public QWidget {
  Q_OBJECT

 public:
  IssueView(DisplayLanguage language, QWidget* parent = nullptr);
  // Hidden while there is no issue.
  void show_issue(const std::optional<PresentationIssue>& issue);

 private:
  DisplayLanguage language_;
  QLabel* headline_;
  QToolButton* disclosure_;
  QLabel* details_;
};

}  // namespace pellix::app

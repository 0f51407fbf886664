#pragma once

// One presentation issue: its headline with the issue symbol in the caller's colour (red
// unless told otherwise), and its details behind a disclosure button.

#include <optional>

#include <QColor>
#include <QWidget>

#include "models/presentation_issue.h"

class QLabel;
class QToolButton;

namespace pellix::app {

class IssueView : public QWidget {
  Q_OBJECT

 public:
  IssueView(DisplayLanguage language, QWidget* parent = nullptr,
            QColor color = QColor(0xc6, 0x28, 0x28));
  // Hidden while there is no issue.
  void show_issue(const std::optional<PresentationIssue>& issue);

 private:
  DisplayLanguage language_;
  QLabel* symbol_;
  QLabel* headline_;
  QToolButton* disclosure_;
  QLabel* details_;
};

}  // namespace pellix::app

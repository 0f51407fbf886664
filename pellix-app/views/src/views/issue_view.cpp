/*
 * Lays out an error symbol, a headline and a collapsible details label, and fills them from an
 * optional issue. The widget starts hidden, and show_issue() alone shows or hides it. The details
 * are visible when the issue has some and the disclosure button is checked, a state the button
 * itself keeps from one issue to the next.
 */
#include "views/issue_view.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "views/accessibility.h"
#include "views/text.h"

namespace pellix::app {

IssueView::IssueView(DisplayLanguage language, QWidget* parent, QColor color)
    : QWidget(parent),
      language_(language),
      symbol_(new QLabel(this)),
      headline_(new QLabel(this)),
      disclosure_(new QToolButton(this)),
      details_(new QLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(6);
  layout->setContentsMargins(0, 0, 0, 0);
  const QString tint = QStringLiteral("color: %1;").arg(color.name());
  symbol_->setObjectName("issueSymbol");
  // The style's own critical icon steps in where the icon theme has no "dialog-error".
  const QIcon symbol =
      QIcon::fromTheme("dialog-error", style()->standardIcon(QStyle::SP_MessageBoxCritical));
  symbol_->setPixmap(symbol.pixmap(16, 16));
  symbol_->setStyleSheet(tint);
  headline_->setObjectName("issueHeadline");
  headline_->setStyleSheet(tint);
  headline_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  headline_->setWordWrap(true);
  disclosure_->setObjectName("issueDetailsToggle");
  disclosure_->setCheckable(true);
  set_accessible_role(disclosure_, AccessibleRole::disclosure);
  disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure_->setArrowType(Qt::RightArrow);
  set_text(disclosure_, text_ref("App", "issueView.details"), language_);
  details_->setObjectName("issueDetails");
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  details_->setWordWrap(true);
  details_->setVisible(false);
  auto* headline_row = new QHBoxLayout();
  headline_row->setSpacing(6);
  headline_row->addWidget(symbol_, 0, Qt::AlignTop);
  headline_row->addWidget(headline_, 1);
  layout->addLayout(headline_row);
  layout->addWidget(disclosure_);
  layout->addWidget(details_);
  connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
    disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    details_->setVisible(open);
  });
  setVisible(false);
}

void IssueView::show_issue(const std::optional<PresentationIssue>& issue) {
  setVisible(issue.has_value());
  // The labels keep the last issue's text while hidden, and the next issue replaces it.
  if (!issue) return;
  set_text(headline_, issue->message, language_);
  // An issue without details hides the button but does not uncheck it.
  disclosure_->setVisible(issue->details.has_value());
  set_data_text(details_, issue->details.value_or(QString()));
  // Asks the button rather than closing the details: if the user opened them for one issue, they
  // are open for the next that has some, and a repeated call with the same issue does not fold
  // them.
  details_->setVisible(issue->details && disclosure_->isChecked());
}

}  // namespace pellix::app

#include "moc_issue_view.cpp"

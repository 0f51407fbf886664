/*
 * Shows one stored result as a block whose header button opens and closes the body below it. The
 * constructor builds the whole body even when closed, so opening merely changes visibility, and
 * conditions or reading settings that come later reach the existing widgets in either state. The
 * button's checked state is the single record of being open. The source button calls back to the
 * owner, while copying is done here from the block's own copy of the result.
 */
#include "views/manual_result_view.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/localization.h"
#include "views/accessibility.h"
#include "views/analysis_output_view.h"
#include "views/analysis_text_view.h"
#include "views/text.h"

namespace pellix::app {

void copy_manual_result(const bridge::ManualResult& result) {
  QApplication::clipboard()->setText(QString::fromStdString(result.text));
}

// The date follows the locale of the chosen display language, in local time. The stored
// milliseconds are unsigned and are cast because Qt counts them signed.
QString ManualResultView::header(std::optional<std::uint64_t> version, std::uint64_t created_at_ms,
                                 DisplayLanguage language) {
  const QLocale locale = display_locale(language);
  const QDateTime made = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(created_at_ms));
  return resolve_text(text_ref("Manual", "manual.version"), language) + QLatin1Char(' ') +
         QString::number(version.value_or(0)) + QStringLiteral(" · ") +
         locale.toString(made, QLocale::ShortFormat);
}

ManualResultView::ManualResultView(const bridge::ManualResult& result,
                                   std::optional<bridge::AnalysisConditions> conditions,
                                   std::optional<std::uint64_t> version, bool expanded,
                                   std::function<void()> show_source, DisplayLanguage language,
                                   QWidget* parent)
    : QFrame(parent), result_id_(result.id) {
  setObjectName(QStringLiteral("manualResult-%1").arg(QString::fromStdString(result.id)));
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  disclosure_ = new QToolButton(this);
  disclosure_->setObjectName("manualResultHeader");
  disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure_->setAutoRaise(true);
  disclosure_->setCheckable(true);
  set_accessible_role(disclosure_, AccessibleRole::disclosure);
  disclosure_->setText(header(version, result.created_at_ms, language));
  disclosure_->setProperty(kDataProperty, true);
  layout->addWidget(disclosure_);

  // One widget holds everything under the header, so a single setVisible() opens or closes it all.
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 12, 0, 0);
  column->setSpacing(12);
  auto* actions = new QHBoxLayout();
  auto* source = new QPushButton(content_);
  source->setObjectName("manualShowSource");
  set_text(source, text_ref("Manual", "manual.showSource"), language);
  auto* copy = new QPushButton(content_);
  copy->setObjectName("manualCopyResult");
  set_text(copy, text_ref("Manual", "manual.copy"), language);
  actions->addWidget(source);
  actions->addStretch();
  actions->addWidget(copy);
  column->addLayout(actions);
  auto* text = text_ = new AnalysisTextView(true, content_);
  text->setObjectName("manualResultBody");
  text->set_text(QString::fromStdString(result.text), false);
  column->addWidget(text);
  conditions_ = new AnalysisConditionsView(language, content_);
  conditions_->setObjectName("manualResultConditions");
  conditions_->show_conditions(conditions);
  column->addWidget(conditions_);
  layout->addWidget(content_);

  const auto follow = [this](bool open) {
    disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    content_->setVisible(open);
  };
  connect(disclosure_, &QToolButton::toggled, this, follow);
  // A new button is unchecked, so setting it to false emits no `toggled` and the arrow and body
  // would keep their defaults. The direct call after it covers that case; for true it repeats the
  // same state without harm.
  disclosure_->setChecked(expanded);
  follow(expanded);
  // With no callback given, a click does nothing.
  connect(source, &QPushButton::clicked, this, [show_source = std::move(show_source)] {
    if (show_source) show_source();
  });
  // Captured by value: the caller's record need not live as long as the block, and the click
  // copies the text the block was built with.
  connect(copy, &QPushButton::clicked, this, [result] { copy_manual_result(result); });
}

// Applies to the text alone; the section calls it on the blocks it finds when the reader's
// preferences change.
void ManualResultView::set_reading(bool markdown, int points) {
  text_->set_markdown_enabled(markdown);
  text_->set_body_size(points);
}

bool ManualResultView::is_expanded() const { return disclosure_->isChecked(); }

void ManualResultView::show_conditions(
    const std::optional<bridge::AnalysisConditions>& conditions) {
  conditions_->show_conditions(conditions);
}

}  // namespace pellix::app

#include "moc_manual_result_view.cpp"

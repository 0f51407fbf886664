#include "views/text.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>

namespace pellix::app {

void tag(QWidget* widget, const TextRef& ref) {
  widget->setProperty(kTextProperty, ref.table + QLatin1Char('/') + ref.key);
}

void set_text(QLabel* label, const TextRef& ref, DisplayLanguage language) {
  label->setText(resolve_text(ref, language));
  label->setProperty(kDataProperty, QVariant());
  tag(label, ref);
  label->setAccessibleName(label->text());
}

void set_text(QAbstractButton* button, const TextRef& ref, DisplayLanguage language) {
  button->setText(resolve_text(ref, language));
  tag(button, ref);
  button->setAccessibleName(button->text());
}

QLabel* text_label(const TextRef& ref, DisplayLanguage language, QWidget* parent) {
  auto* label = new QLabel(parent);
  set_text(label, ref, language);
  return label;
}

void caption_style(QWidget* widget, bool tabular) {
  QFont font = tabular ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : widget->font();
  font.setPointSizeF(widget->font().pointSizeF() * 0.85);
  widget->setFont(font);
  widget->setForegroundRole(QPalette::PlaceholderText);
}

void set_data_text(QLabel* label, const QString& text) {
  label->setText(text);
  label->setProperty(kDataProperty, true);
  // A label that showed a table's text before shows data now.
  label->setProperty(kTextProperty, QVariant());
}

void fit_title(QMessageBox* box) {
  auto* grid = qobject_cast<QGridLayout*>(box->layout());
  if (!grid) return;
  QString shown = box->windowTitle();
  const QString application = QGuiApplication::applicationDisplayName();
  if (!application.isEmpty() && !shown.contains(application)) {
    shown += QStringLiteral(" \u2014 ") + application;
  }
  // The title bar's font is the desktop's, commonly a bold one a little larger than the body's;
  // the room for the bar's buttons is a guess on the generous side.
  QFont title = box->font();
  title.setBold(true);
  title.setPointSizeF(title.pointSizeF() * 1.1);
  const int needed = QFontMetrics(title).horizontalAdvance(shown) + 160;
  grid->addItem(new QSpacerItem(needed, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                grid->rowCount(), 0, 1, grid->columnCount());
}

}  // namespace pellix::app

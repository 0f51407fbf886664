#include "views/text.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QLabel>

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

}  // namespace pellix::app

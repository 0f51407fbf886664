#include "views/page_backdrop.h"

#include <QFontDatabase>
#include <QPainter>
#include <QRadialGradient>

namespace pellix::app {

PageBackdrop::PageBackdrop(QWidget* parent) : QWidget(parent) {
  setObjectName("pageBackdrop");
  setAutoFillBackground(false);
}

void PageBackdrop::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor accent = palette().color(QPalette::Highlight);
  // The glow: centred on the top edge, 560 points out, from 30 % through 4 % to nothing.
  QRadialGradient glow(QPointF(width() / 2.0, 0), 560);
  QColor strong = accent;
  strong.setAlphaF(0.3F);
  QColor faint = accent;
  faint.setAlphaF(0.04F);
  glow.setColorAt(0, strong);
  glow.setColorAt(0.5, faint);
  glow.setColorAt(1, Qt::transparent);
  painter.fillRect(rect(), palette().color(QPalette::Window));
  painter.fillRect(rect(), glow);
  // The translucent layer in front lets the glow show through at the top.
  QColor material = palette().color(QPalette::Window);
  material.setAlphaF(0.55F);
  painter.fillRect(rect(), material);
}

void apply_body_text_style(QWidget* widget, int points) {
  // The system's own body font, not whatever the widget inherited (a caption, a heading).
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSize(points);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  widget->setFont(font);
}

}  // namespace pellix::app

#include "moc_page_backdrop.cpp"

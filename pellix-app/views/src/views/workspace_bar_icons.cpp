/*
 * Picks and recolours symbols for the window's bars and switches the bars' visibility.
 */
#include "views/workspace_bar_icons.h"

#include <QPainter>
#include <QWidget>

namespace pellix::app {

QIcon bar_icon(const QWidget* widget, const QString& theme_name, QStyle::StandardPixmap fallback) {
  return QIcon::fromTheme(theme_name, widget->style()->standardIcon(fallback, nullptr, widget));
}

QPixmap tinted_pixmap(const QIcon& icon, const QColor& color, int size) {
  QPixmap pixmap = icon.pixmap(size, size);
  QPainter painter(&pixmap);
  // SourceIn keeps the pixmap's alpha and takes the fill's colour, so only the symbol's shape is
  // painted, not its whole square.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), color);
  return pixmap;
}

void show_in_window(QWidget* bar, bool shown) {
  if (bar->parentWidget()) bar->setVisible(shown);
}

}  // namespace pellix::app

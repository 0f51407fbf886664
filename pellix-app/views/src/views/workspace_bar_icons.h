#pragma once

// The symbols of the window's bars: the desktop theme's icon where it has one, else the style's
// own, so a bare test desktop still draws every button.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QStyle>

class QWidget;

namespace pellix::app {

QIcon bar_icon(const QWidget* widget, const QString& theme_name, QStyle::StandardPixmap fallback);
// The icon in one colour (a red symbol of a running capture, an orange warning).
QPixmap tinted_pixmap(const QIcon& icon, const QColor& color, int size);
// Shows or hides a bar inside its window; a bar with no parent is left alone, as showing it
// would open it as a window of its own.
void show_in_window(QWidget* bar, bool shown);

}  // namespace pellix::app

#pragma once

// Shows one file selected in the desktop's file manager (the freedesktop FileManager1 interface
// on the session bus), or opens its folder through the desktop's launcher (xdg-open) where no
// file manager offers that. The path travels as a URL argument, never through a shell.

#include <QString>

#include "app/string_tables.h"

class QWidget;

namespace pellix::app {

// Shows the file, or tells the user over `parent` that nothing opened, with the path to find the
// file by other means: when no launcher is installed, and when the launcher ends at once with a
// failure because nothing on this desktop opens folders.
void reveal_or_explain(QWidget* parent, const QString& path, DisplayLanguage language);

}  // namespace pellix::app

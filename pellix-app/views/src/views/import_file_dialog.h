#pragma once

// The dialog in which the user picks files to import: Qt's own file dialog where the desktop
// offers none, opened large enough that its columns show a file's kind and date whole and its
// places their names, in the window's language (Qt's catalogue, installed at start).

#include <QString>
#include <QStringList>

class QWidget;

namespace pellix::app {

// The files chosen, or none when the dialog was cancelled or `parent` went away meanwhile.
QStringList choose_import_files(QWidget* parent, const QString& title, const QString& filter);

}  // namespace pellix::app

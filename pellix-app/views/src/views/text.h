#pragma once

// How a view puts a string-table text on a widget: resolved in the view's language, and the
// reference kept on the widget (property "pellixText"), so a test can walk the window and find
// any text that did not come from a table.

#include <QString>

#include "app/string_tables.h"

class QWidget;
class QAbstractButton;
class QLabel;
class QMessageBox;

namespace pellix::app {

inline constexpr char kTextProperty[] = "pellixText";
// Marks a widget whose text is the user's data (a device name, a recording title, a time).
inline constexpr char kDataProperty[] = "pellixData";

void set_text(QLabel* label, const TextRef& ref, DisplayLanguage language);
void set_text(QAbstractButton* button, const TextRef& ref, DisplayLanguage language);
void set_data_text(QLabel* label, const QString& text);
// A new label showing `ref`.
QLabel* text_label(const TextRef& ref, DisplayLanguage language, QWidget* parent);
void tag(QWidget* widget, const TextRef& ref);
// The caption look: a smaller font in the secondary colour; `tabular` gives every digit the same
// width, so a running time does not shift its neighbours.
void caption_style(QWidget* widget, bool tabular = false);
// Makes the box at least as wide as its title bar needs for its whole title, which the desktop
// shows followed by the application's name: a narrow box has its title cut in the middle.
void fit_title(QMessageBox* box);

}  // namespace pellix::app

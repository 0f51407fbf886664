#pragma once

// What the window tells a screen reader beyond what Qt's own accessible interfaces say: the open
// popovers and menus as windows of the application (Qt leaves every popup out of the
// application's children, so nothing inside one could be reached from the tree), the focus on a
// popover's first control as it opens, a move between the menu bar's menus heard as the menu it
// opens (never as the window's control, which Qt hands the focus to on the way), and the roles
// of widgets that stand for something else (a segment of an exclusive choice, a tab, a
// disclosure, which Qt reads as check boxes because they are checkable; a part of a page; a link,
// which Qt reads as text).

#include "app/string_tables.h"

class QLabel;
class QWidget;

namespace pellix::app {

// Once per process, before the first window is shown; later calls do nothing.
void install_accessibility();

enum class AccessibleRole : unsigned char {
  // One of several segments of which exactly one is chosen.
  radio_button,
  // A tab that shows its page below it; its row is a page tab list.
  page_tab,
  page_tab_list,
  // A button that opens and closes the part below it: expanded while checked.
  disclosure,
  // A part of a page under a heading of its own, named by it: a reader tells two controls of
  // one name apart by the part they are in.
  group,
  // A label that is one link as a whole: pressed, it opens the link.
  link,
};

void set_accessible_role(QWidget* widget, AccessibleRole role);

// Ties `control` to the label that names it: a screen reader reads the label's text as the
// control's name and offers the label as its "labelled by" relation. The two must share a
// parent, where Qt looks for a control's label.
void label_control(QLabel* label, QWidget* control);

// Ties the label of every row of the form layouts under `root` to its field.
void label_form_fields(QWidget* root);

// Lets the keyboard reach the links of `label`: Tab stops on its link, which shows the focus,
// and Return opens it. Qt's own label takes the focus with no link chosen, so Return did nothing
// until a second Tab.
void reach_links_by_keyboard(QLabel* label);

// Names `control`, whose label the design hides, by a label that is never shown: a combo box
// is read by its value on this platform, so only a label can say what it chooses.
void name_by_hidden_label(QWidget* control, const TextRef& name, DisplayLanguage language);

}  // namespace pellix::app

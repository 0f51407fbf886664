#pragma once

// How the open settings sheet treats a click on the windows: a left click on the main window
// behind it closes it (unless the application is closing or the sheet shows a sheet of its
// own), and nothing else reaches the main window while the sheet is up.

namespace pellix::app {

// What is known of a click while the settings sheet is open.
struct SheetClick {
  bool left_button = false;
  bool sheet_has_window = false;     // the sheet is on screen
  bool clicked_window_exists = false;
  bool clicked_sheet_parent = false;  // the clicked window is the one the sheet is attached to
  bool sheet_is_parent = false;       // the sheet is itself that window
  bool sheet_has_own_sheet = false;   // a confirmation or picker is up over the sheet
};

// A click on the window behind the sheet: only these close it.
bool is_outside_click(const SheetClick& click);

enum class SheetClickOutcome : unsigned char {
  pass,     // not the main window's: it reaches its target
  block,    // the main window's, while the sheet is up: it goes nowhere
  dismiss,  // closes the sheet and goes nowhere else
};
SheetClickOutcome sheet_click_outcome(const SheetClick& click, bool dismissal_enabled);

}  // namespace pellix::app

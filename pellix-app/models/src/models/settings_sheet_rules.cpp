/*
 * Sorts a click first by the windows involved, then by whether it may close the sheet.
 */
#include "models/settings_sheet_rules.h"

namespace pellix::app {

bool is_outside_click(const SheetClick& click) {
  return click.sheet_has_window && click.clicked_window_exists && click.clicked_sheet_parent &&
         !click.sheet_is_parent && !click.sheet_has_own_sheet;
}

SheetClickOutcome sheet_click_outcome(const SheetClick& click, bool dismissal_enabled) {
  if (!click.sheet_has_window || !click.clicked_window_exists || !click.clicked_sheet_parent ||
      click.sheet_is_parent) {
    return SheetClickOutcome::pass;
  }
  // The windows are settled above, so is_outside_click can fail here only because the sheet shows
  // its own sheet.
  if (click.left_button && dismissal_enabled && is_outside_click(click)) {
    return SheetClickOutcome::dismiss;
  }
  return SheetClickOutcome::block;
}

}  // namespace pellix::app

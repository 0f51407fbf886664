// The clicks of the windows while the settings sheet is open.

#include <gtest/gtest.h>

#include "models/settings_sheet_rules.h"

namespace pellix::app {
namespace {

TEST(SettingsSheetClicks, OnlyALeftClickOnTheWindowBehindTheSheetClosesItAndNothingElseReachesIt) {
  // The fields in order of declaration: left button, sheet on screen, clicked window exists, it is
  // the sheet's parent; then, both false, the sheet is that parent and the sheet has its own
  // sheet.
  const SheetClick behind{true, true, true, true, false, false};
  struct Case {
    const char* what;
    SheetClick click;
    bool enabled;
    SheetClickOutcome outcome;
  };
  // Changes a copy, so each case differs from the dismissing click in one field and behind itself
  // stays as it is.
  auto with = [&](auto change) {
    SheetClick click = behind;
    change(click);
    return click;
  };
  const Case kCases[] = {
      {"left click behind", behind, true, SheetClickOutcome::dismiss},
      {"while closing", behind, false, SheetClickOutcome::block},
      {"right click behind", with([](SheetClick& c) { c.left_button = false; }), true,
       SheetClickOutcome::block},
      {"the sheet shows its own sheet", with([](SheetClick& c) { c.sheet_has_own_sheet = true; }),
       true, SheetClickOutcome::block},
      {"inside the sheet or another window",
       with([](SheetClick& c) { c.clicked_sheet_parent = false; }), true, SheetClickOutcome::pass},
      {"a window without number", with([](SheetClick& c) { c.clicked_window_exists = false; }),
       true, SheetClickOutcome::pass},
      {"the sheet is the parent itself", with([](SheetClick& c) { c.sheet_is_parent = true; }),
       true, SheetClickOutcome::pass},
      {"no sheet on screen", with([](SheetClick& c) { c.sheet_has_window = false; }), true,
       SheetClickOutcome::pass},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(sheet_click_outcome(c.click, c.enabled), c.outcome) << c.what;
  }
  // Asked directly, is_outside_click looks at neither the button nor whether dismissal is enabled.
  // The sheet's own sheet turns it false, which is why that case above is a block and not a
  // dismiss.
  EXPECT_TRUE(is_outside_click(behind));
  EXPECT_FALSE(is_outside_click(with([](SheetClick& c) { c.sheet_has_own_sheet = true; })));
}

}  // namespace
}  // namespace pellix::app

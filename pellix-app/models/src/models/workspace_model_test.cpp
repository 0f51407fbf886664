// The one capture settings popover of the window: a press opens or closes its own kind's, and
// moves it from another kind; a dismissal closes only the popover that is still open.

#include <gtest/gtest.h>

#include "models/workspace_model.h"

namespace pellix::app {
namespace {

TEST(CaptureSettingsPopover, APressTogglesItsKindAndADismissalClosesOnlyTheOpenOne) {
  using Kind = CaptureSettingsKind;
  enum class Step : unsigned char { press, dismiss };
  struct Case {
    std::optional<Kind> open;
    Step step;
    Kind kind;
    std::optional<Kind> expected;
  };
  const Case kCases[] = {
      {std::nullopt, Step::press, Kind::recording, Kind::recording},
      {Kind::recording, Step::press, Kind::recording, std::nullopt},
      {Kind::screenshot, Step::press, Kind::video, Kind::video},
      {Kind::recording, Step::dismiss, Kind::recording, std::nullopt},
      // A dismissal that follows a switch to another kind leaves the new popover open.
      {Kind::video, Step::dismiss, Kind::screenshot, Kind::video},
      {std::nullopt, Step::dismiss, Kind::recording, std::nullopt},
  };
  for (const Case& c : kCases) {
    WorkspaceModel workspace;
    workspace.set_capture_settings(c.open);
    if (c.step == Step::press) {
      workspace.toggle_capture_settings(c.kind);
    } else {
      workspace.capture_settings_dismissed(c.kind);
    }
    EXPECT_EQ(workspace.capture_settings(), c.expected)
        << static_cast<int>(c.step) << " " << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace pellix::app

#pragma once

// The displays of a Wayland session, as the compositor announces its outputs. The desktop
// portal lists no displays, yet a capture's pixel size must be known before the portal is asked
// for a stream: the outputs' modes give it.

#include <string>
#include <vector>

#include "platform/screen/screen_backend.h"

namespace pellix::platform::screen {

// Every output of the compositor at `wayland_display` (empty: WAYLAND_DISPLAY): id = the
// output's global name, bounds in compositor points (the mode turned as the output is, divided by
// the scale) at its position, scale its integer scale. Fails with kNoDisplayServerText when no
// compositor answers.
ScreenResult<std::vector<DisplayInfo>> wayland_outputs(const std::string& wayland_display = {});

}  // namespace pellix::platform::screen

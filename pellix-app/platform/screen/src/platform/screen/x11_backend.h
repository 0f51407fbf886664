#pragma once

// The X11 backend of screen capture, over XCB.

#include <memory>
#include <string>

#include "platform/screen/screen_backend.h"

namespace pellix::platform::screen {

// Connects to `display` (empty: DISPLAY); fails with kNoDisplayServerText when no server answers.
ScreenResult<std::shared_ptr<ScreenBackend>> make_x11_backend(const std::string& display = {});

}  // namespace pellix::platform::screen

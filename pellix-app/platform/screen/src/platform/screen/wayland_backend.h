#pragma once

// The Wayland backend of screen capture: the compositor's outputs for the display list, the
// desktop portal's ScreenCast for streams (its chooser, not our list, picks what is shared: a
// Wayland application can list no other application's windows, so windows() is empty) and the
// portal's Screenshot for single pictures.

#include <memory>
#include <string>

#include "platform/screen/screen_backend.h"

namespace pellix::platform::screen {

// Fails with kNoDisplayServerText when no compositor answers at `wayland_display` (empty:
// WAYLAND_DISPLAY).
ScreenResult<std::shared_ptr<ScreenBackend>> make_wayland_backend(
    const std::string& wayland_display = {}, PortalTokenKeeper tokens = {});

}  // namespace pellix::platform::screen

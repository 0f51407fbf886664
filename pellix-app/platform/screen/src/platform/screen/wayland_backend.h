#pragma once

// The Wayland backend of screen capture: the compositor's outputs for the display list, the
// desktop portal's ScreenCast for streams (its chooser, not our list, picks what is shared: a
// Wayland application can list no other application's windows, so windows() is empty) and the
// portal's Screenshot for single pictures.

#include <memory>
#include <string>

#include "platform/screen/screen_backend.h"

namespace pellix::platform::screen {

// The Screenshot portal's answers without a picture. Pellix asks it for no dialog, so a
// "cancelled" answer declined nothing: the portal could not take or save the picture (KDE's
// answers so when it cannot write its file), which no retry mends. Any other answer is how the
// portal refuses an application the desktop's permissions deny screenshots, or its own failure.
inline constexpr const char* kPortalScreenshotFailedText =
    "The desktop's portal ended the screenshot without a picture: it could not take or save it";
inline constexpr const char* kPortalScreenshotRefusedText =
    "The desktop refused to take the screenshot, or could not take it";

// Fails with kNoDisplayServerText when no compositor answers at `wayland_display` (empty:
// WAYLAND_DISPLAY).
ScreenResult<std::shared_ptr<ScreenBackend>> make_wayland_backend(
    const std::string& wayland_display = {}, PortalTokenKeeper tokens = {});

}  // namespace pellix::platform::screen

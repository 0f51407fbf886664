/*
 * Chooses the display backend from three environment variables and constructs it. The variables
 * are captured once in a SessionEnvironment, so the choice itself depends only on the values
 * passed in.
 */
#include "platform/screen/screen_backend.h"

#include <cstdlib>

#include "platform/screen/wayland_backend.h"
#include "platform/screen/x11_backend.h"

namespace pellix::platform::screen {

namespace {

// An unset variable and an empty one give the same result, so the callers test only for emptiness.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string_view raw_value(BackendKind kind) {
  switch (kind) {
    case BackendKind::x11:
      return "x11";
    case BackendKind::wayland_portal:
      return "wayland-portal";
  }
  return "x11";
}

bool is_sharing_declined(const std::string& error) { return error == kScreenSharingDeclinedText; }

double display_points_per_qt_pixel(BackendKind kind, double device_pixel_ratio) {
  if (kind == BackendKind::wayland_portal) return 1;
  // A ratio of zero or less counts as 1, which keeps the factor positive.
  return device_pixel_ratio > 0 ? device_pixel_ratio : 1;
}

SessionEnvironment process_session_environment() {
  return {environment("XDG_SESSION_TYPE"), environment("WAYLAND_DISPLAY"), environment("DISPLAY")};
}

std::optional<BackendKind> backend_for(const SessionEnvironment& session) {
  // WAYLAND_DISPLAY decides only when the session type is empty; type "x11" with both displays set
  // stays X11. Type "wayland" without WAYLAND_DISPLAY but with DISPLAY ":0" falls through to X11.
  const bool wayland_session = session.session_type == "wayland" ||
                               (session.session_type.empty() && !session.wayland_display.empty());
  if (wayland_session && !session.wayland_display.empty()) return BackendKind::wayland_portal;
  if (!session.x11_display.empty()) return BackendKind::x11;
  return std::nullopt;
}

ScreenResult<std::shared_ptr<ScreenBackend>> make_session_backend(const SessionEnvironment& session,
                                                                  PortalTokenKeeper tokens) {
  const auto kind = backend_for(session);
  if (!kind)
    return std::unexpected(std::string(kNoDisplayServerText) + " (no DISPLAY or WAYLAND_DISPLAY)");
  if (*kind == BackendKind::wayland_portal) {
    return make_wayland_backend(session.wayland_display, std::move(tokens));
  }
  return make_x11_backend(session.x11_display);
}

}  // namespace pellix::platform::screen

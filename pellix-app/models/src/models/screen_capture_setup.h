#pragma once

// The screen capture side of a started application: the session's display server, the video
// codec lent to the engine, and the coordinator over both. Made once the engine client exists.

#include <QCoro/QCoroTask>
#include <memory>
#include <optional>
#include <string>

#include "app/settings_store.h"
#include "bridge/engine_client.h"
#include "capture/capture_device.h"
#include "platform/screen/screen_backend.h"
#include "platform/screen/screen_capture_coordinator.h"

namespace pellix::app {

struct ScreenCaptureSetup {
  // None when the session has no display server to capture (the model then says so).
  std::shared_ptr<platform::screen::ScreenBackend> backend;
  std::shared_ptr<platform::screen::ScreenCaptureCoordinating> coordinator;
  // Whether the backend can capture single windows (asked once, off the GUI thread: a portal's
  // answer is a D-Bus round trip).
  bool captures_windows = true;
  // The engine refused the screen's providers: the start fails with this description.
  std::optional<std::string> failure;
};

// Where the desktop portal's restore tokens (Wayland) are kept in the settings, one for each kind
// of source. The one key of earlier runs, which may hold a window's token, is not read.
inline constexpr const char* kPortalMonitorTokenKey = "screen.portalRestoreToken.monitor";
inline constexpr const char* kPortalWindowTokenKey = "screen.portalRestoreToken.window";

// Over this session's backend; the video codec is installed into the engine first, and a failed
// installation leaves the setup without a coordinator. With `settings` the portal's restore
// token survives the application.
QCoro::Task<ScreenCaptureSetup> make_session_screen_capture(
    bridge::EngineClient* client, std::shared_ptr<CaptureFactory> audio,
    std::optional<SettingsStore> settings = std::nullopt);

}  // namespace pellix::app

#pragma once

// What the toolbar's main capture control shows, decided per section from the models so the
// window only copies it: its title, its symbol and whether it may be pressed. The screen
// section's screenshot, video and analyze buttons follow the same disabled rule.

#include <string>

#include "app/string_tables.h"
#include "models/manual_input_model.h"
#include "models/recording_model.h"
#include "models/screen_capture_model.h"
#include "models/workspace_model.h"

namespace pellix::app {

struct WorkspaceAppState {
  bool is_ready = false;
  bool is_initializing = false;
  bool is_closing = false;
};

struct WorkspaceCaptureControl {
  TextRef title;
  // A freedesktop icon name: "media-record", "media-playback-stop" or "camera-video".
  std::string symbol;
  bool disabled = true;
  bool operator==(const WorkspaceCaptureControl&) const = default;
};

WorkspaceCaptureControl workspace_capture_control(WorkspaceSection section, WorkspaceAppState app,
                                                  const RecordingModel& recording,
                                                  const ScreenCaptureModel& screen,
                                                  const ManualInputModel& manual);

}  // namespace pellix::app

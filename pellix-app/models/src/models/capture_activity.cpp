/*
 * Turns the present state of the recording and screen models into entries, each carrying a closure
 * that stops its own model. The closures hold references into the AppModel, so none may be called
 * after it is gone.
 */
#include "models/capture_activity.h"

#include "models/app_model.h"

namespace pellix::app {

std::vector<ActiveCapture> active_captures(AppModel& model) {
  std::vector<ActiveCapture> captures;
  RecordingModel& recording = model.recording();
  // Any one condition is enough: a recording without an id is still listed while it starts or
  // stops.
  if (recording.recording_id() || recording.is_starting() || recording.is_stopping()) {
    captures.push_back({"audio", text_ref("Workspace", "workspace.audio"),
                        QStringLiteral("audio-input-microphone"), recording.elapsed(),
                        recording.is_stopping(), [&recording] { recording.stop(); }});
  }
  ScreenCaptureModel& screen = model.screen();
  if (screen.active_screen_id() || screen.video_phase() != ScreenCapturePhase::idle ||
      screen.is_stopping()) {
    captures.push_back({"screen", text_ref("Workspace", "workspace.video"),
                        QStringLiteral("video-display"), screen.elapsed(), screen.is_stopping(),
                        [&screen] { screen.stop(); }});
  }
  return captures;
}

}  // namespace pellix::app

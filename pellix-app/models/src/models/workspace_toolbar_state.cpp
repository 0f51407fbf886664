/*
 * Folds the state of the capture models into one value for the toolbar, changing nothing and
 * keeping nothing between calls. The public function chooses the symbol itself and takes the title
 * and the disabled flag from two helpers, which both look at the app's state before any model. The
 * result is a snapshot, so a caller has to ask again after a model changes.
 */
#include "models/workspace_toolbar_state.h"

namespace pellix::app {

namespace {

// Either sign is enough: a phase other than idle counts even while there is no active id.
bool workspace_video_runs(const ScreenCaptureModel& screen) {
  return screen.active_screen_id() || screen.video_phase() != ScreenCapturePhase::idle;
}

TextRef workspace_capture_title(WorkspaceSection section, WorkspaceAppState app,
                                const RecordingModel& recording, const ScreenCaptureModel& screen) {
  if (!app.is_ready) {
    return text_ref("Workspace",
                    app.is_initializing ? "workspace.starting" : "workspace.startupFailed");
  }
  if (section == WorkspaceSection::recording) {
    // Starting is tested before the id, so a start that already has an id still offers to cancel.
    if (recording.is_starting()) return text_ref("Recording", "captureControls.action.cancelStart");
    if (recording.recording_id()) return text_ref("Recording", "captureControls.action.stop");
    return text_ref("Recording", "captureControls.action.start");
  }
  return text_ref("Screen",
                  workspace_video_runs(screen) ? "screenControls.stop" : "screenControls.start");
}

bool workspace_capture_disabled(WorkspaceSection section, WorkspaceAppState app,
                                const RecordingModel& recording, const ScreenCaptureModel& screen,
                                const ManualInputModel& manual) {
  if (!app.is_ready || app.is_closing) return true;
  switch (section) {
    case WorkspaceSection::manual:
      return manual.closing() || manual.activity() != ManualActivity::idle;
    case WorkspaceSection::screen:
      return !screen.is_ready();
    case WorkspaceSection::recording:
      // This comes before the id is looked at, since a recording that is stopping while it still
      // has its id would otherwise leave the control enabled.
      if (recording.is_stopping()) return true;
      if (recording.can_start() || recording.recording_id()) return false;
      // A start in progress stays cancellable; an idle recorder that cannot start is not.
      return !recording.is_starting();
  }
  // Reached only by a value outside the enumeration, which leaves the control disabled.
  return true;
}

}  // namespace

WorkspaceCaptureControl workspace_capture_control(WorkspaceSection section, WorkspaceAppState app,
                                                  const RecordingModel& recording,
                                                  const ScreenCaptureModel& screen,
                                                  const ManualInputModel& manual) {
  // A recording that is still starting shows the stop symbol beside its cancel title.
  const bool stops = section == WorkspaceSection::recording
                         ? recording.recording_id() || recording.is_starting()
                         : workspace_video_runs(screen);
  const char* idle = section == WorkspaceSection::recording ? "media-record" : "camera-video";
  return {workspace_capture_title(section, app, recording, screen),
          stops ? "media-playback-stop" : idle,
          workspace_capture_disabled(section, app, recording, screen, manual)};
}

}  // namespace pellix::app

/*
 * Computes the values for the record button, the microphone picker and the source controls from
 * the arguments alone. Nothing is remembered between calls, so a view asks again after a change.
 */
#include "models/capture_controls.h"

#include <algorithm>

namespace pellix::app {

RecordButtonState record_button_state(const RecordingModel& recording, bool app_ready,
                                      bool app_closing) {
  // Asked before the id, so a start under way offers cancel whether or not an id exists yet.
  // Cancelling does not need app_ready.
  if (recording.is_starting()) {
    return {text_ref("Recording", "captureControls.action.cancelStart"), !app_closing, true};
  }
  // While stopping, the button keeps its stop title but is disabled, so a second press cannot ask
  // again.
  if (recording.recording_id() || recording.is_stopping()) {
    return {text_ref("Recording", "captureControls.action.stop"),
            !recording.is_stopping() && !app_closing, true};
  }
  return {text_ref("Recording", "captureControls.action.start"),
          app_ready && !app_closing && recording.can_start(), false};
}

std::vector<MicrophoneChoice> microphone_choices(const std::vector<MicrophoneDevice>& devices,
                                                 const std::string& selected_uid) {
  std::vector<MicrophoneChoice> choices;
  const bool listed = std::any_of(devices.begin(), devices.end(),
                                  [&](const MicrophoneDevice& d) { return d.id == selected_uid; });
  // The placeholder keeps the selected id and stands first: devices a and b with c selected give
  // c, a, b; with a selected they give a, b.
  if (!listed) {
    // An empty choice has no microphone; a remembered one that is not listed was disconnected.
    choices.push_back({selected_uid, {},
                       text_ref("Recording", selected_uid.empty()
                                                 ? "captureControls.microphone.missing"
                                                 : "captureControls.microphone.disconnected")});
  }
  for (const MicrophoneDevice& device : devices) choices.push_back({device.id, device.name, {}});
  return choices;
}

RecordingSettingsState recording_settings_state(const RecordingModel& recording) {
  const bool busy = recording.is_starting() || recording.is_stopping() || recording.is_changing();
  // Reconnect does not depend on busy.
  return {!busy, !busy && includes(recording.mode(), AudioSource::microphone),
          recording.capture_warning().has_value() && recording.recording_id().has_value()};
}

}  // namespace pellix::app

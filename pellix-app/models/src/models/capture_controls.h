#pragma once

// What the recording section's controls show, decided from the models so the views only copy it.

#include <string>
#include <vector>

#include "app/string_tables.h"
#include "models/recording_model.h"

namespace pellix::app {

struct RecordButtonState {
  TextRef title;
  bool enabled = false;
  bool stops = false;  // pressing it stops (or cancels) instead of starting
};

RecordButtonState record_button_state(const RecordingModel& recording, bool app_ready,
                                      bool app_closing);

// One entry of the microphone picker: a listed device, or the placeholder for a choice that is
// not listed (none at all, or a device that went away).
struct MicrophoneChoice {
  std::string id;
  std::string name;  // a device's own name
  std::optional<TextRef> placeholder;
  bool operator==(const MicrophoneChoice&) const = default;
};

std::vector<MicrophoneChoice> microphone_choices(const std::vector<MicrophoneDevice>& devices,
                                                 const std::string& selected_uid);

// The source controls: mode and microphone are fixed while a recording starts, stops or changes
// its sources (the microphone also when the mode records none); reconnect is offered while a
// running recording has a warning.
struct RecordingSettingsState {
  bool mode_enabled = false;
  bool microphone_enabled = false;
  bool shows_reconnect = false;
  bool operator==(const RecordingSettingsState&) const = default;
};

RecordingSettingsState recording_settings_state(const RecordingModel& recording);

}  // namespace pellix::app

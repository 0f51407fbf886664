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

}  // namespace pellix::app

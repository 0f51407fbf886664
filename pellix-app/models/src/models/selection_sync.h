#pragma once

// The decisions of a selection sync, apart from its awaits: which recording's waveform is
// shown, which tab a detail page falls back to when the media it shows is gone, and whether the
// screen section's preview loads a capture.

#include <optional>
#include <string>

#include "bridge/capture_records.h"
#include "models/capture_library_model.h"
#include "models/screen_capture_model.h"
#include "models/workspace_model.h"

namespace pellix::app {

struct WaveformChoice {
  // The selected recording, when its waveform may be shown at all.
  std::optional<std::string> recording_id;
  // No waveform is read while a capture runs, the application closes or the media is deleted.
  bool held_off = false;
  bool operator==(const WaveformChoice&) const = default;
};

WaveformChoice choose_waveform(const WorkspaceModel& workspace, const CaptureLibraryModel& library,
                               bool active_capture, bool closing);

struct SelectionOutcome {
  RecordingDetailTab recording_tab;
  ScreenDetailTab screen_tab;
  // The capture the preview loads; none clears the preview.
  std::optional<bridge::CaptureItem> preview;
  bool operator==(const SelectionOutcome&) const = default;
};

SelectionOutcome settle_selection(const WorkspaceModel& workspace,
                                  const CaptureLibraryModel& library,
                                  const std::optional<ScreenSnapshot>& snapshot);

}  // namespace pellix::app

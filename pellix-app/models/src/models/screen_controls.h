#pragma once

// What the screen section's controls show, decided from the screen model so the views only copy
// it: the toolbar's screenshot, video and analyze buttons, and which capture settings may change.

#include <string>

#include "app/string_tables.h"
#include "models/screen_capture_model.h"
#include "models/workspace_model.h"

namespace pellix::app {

// What a capture button's face shows.
enum class ScreenButtonFace : unsigned char { camera, video, cancel, stop, progress };

struct ScreenButtonState {
  TextRef title;
  ScreenButtonFace face = ScreenButtonFace::camera;
  bool enabled = false;
  bool operator==(const ScreenButtonState&) const = default;
};

// Stays pressable while its target is being picked, so the press cancels.
ScreenButtonState screenshot_button_state(const ScreenCaptureModel& screen, bool disabled = false);
// Stays pressable while a video runs or its target is being picked, so the press stops or
// cancels.
ScreenButtonState video_button_state(const ScreenCaptureModel& screen, bool disabled = false);

// The target of a screenshot cannot change while one is picked, taken or cancelled; the video's
// target, audio and microphone not while a video is picked, acquired, runs or stops.
bool screenshot_settings_enabled(const ScreenCaptureModel& screen);
bool video_settings_enabled(const ScreenCaptureModel& screen);

// Whether the video targets offer `mode` on this display system, and what is said beside them
// where they offer no window (none elsewhere).
bool video_target_offered(const ScreenCaptureModel& screen, VideoTargetMode mode);
std::optional<TextRef> video_target_note(const ScreenCaptureModel& screen);

// The video's failure, unless it says what the screenshot's already says: the section never
// shows one line twice (a sharing declined for both, one after the other).
std::optional<PresentationIssue> shown_video_error(const ScreenCaptureModel& screen);

// The text of a stored result: a translation's text (or its blocks' texts, one a line), or a
// summary.
std::string result_text(const records::ScreenResult& result, bridge::AIKind kind);
// The text a text tab shows of a snapshot: the recognized blocks, the translation, or the summary
// of the scope shown; empty when there is none yet. The one place that reads the snapshot's
// result documents for the text panes.
std::string analysis_text(const ScreenSnapshot& snapshot, ScreenDetailTab tab,
                          bridge::SummaryScope scope);

TextRef title(ScreenshotTargetMode mode);
TextRef title(ScreenDetailTab tab);
TextRef title(VideoTargetMode mode);

}  // namespace pellix::app

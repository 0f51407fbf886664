/*
 * Turns the current state of the screen model, or of one snapshot, into what the views show:
 * texts, button faces and enabled flags. The functions only read their arguments and keep nothing
 * between calls, so a caller has to ask again after the model changes. Each button function picks
 * the face from a chain of conditions in order of precedence, then works out separately whether a
 * press is accepted. The text functions go from a tab to one result document and from there to a
 * plain string, with an empty string wherever a document is absent.
 */
#include "models/screen_controls.h"

namespace pellix::app {
namespace {

template <class Block>
std::string joined_texts(const std::vector<Block>& blocks) {
  std::string text;
  for (const Block& block : blocks) {
    // The separator depends on the text gathered so far, not on the block's position: leading
    // empty blocks add no line, later ones do. Blocks "", "a", "", "b" give "a\n\nb".
    if (!text.empty()) text += '\n';
    text += block.text;
  }
  return text;
}

}  // namespace

std::string result_text(const records::ScreenResult& result, bridge::AIKind kind) {
  if (kind != bridge::AIKind::translation) return result.summary.value_or(std::string());
  // A translation text that is present wins even when it is empty; the blocks are joined only when
  // it is absent.
  if (result.translation_text) return *result.translation_text;
  return joined_texts(result.translations);
}

std::string analysis_text(const ScreenSnapshot& snapshot, ScreenDetailTab tab,
                          bridge::SummaryScope scope) {
  switch (tab) {
    case ScreenDetailTab::preview:
      return {};
    case ScreenDetailTab::original:
      return snapshot.document ? joined_texts(snapshot.document->blocks) : std::string();
    case ScreenDetailTab::translation:
      return snapshot.translation ? result_text(*snapshot.translation, bridge::AIKind::translation)
                                  : std::string();
    case ScreenDetailTab::summary: {
      // Any scope other than current reads the cumulative summary.
      const auto& summary = scope == bridge::SummaryScope::current ? snapshot.current_summary
                                                                   : snapshot.cumulative_summary;
      return summary ? result_text(*summary, bridge::AIKind::summary) : std::string();
    }
  }
  // Reached only by a value outside the enumerators above.
  return {};
}

TextRef title(ScreenDetailTab tab) {
  switch (tab) {
    case ScreenDetailTab::preview:
      return text_ref("Workspace", "workspace.preview");
    case ScreenDetailTab::original:
      return screen_text("screenView.original");
    case ScreenDetailTab::translation:
      return screen_text("screenView.translation");
    case ScreenDetailTab::summary:
      return screen_text("screenView.summary");
  }
  return text_ref("Workspace", "workspace.preview");
}

ScreenButtonState screenshot_button_state(const ScreenCaptureModel& screen, bool disabled) {
  const ScreenCapturePhase phase = screen.screenshot_phase();
  ScreenButtonState state;
  // Cancelling is tested before the phase, so a cancellation under way shows progress whatever
  // phase is still reported.
  if (screen.is_cancelling_screenshot()) {
    state = {screen_text("screenControls.cancelling"), ScreenButtonFace::progress};
  } else if (phase == ScreenCapturePhase::selecting) {
    state = {screen_text("screenControls.cancelScreenshot"), ScreenButtonFace::cancel};
  } else if (phase == ScreenCapturePhase::acquiring) {
    state = {screen_text("screenControls.takingScreenshot"), ScreenButtonFace::progress};
  } else {
    state = {screen_text("screenControls.snapshot"), ScreenButtonFace::camera};
  }
  // Set after the chain, because each assignment above resets enabled to false. Selecting bypasses
  // can_capture(): with it false and disabled false, the cancel press still works. With disabled
  // true, even that press is refused.
  state.enabled = !disabled && !screen.is_cancelling_screenshot() &&
                  (phase == ScreenCapturePhase::selecting || screen.can_capture());
  return state;
}

ScreenButtonState video_button_state(const ScreenCaptureModel& screen, bool disabled) {
  const bool running = screen.active_screen_id().has_value();
  const bool requested = screen.video_phase() != ScreenCapturePhase::idle;
  ScreenButtonState state;
  // Stopping comes before running, so the stop face is not offered again while the active id is
  // still set.
  if (screen.is_stopping()) {
    state = {screen_text("screenControls.stopping"), ScreenButtonFace::progress};
  } else if (running) {
    state = {screen_text("screenControls.stop"), ScreenButtonFace::stop};
  } else if (requested) {
    state = {screen_text("screenControls.cancelVideo"), ScreenButtonFace::cancel};
  } else {
    state = {screen_text("screenControls.start"), ScreenButtonFace::video};
  }
  // can_capture() matters only for a new start; a running or requested video can be ended without
  // it.
  state.enabled =
      !disabled && !screen.is_stopping() && (running || requested || screen.can_capture());
  return state;
}

bool screenshot_settings_enabled(const ScreenCaptureModel& screen) {
  return screen.screenshot_phase() == ScreenCapturePhase::idle &&
         !screen.is_cancelling_screenshot();
}

bool video_target_offered(const ScreenCaptureModel& screen, VideoTargetMode mode) {
  // Window and application targets both depend on window capture; a region never does.
  return mode == VideoTargetMode::region || screen.captures_windows();
}

std::optional<TextRef> video_target_note(const ScreenCaptureModel& screen) {
  if (screen.captures_windows()) return std::nullopt;
  return screen_text("screenPicker.windowCaptureUnavailable");
}

std::optional<PresentationIssue> shown_video_error(const ScreenCaptureModel& screen) {
  // The whole optionals are compared. Two absent errors are equal and give none, while a video
  // error beside no screenshot error differs and is shown.
  if (screen.video_error() == screen.screenshot_error()) return std::nullopt;
  return screen.video_error();
}

bool video_settings_enabled(const ScreenCaptureModel& screen) {
  // The active id is checked besides the phase because a running video is recognized by its id, as
  // in video_button_state.
  return !screen.active_screen_id() && screen.video_phase() == ScreenCapturePhase::idle &&
         !screen.is_stopping();
}

TextRef title(ScreenshotTargetMode mode) {
  return screen_text(mode == ScreenshotTargetMode::region ? "screenTarget.region"
                                                          : "screenTarget.display");
}

TextRef title(VideoTargetMode mode) {
  switch (mode) {
    case VideoTargetMode::region:
      return screen_text("screenTarget.region");
    case VideoTargetMode::window:
      return screen_text("screenTarget.window");
    case VideoTargetMode::application:
      return screen_text("screenTarget.application");
  }
  return screen_text("screenTarget.region");
}

}  // namespace pellix::app

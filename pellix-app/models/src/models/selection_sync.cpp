/*
 * Computes what a selection should show from the workspace, the library and the current screen
 * snapshot, and returns it as a value without changing any of them. The waveform choice and the
 * tab and preview choice are separate calls. In the latter the tab is settled first, because the
 * preview depends on the settled tab.
 */
#include "models/selection_sync.h"

#include "models/recording_detail.h"

namespace pellix::app {
namespace {

// Whether the library's item of `id` keeps its media; an item the library does not list does.
bool media_kept(const CaptureLibraryModel& library, const std::optional<std::string>& id) {
  // No id counts as kept, so choose_waveform() may copy an empty selection; the library is asked
  // only about a real id.
  return !id || recording_keeps_media(library, *id);
}

}  // namespace

WaveformChoice choose_waveform(const WorkspaceModel& workspace, const CaptureLibraryModel& library,
                               bool active_capture, bool closing) {
  WaveformChoice choice;
  const auto& selected = workspace.selected_recording_id();
  if (workspace.section() == WorkspaceSection::recording &&
      workspace.recording_tab() == RecordingDetailTab::audio && media_kept(library, selected)) {
    choice.recording_id = selected;
  }
  // This is set apart from recording_id: a running capture holds reading off even when nothing is
  // selected.
  choice.held_off = active_capture || closing ||
                    (choice.recording_id && library.is_deleting(*choice.recording_id));
  return choice;
}

SelectionOutcome settle_selection(const WorkspaceModel& workspace,
                                  const CaptureLibraryModel& library,
                                  const std::optional<ScreenSnapshot>& snapshot) {
  SelectionOutcome outcome{workspace.recording_tab(), workspace.screen_tab(), std::nullopt};
  const bool on_screen = workspace.section() == WorkspaceSection::screen;
  if (on_screen && snapshot && !bridge::keeps_media(snapshot->item.media_retention)) {
    // The original tab stays usable while its source is available; the preview tab does not.
    const bool media_tab = outcome.screen_tab == ScreenDetailTab::preview ||
                           (outcome.screen_tab == ScreenDetailTab::original &&
                            !snapshot->item.source_available);
    if (media_tab) {
      outcome.screen_tab =
          snapshot->translation ? ScreenDetailTab::translation : ScreenDetailTab::summary;
    }
  }
  const auto& recording = workspace.selected_recording_id();
  if (workspace.section() == WorkspaceSection::recording && recording &&
      library.item(*recording) && !media_kept(library, recording) &&
      outcome.recording_tab == RecordingDetailTab::audio) {
    outcome.recording_tab = RecordingDetailTab::transcript;
  }
  // Tests the settled tab, so a capture just moved to its summary or translation loads no preview.
  if (on_screen && outcome.screen_tab == ScreenDetailTab::preview && snapshot &&
      snapshot->item.retention != bridge::RetentionState::discarded &&
      bridge::keeps_media(snapshot->item.media_retention) &&
      !library.is_deleting(snapshot->item.id)) {
    outcome.preview = snapshot->item;
  }
  return outcome;
}

}  // namespace pellix::app

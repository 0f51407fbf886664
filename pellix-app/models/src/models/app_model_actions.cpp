/*
 * Carries out the root model's user actions as coroutines: toggling captures, retrying a save,
 * playing media and opening an entry of the job activity. An action checks its preconditions,
 * awaits the model or client that does the work, and the capture actions then pass the id of what
 * changed to reload. The root model may be destroyed during an await, so an action that uses its
 * members afterwards holds a QPointer to it and returns once that is null. Some actions run
 * through others, whose checks then apply too: play_segment through play_recording, and
 * toggle_capture through toggle_screen_video.
 */
#include "models/app_model.h"

#include <QCoro/QCoroFuture>
#include <algorithm>
#include <utility>

#include "models/recording_detail.h"

namespace pellix::app {

// Chooses by the workspace's section: manual, screen or recording. In another section the press
// does nothing.
QCoro::Task<> AppModel::toggle_capture() {
  if (!is_ready_ || is_closing_) co_return;
  // In the manual section the button makes a new input; nothing else changes to refresh.
  if (workspace_->section() == WorkspaceSection::manual) {
    auto creating = manual_->start_new_input();
    co_await creating;
    co_return;
  }
  const QPointer<AppModel> self(this);
  if (workspace_->section() == WorkspaceSection::screen) {
    // Copied before the toggle, since a video that gets stopped may no longer be the active one
    // afterwards. With nothing running, the id is read after the toggle instead, which names a
    // video just started.
    const std::optional<std::string> running = screen_->active_screen_id();
    auto toggling = toggle_screen_video();
    co_await toggling;
    if (!self) co_return;
    auto refreshing = reload(running ? running : screen_->active_screen_id());
    co_await refreshing;
    co_return;
  }
  if (workspace_->section() != WorkspaceSection::recording) co_return;
  // The recording started or stopped is read again.
  std::optional<std::string> changed = recording_->recording_id();
  // A recording still starting has no id yet but counts as running, so a second press goes to stop
  // rather than starting another.
  if (!changed && !recording_->is_starting()) {
    auto starting = recording_->start();
    changed = co_await starting;
    if (!self) co_return;
    // A start that yields no id selects nothing, but the reload below still runs, with an empty
    // id.
    if (changed) {
      auto selecting = select_created(self, *changed, true);
      co_await selecting;
      if (!self) co_return;
    }
  } else {
    auto stopping = recording_->stop();
    co_await stopping;
    if (!self) co_return;
  }
  auto refreshing = reload(std::move(changed));
  co_await refreshing;
}

// The owner is read again whether the retry succeeded or failed; a failure is also set as the
// recording model's error.
QCoro::Task<> AppModel::retry_save(std::string id) {
  if (!client_ || is_closing_) co_return;
  const QPointer<AppModel> self(this);
  auto retrying = client_->retry_save(id);
  auto retried = co_await retrying;
  if (!self) co_return;
  if (!retried) recording_->set_error(PresentationIssue::from(retried.error(), failed_headline()));
  // The id is given away only here, once the retry that was passed it has finished.
  auto refreshing = refresh_owner(std::move(id));
  co_await refreshing;
}

// Plays one track of a finished recording from `at`, in seconds. Nothing starts while a recording
// is busy or the application is closing.
QCoro::Task<> AppModel::play_recording(bridge::RecordingSnapshot recording,
                                       bridge::TrackKind track, double at) {
  if (recording_->is_busy() || is_closing_) co_return;
  if (recording.state != bridge::RecordingState::ready || recording.tracks.empty()) co_return;
  // Media being discarded, or gone, is not leased again.
  if (!recording_keeps_media(*library_, recording.id) || library_->is_deleting(recording.id)) {
    co_return;
  }
  // Frames become seconds at 48000 a second: 1440000 frames give 30.0.
  auto playing = playback_->play(PlaybackTarget::audio(recording.id, track), recording.title,
                                 static_cast<double>(recording.duration_frames) / 48000.0, at,
                                 true);
  co_await playing;
}

QCoro::Task<> AppModel::play_capture(bridge::CaptureItem item) {
  if (recording_->is_busy() || is_closing_) co_return;
  if (!item.video_path || !bridge::keeps_media(item.media_retention) ||
      library_->is_deleting(item.id)) {
    co_return;
  }
  // Nanoseconds become seconds, so 2500000000 gives 2.5; playback starts at 0.
  auto playing = playback_->play(PlaybackTarget::capture_video(item.id), item.title,
                                 static_cast<double>(item.duration_ns) / 1e9, 0, true);
  co_await playing;
}

QCoro::Task<> AppModel::toggle_screen_video() {
  if (!is_ready_ || is_closing_) co_return;
  workspace_->set_capture_settings(std::nullopt);
  const QPointer<AppModel> self(this);
  // The video stopped, or the one started, is read again.
  const std::optional<std::string> running = screen_->active_screen_id();
  // Both conditions are needed: a video whose phase has left idle but which has no id yet is
  // stopped, not started a second time.
  if (!running && screen_->video_phase() == ScreenCapturePhase::idle) {
    auto starting = screen_->start_video();
    co_await starting;
  } else {
    auto stopping = screen_->stop();
    co_await stopping;
  }
  if (!self) co_return;
  auto refreshing = reload(running ? running : screen_->active_screen_id());
  co_await refreshing;
}

QCoro::Task<> AppModel::toggle_screenshot() {
  if (!is_ready_ || is_closing_) co_return;
  workspace_->set_capture_settings(std::nullopt);
  const QPointer<AppModel> self(this);
  // A screenshot taken becomes the selected capture, and is read again.
  const std::optional<std::string> selected = screen_->selected_screen_id();
  // While the user is still selecting, the same action cancels the screenshot instead of taking
  // another.
  if (screen_->screenshot_phase() == ScreenCapturePhase::selecting) {
    auto cancelling = screen_->cancel_screenshot();
    co_await cancelling;
  } else {
    auto taking = screen_->take_screenshot();
    co_await taking;
  }
  if (!self) co_return;
  const std::optional<std::string>& now = screen_->selected_screen_id();
  // An unchanged selection, as after a cancelled screenshot that left it alone, passes no id, so
  // the earlier capture is not taken for a new one.
  auto refreshing = reload(now != selected ? now : std::nullopt);
  co_await refreshing;
}

QCoro::Task<> AppModel::play_segment(bridge::TranscriptSegment segment) {
  const auto& selected = workspace_->selected_recording_id();
  if (!selected) co_return;
  const auto& recordings = recording_->recordings();
  const auto found = std::find_if(recordings.begin(), recordings.end(),
                                  [&](const auto& recording) { return recording.id == *selected; });
  if (found == recordings.end()) co_return;
  // A source other than system audio plays the microphone track.
  const bridge::TrackKind track = segment.source == bridge::AudioSource::system_audio
                                      ? bridge::TrackKind::system_audio
                                      : bridge::TrackKind::microphone;
  // The recording is copied into the call, so the list may change while it is awaited. The cast
  // comes before the division to keep fractions: frame 72000 starts at 1.5 seconds, not 1.
  auto playing = play_recording(*found, track, static_cast<double>(segment.start_frame) / 48000.0);
  co_await playing;
}

// Returns true only once the entry's owner is open; the job status is hidden only then, so a
// refused entry leaves it as it was.
QCoro::Task<bool> AppModel::open_activity_entry(bridge::JobActivityEntry entry) {
  if (is_closing_ || !entry.target) co_return false;
  const QPointer<AppModel> self(this);
  const bridge::JobActivityTarget target = *entry.target;
  // Leaving the manual section keeps the editor's draft, or does not leave it.
  if (workspace_->section() == WorkspaceSection::manual) {
    if (manual_->closing() || manual_->activity() != ManualActivity::idle) co_return false;
    auto saving = manual_->save_draft();
    const bool saved = co_await saving;
    if (!self || !saved) co_return false;
  }
  // Only the entry's owner is read again, never a whole list: a large library holds thousands.
  if (target.source == bridge::AnalysisSourceClass::manual) {
    auto refreshing = manual_->refresh_input(target.owner_id);
    const bool listed = co_await refreshing;
    // A quit may have begun during the await, so closing is checked again along with the model's
    // life.
    if (!self || is_closing_ || !listed) co_return false;
    auto opening = manual_->select(target.owner_id);
    const bool opened = co_await opening;
    if (!self || !opened || is_closing_) co_return false;
    // The section changes only after the input was selected, so a failed selection does not switch
    // the view.
    workspace_->set_section(WorkspaceSection::manual);
    switch (entry.kind) {
      case bridge::JobActivityKind::recognition:
        // With no source revision there is nothing to reveal, and the input is simply opened.
        if (!manual_->source_revision().empty()) {
          manual_->show_source(manual_->source_revision());
          manual_->request_reveal_source();
        }
        break;
      case bridge::JobActivityKind::translation:
        manual_->reveal_results(ManualTab::translation);
        break;
      case bridge::JobActivityKind::summary:
        manual_->reveal_results(ManualTab::summary);
        break;
      default:
        manual_->request_focus_input();
        break;
    }
    workspace_->set_show_job_status(false);
    co_return true;
  }
  // Until the start's whole read of the library has come, only that read lists the owner.
  auto refreshing =
      library_->loaded() ? library_->refresh_item(target.owner_id) : library_->refresh();
  co_await refreshing;
  if (!self || is_closing_) co_return false;
  // Looked up after the read, because the owner may have gone or be in deletion by now.
  if (!library_->item(target.owner_id) || library_->is_deleting(target.owner_id)) co_return false;
  workspace_->open(target.owner_id, target.source, entry.kind);
  auto syncing = sync_selection();
  co_await syncing;
  if (!self) co_return false;
  workspace_->set_show_job_status(false);
  co_return true;
}

}  // namespace pellix::app

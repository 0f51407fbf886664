/*
 * Works out what a recording's detail view shows: its tabs, play and retry controls, save issue,
 * start date, length and transcription sources. `recording_detail_state` combines the recording's
 * snapshot with the view's inputs into one value, resolving the track first because the playback
 * test depends on it. The other functions are small rules and formatters that keep no state. The
 * tabs' raw strings tie together parsing and table keys.
 */
#include "models/recording_detail.h"

#include <algorithm>

#include <QDateTime>
#include <QLocale>

#include "app/localization.h"
#include "models/waveform_model.h"

namespace pellix::app {

// These strings are read back by `recording_detail_tab_from_raw` and form the ends of the title
// keys, so renaming one affects both.
std::string_view raw_value(RecordingDetailTab tab) {
  switch (tab) {
    case RecordingDetailTab::audio: return "audio";
    case RecordingDetailTab::transcript: return "transcript";
    case RecordingDetailTab::summary: return "summary";
  }
  return "audio";
}

std::optional<RecordingDetailTab> recording_detail_tab_from_raw(std::string_view raw) {
  for (RecordingDetailTab tab : kRecordingDetailTabs) {
    if (raw_value(tab) == raw) return tab;
  }
  return std::nullopt;
}

TextRef title(RecordingDetailTab tab) {
  return text_ref("Analysis",
                  QStringLiteral("recordingDetailTab.") + QString::fromUtf8(raw_value(tab)));
}

RecordingDetailState recording_detail_state(const bridge::RecordingSnapshot& recording,
                                            const RecordingDetailInputs& inputs) {
  RecordingDetailState state;
  state.track = effective_track(recording, inputs.chosen_track);
  // Recording and track must both match, so Play stays on offer while another track of the same
  // recording is playing.
  const bool playing_this =
      inputs.playing && *inputs.playing == PlaybackTarget{recording.id, state.track};
  state.shows_play = inputs.keeps_media && !recording.tracks.empty() &&
                     recording.state == bridge::RecordingState::ready && !playing_this;
  // A busy recording disables Play but does not hide it.
  state.play_enabled = !inputs.recording_busy;
  if (recording.error) {
    // A recording interrupted while it ran keeps its reason after its audio was saved: the
    // headline must not call saved audio lost.
    const bool saved = recording.state == bridge::RecordingState::ready;
    state.save_issue =
        PresentationIssue::with_code(text_ref("Recording", saved ? "recordingContent.stoppedEarly"
                                                                 : "recordingContent.saveFailure"),
                                     QString::fromStdString(*recording.error));
  }
  state.shows_retry_save = recording.state == bridge::RecordingState::failed ||
                           recording.state == bridge::RecordingState::needs_recovery;
  state.shows_audio_tab = inputs.tab == RecordingDetailTab::audio;
  state.playback_disabled = inputs.recording_busy || !inputs.keeps_media;
  return state;
}

bool recording_keeps_media(const CaptureLibraryModel& library, const std::string& recording_id) {
  const bridge::CaptureItem* item = library.item(recording_id);
  // A recording the library has no item for counts as keeping its media.
  return !item || bridge::keeps_media(item->media_retention);
}

QString recording_start_date(std::uint64_t started_at_ms, DisplayLanguage language) {
  constexpr std::uint64_t kLatest = 253402300799000ULL;  // the last instant of year 9999
  // The time is capped before the cast because a large unsigned value would not fit in `qint64`.
  // The date shown is the one in the local time zone.
  const QDateTime start = QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>(std::min(started_at_ms, kLatest)), Qt::LocalTime);
  return display_locale(language).toString(start.date(), QLocale::ShortFormat);
}

QString recording_length(std::uint64_t duration_frames) {
  // Frames are counted at 48000 a second, so 96000 frames are formatted as 2 seconds.
  return format_elapsed(static_cast<double>(duration_frames) / 48000.0);
}

bool recording_section_shows_controls(bool recording_active, bool shows_recording) {
  // The controls are hidden only when a recording is shown and none is active.
  return recording_active || !shows_recording;
}

bool shows_transcription_source(const bridge::RecordingSnapshot& recording,
                                bridge::AudioSource source) {
  // A source that was used counts even if it is now disabled; one not yet used counts only while
  // enabled.
  if (std::find(recording.used_sources.begin(), recording.used_sources.end(), source) !=
      recording.used_sources.end()) {
    return true;
  }
  return std::any_of(recording.sources.begin(), recording.sources.end(),
                     [&](const bridge::SourceState& state) {
                       return state.source == source && state.enabled;
                     });
}

}  // namespace pellix::app

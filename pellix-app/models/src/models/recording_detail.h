#pragma once

// What the page of one recording shows: its caption, whether play is offered and enabled, the
// save failure and its retry, and which tab fills the rest. Decided here so the view only copies.

#include <optional>
#include <string_view>

#include <QString>

#include "app/string_tables.h"
#include "bridge/recording_records.h"
#include "models/playback_model.h"
#include "models/capture_library_model.h"
#include "models/presentation_issue.h"
#include "models/workspace_model.h"

namespace pellix::app {

inline constexpr RecordingDetailTab kRecordingDetailTabs[] = {
    RecordingDetailTab::audio, RecordingDetailTab::transcript, RecordingDetailTab::summary};
std::string_view raw_value(RecordingDetailTab tab);
std::optional<RecordingDetailTab> recording_detail_tab_from_raw(std::string_view raw);
TextRef title(RecordingDetailTab tab);

// What the page reads of the application besides the recording itself.
struct RecordingDetailInputs {
  bridge::TrackKind chosen_track = bridge::TrackKind::mix;
  std::optional<PlaybackTarget> playing;
  bool recording_busy = false;  // the recording section is busy (nothing may play)
  bool keeps_media = true;      // the library keeps this recording's media
  RecordingDetailTab tab = RecordingDetailTab::audio;
};

struct RecordingDetailState {
  bridge::TrackKind track = bridge::TrackKind::mix;  // the track play acts on
  bool shows_play = false;
  bool play_enabled = false;
  std::optional<PresentationIssue> save_issue;
  bool shows_retry_save = false;
  bool shows_audio_tab = true;
  // Passed to the transcript and summary tabs.
  bool playback_disabled = false;
  bool operator==(const RecordingDetailState&) const = default;
};

RecordingDetailState recording_detail_state(const bridge::RecordingSnapshot& recording,
                                            const RecordingDetailInputs& inputs);

// Whether the recording section shows its source controls and live meters above the page:
// while a recording starts, runs or stops, and while no recording's page is shown. A saved
// recording's page gives their room to its transcript and summary; the toolbar's recording
// settings still choose the sources meanwhile.
bool recording_section_shows_controls(bool recording_active, bool shows_recording);

// Whether the transcript tab lists a source of the recording's transcription: one the recording
// records now or has recorded. A live run follows both sources from the start, for a recording
// may switch to the other one; until it does, that source has nothing to say.
bool shows_transcription_source(const bridge::RecordingSnapshot& recording,
                                bridge::AudioSource source);

// A recording's media is kept unless the library lists it with media that is being or has been
// discarded.
bool recording_keeps_media(const CaptureLibraryModel& library, const std::string& recording_id);

// The caption under the title: the start day (in the local time zone, in the language's short
// date form) and the length at 48 000 frames a second.
QString recording_start_date(std::uint64_t started_at_ms, DisplayLanguage language);
QString recording_length(std::uint64_t duration_frames);

}  // namespace pellix::app

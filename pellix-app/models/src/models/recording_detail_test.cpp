// The page of one recording: when play is offered and enabled, the save failure and its retry,
// which tab fills the page, and the caption's length.

#include <gtest/gtest.h>

#include "app/localization.h"
#include "models/recording_detail.h"

namespace pellix::app {
namespace {

using bridge::RecordingState;
using bridge::TrackKind;

// Builds the snapshot the play, failure and tab cases pass to recording_detail_state. The id is
// fixed to "r1", so a case decides whether this recording plays by putting "r1" or another id into
// its PlaybackTarget. An empty `kinds` gives a recording without a saved track, and fields not set
// here keep their defaults.
bridge::RecordingSnapshot recording(RecordingState state, std::vector<TrackKind> kinds,
                                    std::optional<std::string> error = std::nullopt) {
  bridge::RecordingSnapshot snapshot;
  snapshot.id = "r1";
  snapshot.state = state;
  for (TrackKind kind : kinds) {
    bridge::SavedTrack track;
    track.kind = kind;
    snapshot.tracks.push_back(track);
  }
  snapshot.error = std::move(error);
  return snapshot;
}

// Contains the mix, which RecordingDetailInputs chooses by default, so a case with `{}` inputs
// does not ask for a track the recording lacks.
const std::vector<TrackKind> kAllTracks{TrackKind::microphone, TrackKind::system_audio,
                                        TrackKind::mix};

// Offering play and enabling it are separate answers. Play disappears when the chosen track itself
// is playing, which takes both the same recording id and the same track, yet it stays enabled. A
// busy section does the reverse: play stays visible but disabled.
TEST(RecordingDetail, PlayIsOfferedOnlyForAReadyRecordingWithKeptTracksNotAlreadyPlaying) {
  struct Case {
    const char* what;
    bridge::RecordingSnapshot snapshot;
    RecordingDetailInputs inputs;
    bool shows_play;
    bool play_enabled;
  };
  // The inputs are filled in field order: chosen track, what plays, busy, keeps media, tab. `{mix,
  // nullopt, true}` is therefore a busy section with its media kept, and `{mix, nullopt, false,
  // false}` an idle one without media. A bool field added between these would shift the values
  // without a compile error.
  const Case kCases[] = {
      {"ready, nothing playing", recording(RecordingState::ready, kAllTracks), {}, true, true},
      {"its track plays", recording(RecordingState::ready, kAllTracks),
       {TrackKind::mix, PlaybackTarget{"r1", TrackKind::mix}}, false, true},
      {"another track of it plays", recording(RecordingState::ready, kAllTracks),
       {TrackKind::microphone, PlaybackTarget{"r1", TrackKind::mix}}, true, true},
      {"another recording plays", recording(RecordingState::ready, kAllTracks),
       {TrackKind::mix, PlaybackTarget{"r2", TrackKind::mix}}, true, true},
      {"recording", recording(RecordingState::recording, kAllTracks), {}, false, true},
      {"finalizing", recording(RecordingState::finalizing, kAllTracks), {}, false, true},
      {"needs recovery", recording(RecordingState::needs_recovery, kAllTracks), {}, false, true},
      {"failed", recording(RecordingState::failed, kAllTracks), {}, false, true},
      {"no saved track", recording(RecordingState::ready, {}), {}, false, true},
      {"media not kept", recording(RecordingState::ready, kAllTracks),
       {TrackKind::mix, std::nullopt, false, false}, false, true},
      {"section busy", recording(RecordingState::ready, kAllTracks),
       {TrackKind::mix, std::nullopt, true}, true, false},
  };
  for (const Case& c : kCases) {
    const RecordingDetailState state = recording_detail_state(c.snapshot, c.inputs);
    EXPECT_EQ(state.shows_play, c.shows_play) << c.what;
    EXPECT_EQ(state.play_enabled, c.play_enabled) << c.what;
  }
}

// The error alone decides whether an issue is shown, the state alone whether a retry is offered.
// Failed without an error gives a retry and no issue, ready with an error gives an issue and no
// retry. The headline depends on the state as well: "stoppedEarly" for a ready recording,
// "saveFailure" for one that needs recovery or failed.
TEST(RecordingDetail, TheFailureAndTheRetryFollowTheErrorAndTheStateApart) {
  // The engine's own reason for an interruption, as a recording stores it.
  const std::string drift = "Audio input interrupted: 音声の時刻が録音時計から離れています";
  // A reason the engine is known to give is expected as localized text, while a free one such as
  // "disk full" must arrive unchanged in the details.
  const QString drift_text = localized("Audio", "engineMessage.clockDrift");
  struct Case {
    RecordingState state;
    std::optional<std::string> error;
    bool issue;
    bool retry;
    const char* headline;
    QString details;
  };
  const Case kCases[] = {
      // Saved audio is never called lost, whatever stopped the recording.
      {RecordingState::ready, "disk full", true, false, "recordingContent.stoppedEarly",
       "disk full"},
      {RecordingState::ready, drift, true, false, "recordingContent.stoppedEarly", drift_text},
      {RecordingState::failed, std::nullopt, false, true, nullptr, {}},
      {RecordingState::needs_recovery, "interrupted", true, true, "recordingContent.saveFailure",
       "interrupted"},
      {RecordingState::failed, drift, true, true, "recordingContent.saveFailure", drift_text},
      {RecordingState::ready, std::nullopt, false, false, nullptr, {}},
  };
  for (const Case& c : kCases) {
    const RecordingDetailState state =
        recording_detail_state(recording(c.state, kAllTracks, c.error), {});
    EXPECT_EQ(state.save_issue.has_value(), c.issue) << bridge::raw_value(c.state);
    EXPECT_EQ(state.shows_retry_save, c.retry) << bridge::raw_value(c.state);
    // Cases that expect no issue have a null headline, so message and details are compared only
    // when an issue is there.
    if (state.save_issue) {
      EXPECT_EQ(state.save_issue->message, text_ref("Recording", c.headline));
      EXPECT_EQ(state.save_issue->details, c.details);
    }
  }
}

TEST(RecordingDetail, OnlyTheAudioTabShowsTheAudioAndTheAnalysisTabsCannotPlayWhileBusy) {
  struct Case {
    RecordingDetailTab tab;
    bool busy;
    bool keeps_media;
    bool audio;
    bool playback_disabled;
  };
  // Playback is disabled for either reason alone: the third case is busy with its media kept, the
  // fourth idle with its media gone.
  const Case kCases[] = {
      {RecordingDetailTab::audio, false, true, true, false},
      {RecordingDetailTab::transcript, false, true, false, false},
      {RecordingDetailTab::summary, true, true, false, true},
      {RecordingDetailTab::summary, false, false, false, true},
  };
  for (const Case& c : kCases) {
    const RecordingDetailState state = recording_detail_state(
        recording(RecordingState::ready, kAllTracks),
        {TrackKind::mix, std::nullopt, c.busy, c.keeps_media, c.tab});
    EXPECT_EQ(state.shows_audio_tab, c.audio) << raw_value(c.tab);
    EXPECT_EQ(state.playback_disabled, c.playback_disabled) << raw_value(c.tab);
  }
  // Each tab's raw value has to parse back to the same tab, and its title has to come from the
  // Analysis table.
  for (RecordingDetailTab tab : kRecordingDetailTabs) {
    EXPECT_EQ(recording_detail_tab_from_raw(raw_value(tab)), tab);
    EXPECT_EQ(title(tab).table, "Analysis");
  }
  // An unknown spelling, here one with a capital letter, gives no tab instead of falling back to a
  // default.
  EXPECT_FALSE(recording_detail_tab_from_raw("Audio"));
}

TEST(RecordingDetail, MediaIsKeptUnlessTheLibraryListsItAsDiscarded) {
  using bridge::MediaRetentionState;
  struct Case {
    std::optional<MediaRetentionState> listed;
    bool kept;
  };
  const Case kCases[] = {
      {std::nullopt, true},
      {MediaRetentionState::temporary, true},
      {MediaRetentionState::saved, true},
      {MediaRetentionState::discard_pending, false},
      {MediaRetentionState::removing, false},
      {MediaRetentionState::discarded, false},
  };
  for (const Case& c : kCases) {
    CaptureLibraryModel library;
    // Without a listed state the library stays empty, which is the case of a recording it does not
    // know; that one counts as kept.
    if (c.listed) {
      bridge::CaptureItem item;
      item.id = "r1";
      item.kind = bridge::CaptureKind::audio;
      item.media_retention = *c.listed;
      library.apply_items({item});
    }
    EXPECT_EQ(recording_keeps_media(library, "r1"), c.kept);
    // This id is never put into the library, so discarding "r1" must leave it kept in each case.
    EXPECT_TRUE(recording_keeps_media(library, "other"));
  }
}

TEST(RecordingDetail, TheCaptionShowsTheLengthAtFortyEightThousandFramesASecondAndADate) {
  EXPECT_EQ(recording_length(0), "00:00");
  EXPECT_EQ(recording_length(48000ULL * 3600), "1:00:00");
  // That is 2,975,999 frames, one short of 62 seconds. The unfinished second is dropped, not
  // rounded up, so the length reads 01:01.
  EXPECT_EQ(recording_length(48000ULL * 61 + 47999), "01:01");
  // The day depends on the local time zone, so only a non-empty text is expected. The largest
  // 64-bit value on the next line lies beyond a signed millisecond count and must still give a
  // text.
  EXPECT_FALSE(recording_start_date(0, DisplayLanguage::english).isEmpty());
  EXPECT_FALSE(recording_start_date(~0ULL, DisplayLanguage::japanese).isEmpty());
}

// A microphone-only recording lists no system-audio row under its live transcription; a source
// switched on mid-recording, or recorded before it was switched off, is listed.
TEST(RecordingDetail, TheTranscriptListsOnlyTheSourcesTheRecordingRecordsOrRecorded) {
  using bridge::AudioSource;
  struct Case {
    const char* name;
    bool microphone_on;
    bool system_on;
    std::vector<AudioSource> used;
    bool microphone_listed;
    bool system_listed;
  };
  // A source is listed when it is on now or appears in `used`. In the third case system audio is
  // off but was used earlier, so both rows are expected.
  const Case kCases[] = {
      {"microphone only", true, false, {}, true, false},
      {"both", true, true, {}, true, true},
      {"switched from system audio to the microphone",
       true,
       false,
       {AudioSource::system_audio},
       true,
       true},
      {"saved, microphone only", false, false, {AudioSource::microphone}, true, false},
      {"nothing yet", false, false, {}, false, false},
  };
  for (const Case& c : kCases) {
    // This local hides the helper function of the same name for the rest of the loop body.
    bridge::RecordingSnapshot recording;
    recording.sources = {{AudioSource::microphone, c.microphone_on, true, 0, {}, {}},
                         {AudioSource::system_audio, c.system_on, true, 0, {}, {}}};
    recording.used_sources = c.used;
    EXPECT_EQ(shows_transcription_source(recording, AudioSource::microphone), c.microphone_listed)
        << c.name;
    EXPECT_EQ(shows_transcription_source(recording, AudioSource::system_audio), c.system_listed)
        << c.name;
  }
}

}  // namespace
}  // namespace pellix::app

#pragma once

// One audio recording as the library keeps it (the `snapshot` column of `recordings`) and its
// encoding runs (the `snapshot` column of `runs`). Every key is always written, an absent error
// as null, and every key but the recording's `error` is required on reading: a stored snapshot
// that lost a key is damage, not an older format.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/capture_enums.h"
#include "records/codec.h"

namespace pellix::records {

// The state of one audio source from some point of a recording on.
struct SourceState {
  AudioSource source{};
  bool enabled = false;
  bool available = false;
  // Capture epoch of the source; the audio chunks of that stretch carry the same epoch.
  std::uint64_t epoch = 0;
  std::string device_uid;
  std::string device_name;
  bool operator==(const SourceState&) const = default;
};
PELLIX_RECORD(SourceState, field("source", &SourceState::source),
              field("enabled", &SourceState::enabled), field("available", &SourceState::available),
              field("epoch", &SourceState::epoch), field("device_uid", &SourceState::device_uid),
              field("device_name", &SourceState::device_name))

// A source's new state, effective from `at_frame` of the recording.
struct SourceChange {
  std::uint64_t at_frame = 0;
  SourceState state;
  bool operator==(const SourceChange&) const = default;
};
PELLIX_RECORD(SourceChange, field("at_frame", &SourceChange::at_frame),
              field("state", &SourceChange::state))

// One saved audio file of a recording.
struct SavedTrack {
  TrackKind kind{};
  std::string path;
  std::uint64_t frame_count = 0;
  std::uint64_t byte_count = 0;
  bool operator==(const SavedTrack&) const = default;
};
PELLIX_RECORD(SavedTrack, field("kind", &SavedTrack::kind), field("path", &SavedTrack::path),
              field("frame_count", &SavedTrack::frame_count),
              field("byte_count", &SavedTrack::byte_count))

struct RecordingSnapshot {
  std::string id;
  std::string title;
  std::uint64_t started_at_ms = 0;
  RecordingState state{};
  std::uint64_t duration_frames = 0;
  std::vector<SourceState> sources;
  // In the order they were recorded.
  std::vector<SourceChange> changes;
  std::vector<AudioSource> used_sources;
  std::vector<SavedTrack> tracks;
  std::optional<std::string> error;
  bool recovered = false;
  // The row keeps the same number in its `revision` column; a stored snapshot is never replaced
  // by one with an older revision.
  std::uint64_t revision = 0;
  bool operator==(const RecordingSnapshot&) const = default;
};
// The recordings of one library mostly start from the same devices and change them alike, so
// their sources and changes are mostly written alike: a list of recordings reads that text once.
PELLIX_RECORD(RecordingSnapshot, field("id", &RecordingSnapshot::id),
              field("title", &RecordingSnapshot::title),
              field("started_at_ms", &RecordingSnapshot::started_at_ms),
              field("state", &RecordingSnapshot::state),
              field("duration_frames", &RecordingSnapshot::duration_frames),
              field<RepeatedTextOf<Codec<std::vector<SourceState>>>>(
                  "sources", &RecordingSnapshot::sources),
              field<RepeatedTextOf<Codec<std::vector<SourceChange>>>>(
                  "changes", &RecordingSnapshot::changes),
              field("used_sources", &RecordingSnapshot::used_sources),
              field("tracks", &RecordingSnapshot::tracks),
              field("error", &RecordingSnapshot::error),
              field("recovered", &RecordingSnapshot::recovered),
              field("revision", &RecordingSnapshot::revision))

// One encoded stream of an encoding run: one per track.
struct StreamFile {
  TrackKind kind{};
  std::string path;
  // Bytes written to the stream file so far.
  std::uint64_t bytes = 0;
  // End of the audio covered by the stored fragments, counted from the run's start_frame.
  std::uint64_t end_frame = 0;
  // Sequence number the stream's next fragment will take.
  std::uint64_t next_sequence = 0;
  bool operator==(const StreamFile&) const = default;
};
PELLIX_RECORD(StreamFile, field("kind", &StreamFile::kind), field("path", &StreamFile::path),
              field("bytes", &StreamFile::bytes), field("end_frame", &StreamFile::end_frame),
              field("next_sequence", &StreamFile::next_sequence))

// One run of audio encoding for a recording; its id is also the `id` of its `runs` row.
struct EncodingRun {
  std::string id;
  std::string recording_id;
  std::uint64_t start_frame = 0;
  // The frame up to which input has been fed to the run.
  std::uint64_t input_end_frame = 0;
  std::vector<StreamFile> streams;
  bool operator==(const EncodingRun&) const = default;
};
PELLIX_RECORD(EncodingRun, field("id", &EncodingRun::id),
              field("recording_id", &EncodingRun::recording_id),
              field("start_frame", &EncodingRun::start_frame),
              field("input_end_frame", &EncodingRun::input_end_frame),
              field("streams", &EncodingRun::streams))

}  // namespace pellix::records

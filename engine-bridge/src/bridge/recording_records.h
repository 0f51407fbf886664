#pragma once

// The UI layer's records of recordings, the audio pushed into them, media leases and the audio
// encoder's work. Each mirrors one binding record field for field (never JSON); enumerations map
// case for case, and their JSON form is their raw value.

#include <QUrl>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pellix/wire/records.h"

namespace pellix::bridge {

enum class AudioSource : std::uint8_t { microphone, system_audio };
enum class TrackKind : std::uint8_t { microphone, system_audio, mix };
enum class RecordingState : std::uint8_t { recording, finalizing, ready, needs_recovery, failed };

// The raw values: the case names as the design spells them ("systemAudio", "needsRecovery").
std::string_view raw_value(AudioSource value);
std::string_view raw_value(TrackKind value);
std::string_view raw_value(RecordingState value);
std::optional<AudioSource> audio_source_from_raw(std::string_view raw);

struct SourceState {
  AudioSource source = AudioSource::microphone;
  bool enabled = false;
  bool available = false;
  std::uint64_t epoch = 0;
  std::string device_uid;
  std::string device_name;
  bool operator==(const SourceState&) const = default;
};

struct SourceChange {
  std::uint64_t at_frame = 0;
  SourceState state;
  bool operator==(const SourceChange&) const = default;
};

struct SavedTrack {
  TrackKind kind = TrackKind::microphone;
  std::string path;
  std::uint64_t frame_count = 0;
  std::uint64_t byte_count = 0;
  bool operator==(const SavedTrack&) const = default;
};

struct RecordingSnapshot {
  std::string id;
  std::string title;
  std::uint64_t started_at_ms = 0;
  RecordingState state = RecordingState::recording;
  std::uint64_t duration_frames = 0;
  std::vector<SourceState> sources;
  std::vector<SourceChange> changes;
  std::vector<AudioSource> used_sources;
  std::vector<SavedTrack> tracks;
  std::optional<std::string> error;
  bool recovered = false;
  std::uint64_t revision = 0;

  // Seconds on the recording clock (48,000 frames a second).
  double duration() const { return static_cast<double>(duration_frames) / 48000.0; }
  bool is_active() const {
    return state == RecordingState::recording || state == RecordingState::finalizing;
  }
  bool operator==(const RecordingSnapshot&) const = default;
};

struct AudioChunk {
  std::string recording_id;
  AudioSource source = AudioSource::microphone;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t start_time_ns = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<std::uint8_t> pcm_f32_le;
};

struct MediaLease {
  std::string id;
  QUrl url;
};

struct EncoderConfig {
  std::string request_id;
  TrackKind kind = TrackKind::microphone;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t bitrate = 0;
};

struct EncodedFragment {
  std::uint64_t sequence = 0;
  bool initialization = false;
  std::uint64_t end_frame = 0;
  std::vector<std::uint8_t> bytes;
};

struct AssemblyPart {
  std::string path;
  std::uint64_t source_start_frame = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t destination_start_frame = 0;
};

struct AssemblyRequest {
  std::string request_id;
  std::vector<AssemblyPart> parts;
  std::string output_path;
  std::uint64_t total_frames = 0;
};

// Conversions with the binding records.
// The strings and lists of a snapshot or a source are moved out of it: a listing hands over
// thousands of snapshots.
RecordingSnapshot from_binding(wire::FfiRecordingSnapshot snapshot);
SourceState from_binding(wire::FfiSourceState state);
MediaLease from_binding(const wire::FfiMediaLease& lease);
EncoderConfig from_binding(const wire::FfiEncoderConfig& config);
AssemblyRequest from_binding(wire::FfiAssemblyRequest request);
wire::FfiSourceState to_binding(const SourceState& state);
wire::FfiAudioChunk to_binding(AudioChunk chunk);
wire::FfiTrackKind to_binding(TrackKind kind);
wire::FfiAudioSource to_binding(AudioSource source);
std::vector<wire::FfiEncodedFragment> to_binding(std::vector<EncodedFragment> fragments);

}  // namespace pellix::bridge

namespace pellix::wire {

// The snapshot's records read in the binding records' own layout, so that the recordings' list
// is read straight into them (bindings::EngineHandle::recordings_as): from_binding of the
// binding's records made another vector of every snapshot's sources and tracks and freed the
// first. Each enumeration is read through the binding's, so a case out of range fails alike.
template <class Bridge, class Wire>
struct BridgeEnumCodec {
  static void read(Reader& r, Bridge& v) {
    Wire value{};
    Codec<Wire>::read(r, value);
    if (r.ok()) v = static_cast<Bridge>(static_cast<int>(value) - 1);
  }
  template <class W>
  static void write(W& w, const Bridge& v) {
    Codec<Wire>::write(w, static_cast<Wire>(static_cast<int>(v) + 1));
  }
};
template <>
struct Codec<bridge::AudioSource> : BridgeEnumCodec<bridge::AudioSource, FfiAudioSource> {};
template <>
struct Codec<bridge::TrackKind> : BridgeEnumCodec<bridge::TrackKind, FfiTrackKind> {};
template <>
struct Codec<bridge::RecordingState> : BridgeEnumCodec<bridge::RecordingState, FfiRecordingState> {
};

template <>
struct RecordInfo<bridge::SourceState> {
  static constexpr auto kFields =
      std::make_tuple(&bridge::SourceState::source, &bridge::SourceState::enabled,
                      &bridge::SourceState::available, &bridge::SourceState::epoch,
                      &bridge::SourceState::device_uid, &bridge::SourceState::device_name);
};
template <>
struct RecordInfo<bridge::SourceChange> {
  static constexpr auto kFields =
      std::make_tuple(&bridge::SourceChange::at_frame, &bridge::SourceChange::state);
};
template <>
struct RecordInfo<bridge::SavedTrack> {
  static constexpr auto kFields =
      std::make_tuple(&bridge::SavedTrack::kind, &bridge::SavedTrack::path,
                      &bridge::SavedTrack::frame_count, &bridge::SavedTrack::byte_count);
};
template <>
struct RecordInfo<bridge::RecordingSnapshot> {
  using S = bridge::RecordingSnapshot;
  static constexpr auto kFields = std::make_tuple(
      &S::id, &S::title, &S::started_at_ms, &S::state, &S::duration_frames, &S::sources,
      &S::changes, &S::used_sources, &S::tracks, &S::error, &S::recovered, &S::revision);
};

}  // namespace pellix::wire

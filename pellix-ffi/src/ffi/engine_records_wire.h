#pragma once

// The engine's own recording records written in the buffer format of their binding records
// (FfiRecordingSnapshot and its parts) with no binding record made between, so a read of the
// engine's table encodes the snapshot where it lies. The bytes are exactly those of
// wire::write_value(to_wire(record)): the fields in the binding record's order, the enumerations
// by to_wire_enum. Write-only: nothing reads engine records off the wire.

#include <cstdint>
#include <tuple>

#include "ffi/dto_convert.h"
#include "pellix/wire/records.h"
#include "records/recording_records.h"

namespace pellix::wire {

template <class Engine, class Wire>
struct EngineEnumCodec {
  template <class W>
  static void write(W& w, const Engine& v) {
    Codec<Wire>::write(w, ffi::to_wire_enum<Wire>(v));
  }
};
template <>
struct Codec<records::AudioSource> : EngineEnumCodec<records::AudioSource, FfiAudioSource> {};
template <>
struct Codec<records::RecordingState>
    : EngineEnumCodec<records::RecordingState, FfiRecordingState> {};
template <>
struct Codec<records::TrackKind> : EngineEnumCodec<records::TrackKind, FfiTrackKind> {};

template <>
struct RecordInfo<records::SourceState> {
  using S = records::SourceState;
  static constexpr auto kFields = std::make_tuple(&S::source, &S::enabled, &S::available,
                                                  &S::epoch, &S::device_uid, &S::device_name);
};
template <>
struct RecordInfo<records::SourceChange> {
  using S = records::SourceChange;
  static constexpr auto kFields = std::make_tuple(&S::at_frame, &S::state);
};
template <>
struct RecordInfo<records::SavedTrack> {
  using S = records::SavedTrack;
  static constexpr auto kFields =
      std::make_tuple(&S::kind, &S::path, &S::frame_count, &S::byte_count);
};
template <>
struct RecordInfo<records::RecordingSnapshot> {
  using S = records::RecordingSnapshot;
  static constexpr auto kFields = std::make_tuple(
      &S::id, &S::title, &S::started_at_ms, &S::state, &S::duration_frames, &S::sources,
      &S::changes, &S::used_sources, &S::tracks, &S::error, &S::recovered, &S::revision);
};

}  // namespace pellix::wire

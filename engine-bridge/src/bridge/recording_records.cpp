/*
 * Converts recording records between the binding's wire types and the bridge's own, and gives
 * enumeration cases their raw texts. The from_binding overloads build on each other: a snapshot
 * converts its sources, changes and tracks in turn, and every enumeration goes through case_of or
 * binding_case_of. Records taken by value have their strings and buffers moved out, while those
 * taken by reference are copied. The only shared data are constant tables.
 */
#include "bridge/recording_records.h"

#include <array>
#include <utility>

namespace pellix::bridge {
namespace {

// The position of a text is the numeric value of its case, so each table must keep the order of
// its enumeration. A case added or moved there needs the same change here.
constexpr std::array<std::string_view, 2> kSourceRaw = {"microphone", "systemAudio"};
constexpr std::array<std::string_view, 3> kTrackRaw = {"microphone", "systemAudio", "mix"};
constexpr std::array<std::string_view, 5> kStateRaw = {"recording", "finalizing", "ready",
                                                       "needsRecovery", "failed"};

// Binding enumerations count from 1, ours from 0, in the same order.
template <class Bridge, class Wire>
Bridge case_of(Wire value) {
  // Wire value 1 becomes 0 and 3 becomes 2. The range is not checked, so both enumerations must
  // list the same cases.
  return static_cast<Bridge>(static_cast<int>(value) - 1);
}
// Wire comes first so that callers name only the result type and the argument's type is deduced.
// Here 0 becomes 1.
template <class Wire, class Bridge>
Wire binding_case_of(Bridge value) {
  return static_cast<Wire>(static_cast<int>(value) + 1);
}

}  // namespace

std::string_view raw_value(AudioSource value) { return kSourceRaw[static_cast<int>(value)]; }
std::string_view raw_value(TrackKind value) { return kTrackRaw[static_cast<int>(value)]; }
std::string_view raw_value(RecordingState value) { return kStateRaw[static_cast<int>(value)]; }

// Compares whole texts, case included: "systemAudio" is found at position 1 and becomes the case
// with value 1. A text outside the table, such as "mix", gives no value.
std::optional<AudioSource> audio_source_from_raw(std::string_view raw) {
  for (std::size_t i = 0; i < kSourceRaw.size(); ++i) {
    if (kSourceRaw[i] == raw) return static_cast<AudioSource>(i);
  }
  return std::nullopt;
}

SourceState from_binding(wire::FfiSourceState s) {
  return SourceState{
      case_of<AudioSource>(s.source), s.enabled, s.available, s.epoch, std::move(s.device_uid),
      std::move(s.device_name)};
}

// Lists keep their order and length. The parameter is the function's own copy, so its strings can
// be moved out.
RecordingSnapshot from_binding(wire::FfiRecordingSnapshot s) {
  RecordingSnapshot out;
  out.id = std::move(s.id);
  out.title = std::move(s.title);
  out.started_at_ms = s.started_at_ms;
  out.state = case_of<RecordingState>(s.state);
  out.duration_frames = s.duration_frames;
  out.sources.reserve(s.sources.size());
  // The loop variable is a non-const reference, which lets the move reach the strings inside; a
  // const one would copy them.
  for (auto& source : s.sources) out.sources.push_back(from_binding(std::move(source)));
  out.changes.reserve(s.changes.size());
  for (auto& change : s.changes) {
    out.changes.push_back(SourceChange{change.at_frame, from_binding(std::move(change.state))});
  }
  out.used_sources.reserve(s.used_sources.size());
  for (const auto source : s.used_sources) out.used_sources.push_back(case_of<AudioSource>(source));
  out.tracks.reserve(s.tracks.size());
  for (auto& track : s.tracks) {
    out.tracks.push_back(SavedTrack{case_of<TrackKind>(track.kind), std::move(track.path),
                                    track.frame_count, track.byte_count});
  }
  out.error = std::move(s.error);
  out.recovered = s.recovered;
  out.revision = s.revision;
  return out;
}

// The path becomes a file URL through QString, which reads the bytes as UTF-8.
MediaLease from_binding(const wire::FfiMediaLease& lease) {
  return MediaLease{lease.id, QUrl::fromLocalFile(QString::fromStdString(lease.path))};
}

EncoderConfig from_binding(const wire::FfiEncoderConfig& c) {
  return EncoderConfig{c.request_id, case_of<TrackKind>(c.kind), c.sample_rate, c.channels,
                       c.bitrate};
}

// The parts start as an empty list in the braces and are filled below.
AssemblyRequest from_binding(wire::FfiAssemblyRequest request) {
  AssemblyRequest out{std::move(request.request_id), {}, std::move(request.output_path),
                      request.total_frames};
  out.parts.reserve(request.parts.size());
  for (auto& p : request.parts) {
    out.parts.push_back(AssemblyPart{std::move(p.path), p.source_start_frame, p.frame_count,
                                     p.destination_start_frame});
  }
  return out;
}

// Copies the strings, so the caller keeps its state intact.
wire::FfiSourceState to_binding(const SourceState& s) {
  return wire::FfiSourceState{to_binding(s.source), s.enabled, s.available, s.epoch,
                              s.device_uid, s.device_name};
}

// Takes the chunk by value so that a caller who moves it in passes the sample buffer on without a
// copy.
wire::FfiAudioChunk to_binding(AudioChunk c) {
  return wire::FfiAudioChunk{std::move(c.recording_id), to_binding(c.source), c.epoch,
                             c.sequence, c.start_time_ns, c.sample_rate, c.channels,
                             std::move(c.pcm_f32_le)};
}

wire::FfiTrackKind to_binding(TrackKind kind) { return binding_case_of<wire::FfiTrackKind>(kind); }
wire::FfiAudioSource to_binding(AudioSource source) {
  return binding_case_of<wire::FfiAudioSource>(source);
}

// Keeps the fragments in their given order and moves out each one's bytes; an empty list gives an
// empty list.
std::vector<wire::FfiEncodedFragment> to_binding(std::vector<EncodedFragment> fragments) {
  std::vector<wire::FfiEncodedFragment> out;
  out.reserve(fragments.size());
  for (auto& f : fragments) {
    out.push_back(wire::FfiEncodedFragment{f.sequence, f.initialization, f.end_frame,
                                           std::move(f.bytes)});
  }
  return out;
}

}  // namespace pellix::bridge

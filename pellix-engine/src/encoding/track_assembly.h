#pragma once

// A recording's saved tracks from its encoding runs: the runs are joined into one gap-free
// timeline (the plan: which frames of which stream file land where), the codec writes one M4A
// per track from those ranges, the file's length is checked, and only a checked file is moved
// into the recording's folder. The plan changes nothing and can be built any number of times.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/encoder_run.h"
#include "base/engine_error.h"
#include "media/foreign_audio_codec.h"
#include "records/capture_enums.h"
#include "records/recording_records.h"

namespace pellix::encoding {

inline constexpr std::string_view kTimelineGapText = "Encoded recovery timeline has a gap";
inline constexpr std::string_view kNothingToSaveText = "保存できる音声がありません";
inline constexpr std::string_view kMissingAudioPrefix = "圧縮音声が不足しています（";
inline constexpr std::string_view kMissingAudioSuffix = " frames）";
inline constexpr std::string_view kDurationCheckFailedText = "M4A duration verification failed";
inline constexpr std::string_view kStagingSuffix = ".staging.m4a";
// An assembled track may differ from the recording's duration by this much and still be right.
inline constexpr std::uint64_t kDurationTolerance = 1;

struct AssemblyPlan {
  std::uint64_t covered_end = 0;
  // Microphone, system audio, mix: ranges that follow each other from frame 0 to covered_end.
  std::array<std::vector<media::AssemblyPart>, 3> parts;

  std::vector<media::AssemblyPart>& parts_of(records::TrackKind kind) {
    return parts[static_cast<std::size_t>(kind)];
  }
};

// The run's contribution: what it holds beyond the plan's covered end. `stream_frames` are the
// frames each of the run's streams holds, in the run's stream order. A run that starts past the
// covered end leaves a hole nothing can fill: kTimelineGapText.
std::expected<void, engine::EngineError> add_run(AssemblyPlan& plan,
                                                 const records::EncodingRun& run,
                                                 std::span<const std::uint64_t> stream_frames);

// The plan's parts of one track, cut to the recording's duration: a part reaching past it ends
// there, one starting at or after it is dropped.
std::vector<media::AssemblyPart> clamp_parts(std::vector<media::AssemblyPart> parts,
                                             std::uint64_t duration_frames);

// One used source gives its own track; both give microphone, system audio and mix.
std::vector<records::TrackKind> track_kinds_for_sources(
    std::span<const records::AudioSource> sources);

// "<recording id>:assemble:<kind>".
std::string assembly_request_id(std::string_view recording_id, records::TrackKind kind);

// "圧縮音声が不足しています（C / D frames）".
std::string missing_audio_text(std::uint64_t covered, std::uint64_t duration);

// The plan over the recording's stored runs; every stream file is checked against its fragment
// rows (and cut after the last one) before it is counted.
asio::awaitable<std::expected<AssemblyPlan, engine::EngineError>> plan_assembly(
    EncodingScope& scope);

// Assembles, checks and commits every track of the recording, then marks it Ready with them.
// Tracks committed before a failure stay in place; the recording's track list changes only at
// the end.
asio::awaitable<std::expected<void, engine::EngineError>> finalize_tracks(EncodingScope& scope);

}  // namespace pellix::encoding

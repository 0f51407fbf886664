#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/domain/audio_chunk.h"
#include "core/domain/frame_rate.h"
#include "base/engine_error.h"
#include "records/capture_enums.h"
#include "timeline/sinc_resampler.h"

// The live audio timeline of one recording: converts each source's chunks to 48000 frames per
// second, places them at the frames their timestamps name, keeps each source on the recording
// clock by nudging its resampler's ratio, and hands out both sources aligned for any frame range
// (silence where a source had nothing).
namespace pellix::timeline {

inline constexpr std::uint32_t kTimelineRate = domain::kFrameRate;
// The start of a chunk may differ this much from where the previous one ended.
inline constexpr std::uint64_t kMaxGapNs = 2'000'000;
// Drift control starts once an epoch has run this long.
inline constexpr std::uint64_t kDriftSettleNs = 1'000'000'000;
// Converted frames one source may hold before the recording is stopped (five seconds): the
// recording's clock waits up to three seconds for a device that hands its audio over seconds at a
// time, while the other source runs on and a journal block of one second fills.
inline constexpr std::uint64_t kMaxQueuedFrames = 240'000;
// Zero blocks an ending epoch is padded with, at most, to push out its last frames.
inline constexpr int kMaxPaddedBlocks = 3;

inline constexpr std::string_view kFormatChangedText = "Format changed without a new source epoch";
inline constexpr std::string_view kTimeGapText = "音声の時刻が途切れたため録音を停止しました";
inline constexpr std::string_view kClockDriftText = "音声の時刻が録音時計から離れています";

// The recording frame at which `frames` input frames at `rate` starting at `start_ns` end: the
// floor of the exact end (128-bit arithmetic, saturating). Measured from the start of a source's
// epoch with all its frames so far, chunks add up to exactly what they hold.
std::uint64_t chunk_end_frame(std::uint64_t start_ns, std::uint64_t frames, std::uint32_t rate);

// Converted audio of one source from `start` on: one sample list per channel, all one length.
struct Segment {
  std::uint64_t start = 0;
  std::vector<std::vector<float>> channels;

  std::uint64_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
  std::uint64_t end() const { return start + frames(); }
  bool operator==(const Segment&) const = default;
};

// Both sources over [start, start + n): n microphone samples and 2n interleaved system samples.
struct AlignedAudio {
  std::vector<float> microphone;
  std::vector<float> system;
  std::uint64_t start = 0;
};

enum class SourceStatus : std::uint8_t { idle, running, timed };

// One source's conversion state. Idle before the first chunk of an epoch and after a flush.
struct SourceTimeline {
  SourceStatus status = SourceStatus::idle;
  std::uint64_t epoch = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t base_time_ns = 0;
  std::uint64_t consumed = 0;  // input frames appended since the base time
  std::uint64_t expected_time_ns = 0;
  std::uint64_t write_position = 0;
  std::uint64_t end_position = 0;
  std::uint64_t skip = 0;  // converted frames still to discard at the start of the epoch
  std::optional<SincResampler> resampler;
  // Input not yet converted, per channel; `input_offset` samples at the front are spent.
  std::vector<std::vector<float>> input;
  std::size_t input_offset = 0;
  std::deque<Segment> output;
  std::uint64_t output_frames = 0;
  // One block's converted frames per channel, reserved once per epoch.
  std::vector<std::vector<float>> converted;

  std::size_t queued_frames() const {
    return input.empty() ? 0 : input.front().size() - input_offset;
  }
};

class Timeline {
 public:
  // Converts one chunk of one source; the chunk is checked again, a bad one is refused.
  std::expected<void, engine::EngineError> push(const domain::AudioChunk& chunk);
  // Ends the source's current epoch and converts what it still holds.
  std::expected<void, engine::EngineError> flush_source(records::AudioSource source);
  // Microphone, then system audio; the first failure is returned.
  std::expected<void, engine::EngineError> flush_all();
  // The aligned audio of [read position, until); the read position moves to `until`. An
  // `until` behind the read position takes nothing.
  AlignedAudio take(std::uint64_t until);
  // How far, up to `clock`, every source's audio that has come is converted. A source whose
  // audio reaches the clock (the clock waits for that source's audio) still holds its last
  // milliseconds in its resampler, behind a block of input and the filter's delay: taken there,
  // they would be silence in its track and lost once the read position passed them. A source
  // that ended or fell behind the clock holds nothing back: what it lacks is silence.
  std::uint64_t converted_until(std::uint64_t clock) const;
  // Runs the source's resampler over its queued input and returns the new segments (the
  // caller decides where they go).
  std::expected<std::vector<Segment>, engine::EngineError> drain(records::AudioSource source,
                                                                 bool final);

  const SourceTimeline& source(records::AudioSource source) const {
    return sources_[static_cast<std::size_t>(source)];
  }
  std::uint64_t read_position() const { return read_position_; }

 private:
  SourceTimeline& state(records::AudioSource source) {
    return sources_[static_cast<std::size_t>(source)];
  }
  std::expected<void, engine::EngineError> drain_into_output(SourceTimeline& timeline, bool final);

  std::array<SourceTimeline, 2> sources_;  // Microphone, SystemAudio
  std::uint64_t read_position_ = 0;
};

}  // namespace pellix::timeline

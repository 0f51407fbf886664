#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/capture_enums.h"

namespace pellix::domain {

// The largest sample magnitude a chunk may carry. Full scale is 1.0; this leaves room for any
// device or mixer that overshoots (and for integer PCM handed over as floats) while staying far
// inside what the AAC encoder accepts, which refuses a whole stream beyond about 1e8.
inline constexpr float kMaxSampleMagnitude = 65536.0f;

// One chunk of live or imported PCM audio for one source of one recording: interleaved 32-bit
// little-endian IEEE floats, frame after frame (a frame is one sample per channel).
struct AudioChunk {
  static constexpr std::string_view kUnsupportedFormat = "Unsupported sample rate or channel count";
  static constexpr std::string_view kIncompleteFrame = "Incomplete PCM frame";
  static constexpr std::string_view kTooLong = "Audio chunks must not exceed 100 ms";
  static constexpr std::string_view kNonFiniteSample = "Non-finite audio sample";
  static constexpr std::string_view kSampleOutOfRange = "Audio sample out of range";
  static constexpr std::string_view kTimestampOverflow = "Timestamp overflow";

  std::string recording_id;
  records::AudioSource source = records::AudioSource::Microphone;
  // Epoch and sequence are the caller's business; the check does not look at them.
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t start_time_ns = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<std::uint8_t> pcm_f32_le;

  // The chunk's frame count, or the first rule it breaks (format, whole frames, length, samples,
  // time, in that order). Runs for every live chunk: it allocates nothing and scans the samples
  // once, in place.
  std::expected<std::uint64_t, std::string_view> frame_count() const;
};

// The same check over borrowed bytes, for callers that hold the samples elsewhere.
std::expected<std::uint64_t, std::string_view> pcm_frame_count(
    records::AudioSource source, std::uint32_t sample_rate, std::uint16_t channels,
    std::uint64_t start_time_ns, std::span<const std::uint8_t> pcm_f32_le);

// The tracks a finished recording saves, from the sources it actually used: none, the one
// source's own track, or microphone, system audio and their mix.
std::vector<records::TrackKind> output_tracks(std::span<const records::AudioSource> used_sources);

}  // namespace pellix::domain

#include "core/domain/audio_chunk.h"

#include <bit>
#include <limits>

namespace pellix::domain {
namespace {

constexpr std::uint32_t kMinSampleRate = 8000;
constexpr std::uint32_t kMaxSampleRate = 192000;
constexpr std::uint64_t kNanosPerSecond = 1000000000;
// Magnitude bits of the largest finite float; anything above is an infinity or a NaN.
constexpr std::uint32_t kLargestFiniteMagnitude = 0x7F7FFFFF;
// The bits of non-negative floats order as their values do.
constexpr std::uint32_t kLargestSampleMagnitude = std::bit_cast<std::uint32_t>(kMaxSampleMagnitude);

std::uint16_t required_channels(records::AudioSource source) {
  return source == records::AudioSource::Microphone ? 1 : 2;
}

}  // namespace

// Every live chunk is scanned here, in whichever copy of the engine the caller links (the engine
// library, or a program that builds the engine in): the scan's place within a cache line moves
// its speed by a sixth, so each copy starts on a line of its own and runs alike.
[[gnu::aligned(64)]] std::expected<std::uint64_t, std::string_view> pcm_frame_count(
    records::AudioSource source, std::uint32_t sample_rate, std::uint16_t channels,
    std::uint64_t start_time_ns, std::span<const std::uint8_t> pcm) {
  if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate ||
      channels != required_channels(source)) {
    return std::unexpected(AudioChunk::kUnsupportedFormat);
  }
  const std::size_t frame_bytes = std::size_t{channels} * 4;
  if (pcm.empty() || pcm.size() % frame_bytes != 0) {
    return std::unexpected(AudioChunk::kIncompleteFrame);
  }
  const std::uint64_t frames = pcm.size() / frame_bytes;
  // At most a tenth of a second, rounded up to a whole frame: at 11025 Hz a tenth is 1102.5
  // frames, and a source that delivers 1103 must not be refused. Checked before the samples so
  // an over-long chunk is never scanned.
  if (frames > (std::uint64_t{sample_rate} + 9) / 10) {
    return std::unexpected(AudioChunk::kTooLong);
  }
  for (std::size_t i = 0; i < pcm.size(); i += 4) {
    const std::uint32_t bits = std::uint32_t{pcm[i]} | (std::uint32_t{pcm[i + 1]} << 8) |
                               (std::uint32_t{pcm[i + 2]} << 16) |
                               (std::uint32_t{pcm[i + 3]} << 24);
    const std::uint32_t magnitude = bits & 0x7FFFFFFF;
    if (magnitude > kLargestSampleMagnitude) {
      return std::unexpected(magnitude > kLargestFiniteMagnitude ? AudioChunk::kNonFiniteSample
                                                                 : AudioChunk::kSampleOutOfRange);
    }
  }
  const std::uint64_t duration_ns = frames * kNanosPerSecond / sample_rate;
  if (start_time_ns > std::numeric_limits<std::uint64_t>::max() - duration_ns) {
    return std::unexpected(AudioChunk::kTimestampOverflow);
  }
  return frames;
}

std::expected<std::uint64_t, std::string_view> AudioChunk::frame_count() const {
  return pcm_frame_count(source, sample_rate, channels, start_time_ns, pcm_f32_le);
}

std::vector<records::TrackKind> output_tracks(std::span<const records::AudioSource> used_sources) {
  using records::TrackKind;
  if (used_sources.empty()) return {};
  if (used_sources.size() == 1) {
    return {used_sources.front() == records::AudioSource::SystemAudio ? TrackKind::SystemAudio
                                                                      : TrackKind::Microphone};
  }
  return {TrackKind::Microphone, TrackKind::SystemAudio, TrackKind::Mix};
}

}  // namespace pellix::domain

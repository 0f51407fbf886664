#include "encoding/pcm_mix.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/domain/audio_chunk.h"

namespace pellix::encoding {
namespace {

// Every sample leaves here within what the encoder accepts: a journal written before chunks
// were checked for range (or a resampler's overshoot on such input) must never make a
// recording unsaveable. Beyond the limit is clipped, a non-finite sample is silence (a NaN fails
// both comparisons). Written as selects, so that the loops below vectorise.
float in_range(float sample) {
  constexpr float kLimit = domain::kMaxSampleMagnitude;
  const float below = sample < 0 ? -kLimit : 0.0f;
  return sample >= -kLimit ? std::min(sample, kLimit) : below;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, engine::EngineError> mix_pcm(
    const journal::PcmBlock& block, records::TrackKind kind) {
  static_assert(std::endian::native == std::endian::little,
                "the codec takes little-endian floats as they lie in memory");
  const std::size_t n = block.microphone.size();
  if (n == 0) return std::vector<std::uint8_t>{};
  if (kind != records::TrackKind::Microphone && block.system.size() < 2 * n) {
    return std::unexpected(
        engine::EngineError::InvalidInput{std::string(journal::kUnevenChannelsText)});
  }
  const std::size_t samples = kind == records::TrackKind::Microphone ? n : 2 * n;
  // Made from the samples rather than zeroed and then overwritten: a block is a few hundred
  // kilobytes, three times a second.
  const auto* from = reinterpret_cast<const std::uint8_t*>(
      kind == records::TrackKind::Microphone ? block.microphone.data() : block.system.data());
  std::vector<std::uint8_t> bytes(from, from + 4 * samples);
  std::uint8_t* out = bytes.data();
  const auto load = [out](std::size_t i) {
    float sample;
    std::memcpy(&sample, out + 4 * i, 4);
    return sample;
  };
  const auto store = [out](std::size_t i, float sample) { std::memcpy(out + 4 * i, &sample, 4); };
  switch (kind) {
    case records::TrackKind::Microphone:
    case records::TrackKind::SystemAudio:
      for (std::size_t i = 0; i < samples; ++i) store(i, in_range(load(i)));
      break;
    case records::TrackKind::Mix: {
      const float* microphone = block.microphone.data();
      for (std::size_t i = 0; i < n; ++i) {
        const float m = microphone[i] * 0.5f;
        store(2 * i, in_range(m + load(2 * i) * 0.5f));
        store(2 * i + 1, in_range(m + load(2 * i + 1) * 0.5f));
      }
      break;
    }
  }
  return bytes;
}

}  // namespace pellix::encoding

#include "encoding/pcm_mix.h"

#include <bit>
#include <cstddef>
#include <string>

#include "core/domain/audio_chunk.h"

namespace pellix::encoding {
namespace {

// Every sample leaves here within what the encoder accepts: a journal written before chunks
// were checked for range (or a resampler's overshoot on such input) must never make a
// recording unsaveable. Beyond the limit is clipped, a non-finite sample is silence.
void put(std::uint8_t*& out, float sample) {
  if (!(sample >= -domain::kMaxSampleMagnitude)) {
    sample = sample < 0 ? -domain::kMaxSampleMagnitude : 0.0f;  // NaN fails both comparisons
  } else if (sample > domain::kMaxSampleMagnitude) {
    sample = domain::kMaxSampleMagnitude;
  }
  const auto bits = std::bit_cast<std::uint32_t>(sample);
  out[0] = static_cast<std::uint8_t>(bits);
  out[1] = static_cast<std::uint8_t>(bits >> 8);
  out[2] = static_cast<std::uint8_t>(bits >> 16);
  out[3] = static_cast<std::uint8_t>(bits >> 24);
  out += 4;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, engine::EngineError> mix_pcm(
    const journal::PcmBlock& block, records::TrackKind kind) {
  const std::size_t n = block.microphone.size();
  if (n == 0) return std::vector<std::uint8_t>{};
  if (kind != records::TrackKind::Microphone && block.system.size() < 2 * n) {
    return std::unexpected(
        engine::EngineError::InvalidInput{std::string(journal::kUnevenChannelsText)});
  }
  const std::size_t samples = kind == records::TrackKind::Microphone ? n : 2 * n;
  std::vector<std::uint8_t> bytes(4 * samples);
  std::uint8_t* out = bytes.data();
  switch (kind) {
    case records::TrackKind::Microphone:
      for (const float m : block.microphone) put(out, m);
      break;
    case records::TrackKind::SystemAudio:
      for (std::size_t i = 0; i < 2 * n; ++i) put(out, block.system[i]);
      break;
    case records::TrackKind::Mix:
      for (std::size_t i = 0; i < n; ++i) {
        const float m = block.microphone[i] * 0.5f;
        put(out, m + block.system[2 * i] * 0.5f);
        put(out, m + block.system[2 * i + 1] * 0.5f);
      }
      break;
  }
  return bytes;
}

}  // namespace pellix::encoding

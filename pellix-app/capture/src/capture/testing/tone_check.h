#pragma once

// Measures a recorded tone in one channel of interleaved 32-bit float PCM: the frequency from the
// rising zero crossings, counted only in the 10 ms blocks that hold sound (a source may start late
// or leave gaps of silence), the share of such blocks, and the RMS level of those blocks.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

namespace pellix::app::testing {

struct ToneMeasure {
  double frequency = 0;
  double rms = 0;
  double sounding = 0;  // share of the 10 ms blocks that hold sound, 0 to 1
};

inline ToneMeasure measure_tone(std::span<const std::uint8_t> pcm, int channels, int channel,
                                std::uint32_t rate) {
  const std::size_t frames = pcm.size() / (4 * static_cast<std::size_t>(channels));
  const std::size_t block = rate / 100;
  if (frames < block || block == 0) return {};
  auto sample = [&](std::size_t i) {
    float value = 0;
    std::memcpy(&value, pcm.data() + (i * channels + channel) * 4, 4);
    return value;
  };
  std::size_t rising = 0;
  std::size_t sounding_frames = 0;
  std::size_t blocks = 0;
  std::size_t sounding_blocks = 0;
  double sum = 0;
  for (std::size_t start = 0; start + block <= frames; start += block, ++blocks) {
    double block_sum = 0;
    std::size_t block_rising = 0;
    for (std::size_t i = start; i < start + block; ++i) {
      const float x = sample(i);
      block_sum += double{x} * x;
      if (i > 0 && sample(i - 1) < 0 && x >= 0) ++block_rising;
    }
    if (std::sqrt(block_sum / static_cast<double>(block)) < 0.01) continue;
    ++sounding_blocks;
    sounding_frames += block;
    rising += block_rising;
    sum += block_sum;
  }
  if (sounding_frames == 0) return {};
  return {static_cast<double>(rising) * rate / static_cast<double>(sounding_frames),
          std::sqrt(sum / static_cast<double>(sounding_frames)),
          static_cast<double>(sounding_blocks) / static_cast<double>(blocks)};
}

}  // namespace pellix::app::testing

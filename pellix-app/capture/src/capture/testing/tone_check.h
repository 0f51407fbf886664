#pragma once

// Measures a recorded tone in one channel of interleaved 32-bit float PCM: the frequency from the
// spacing of its rising zero crossings in the 10 ms blocks that hold sound, the share of such
// blocks, and the RMS level of those blocks. A source may start late or leave gaps of silence,
// also inside a block (a sound server's loopback does on a loaded machine): a gap stretches the
// spacing across it to a few periods, so the frequency comes from the spacings near their median,
// never from a count of crossings per second.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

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
  double last_crossing = -1;  // sub-sample position of the last rising zero crossing, if any
  std::vector<double> spacings;
  std::size_t sounding_frames = 0;
  std::size_t blocks = 0;
  std::size_t sounding_blocks = 0;
  double sum = 0;
  for (std::size_t start = 0; start + block <= frames; start += block, ++blocks) {
    double block_sum = 0;
    for (std::size_t i = start; i < start + block; ++i) block_sum += double{sample(i)} * sample(i);
    if (std::sqrt(block_sum / static_cast<double>(block)) < 0.01) {
      last_crossing = -1;  // no spacing spans a silent block
      continue;
    }
    ++sounding_blocks;
    sounding_frames += block;
    sum += block_sum;
    for (std::size_t i = std::max<std::size_t>(start, 1); i < start + block; ++i) {
      const float before = sample(i - 1);
      const float x = sample(i);
      if (!(before < 0 && x >= 0)) continue;
      const double at = static_cast<double>(i - 1) + before / (double{before} - x);
      if (last_crossing >= 0) spacings.push_back(at - last_crossing);
      last_crossing = at;
    }
  }
  if (sounding_frames == 0) return {};
  const double sounding = static_cast<double>(sounding_blocks) / static_cast<double>(blocks);
  const double rms = std::sqrt(sum / static_cast<double>(sounding_frames));
  if (spacings.empty()) return {0, rms, sounding};
  std::vector<double> sorted = spacings;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double median = sorted[sorted.size() / 2];
  double period_sum = 0;
  std::size_t periods = 0;
  for (const double spacing : spacings) {
    if (spacing < 0.8 * median || spacing > 1.2 * median) continue;
    period_sum += spacing;
    ++periods;
  }
  return {static_cast<double>(rate) * static_cast<double>(periods) / period_sum, rms, sounding};
}

}  // namespace pellix::app::testing

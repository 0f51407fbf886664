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
#include <deque>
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

// A stretch of one channel where a steady tone falls silent: every 1 ms window lying in it peaks
// below half the tone's own peak (the median of the 1 ms windows' peaks).
struct ToneDip {
  std::size_t at = 0;      // the first frame of the first such window
  std::size_t frames = 0;  // from there to the end of the last such window
};

// The dips of a steady tone in samples[from, to). A 1 ms window starts at every frame, so a hole
// shorter than a window, or one across two windows, is found as well: a tone of 100 Hz or more
// peaks near its own amplitude within any 1 ms.
inline std::vector<ToneDip> tone_dips(std::span<const float> samples, std::uint32_t rate,
                                      std::size_t from, std::size_t to) {
  const std::size_t window = std::max<std::size_t>(rate / 1000, 1);
  to = std::min(to, samples.size());
  if (from >= to || to - from < window) return {};
  // Sliding maximum of |x| over each window, the window starting at `from + k`.
  std::vector<float> peaks;
  peaks.reserve(to - from - window + 1);
  std::deque<std::size_t> largest;
  for (std::size_t i = from; i < to; ++i) {
    while (!largest.empty() && std::abs(samples[largest.back()]) <= std::abs(samples[i])) {
      largest.pop_back();
    }
    largest.push_back(i);
    if (largest.front() + window <= i) largest.pop_front();
    if (i + 1 >= from + window) peaks.push_back(std::abs(samples[largest.front()]));
  }
  std::vector<float> sorted(peaks.begin(), peaks.end());
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  const float half = sorted[sorted.size() / 2] / 2;
  std::vector<ToneDip> dips;
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    if (peaks[k] >= half) continue;
    if (!dips.empty() && dips.back().at + dips.back().frames - window + 1 == from + k) {
      ++dips.back().frames;
    } else {
      dips.push_back({from + k, window});
    }
  }
  return dips;
}

}  // namespace pellix::app::testing

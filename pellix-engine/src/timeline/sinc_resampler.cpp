#include "timeline/sinc_resampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace pellix::timeline {
namespace {

constexpr std::size_t kHalf = kSincLength / 2;
constexpr double kMinRatio = 1.0 / 256.0;
constexpr double kMaxRatio = 256.0;

// Squared Blackman-Harris window over [0, 1].
double window_at(double x) {
  constexpr double a0 = 0.35875;
  constexpr double a1 = 0.48829;
  constexpr double a2 = 0.14128;
  constexpr double a3 = 0.01168;
  const double w = 2.0 * std::numbers::pi * x;
  const double bh = a0 - a1 * std::cos(w) + a2 * std::cos(2.0 * w) - a3 * std::cos(3.0 * w);
  return bh * bh;
}

// Row p holds the taps for a frame p / kSincOversampling of an input frame past its integer
// position: tap j weighs input frame (integer position - 63 + j). Each row sums to one, so a
// constant input converts to the same constant, and so does every blend of two rows.
std::vector<float> make_table(double cutoff) {
  constexpr std::size_t rows = kSincOversampling + 1;
  std::vector<float> table(rows * kSincLength);
  std::vector<double> row(kSincLength);
  for (std::size_t p = 0; p < rows; ++p) {
    double sum = 0.0;
    for (std::size_t j = 0; j < kSincLength; ++j) {
      // Distance from the frame to the input frame, in input frames: within [-64, 64].
      const double u = static_cast<double>(j) - static_cast<double>(kHalf - 1) -
                       static_cast<double>(p) / static_cast<double>(kSincOversampling);
      const double x = cutoff * u;
      const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double value = sinc * window_at((u + static_cast<double>(kHalf)) /
                                            static_cast<double>(kSincLength));
      row[j] = value;
      sum += value;
    }
    for (std::size_t j = 0; j < kSincLength; ++j) {
      table[p * kSincLength + j] = static_cast<float>(row[j] / sum);
    }
  }
  // Stored as row p, then its step to row p + 1: a frame's taps are row + weight × step.
  std::vector<float> stepped(2 * kSincOversampling * kSincLength);
  for (std::size_t p = 0; p < kSincOversampling; ++p) {
    for (std::size_t j = 0; j < kSincLength; ++j) {
      const float here = table[p * kSincLength + j];
      stepped[2 * p * kSincLength + j] = here;
      stepped[(2 * p + 1) * kSincLength + j] = table[(p + 1) * kSincLength + j] - here;
    }
  }
  return stepped;
}

// The per-frame arithmetic: the taps of one frame and its value on each channel. Sixteen
// partial sums let the compiler keep them in two vector registers, so consecutive additions do
// not wait on each other, without reordering any single sum.
[[gnu::always_inline]] inline void convert_frame_body(
    const float* __restrict row, const float* __restrict step, float weight,
    const float* __restrict window, std::size_t stride, std::size_t channels,
    float* __restrict taps, float* __restrict out) {
  for (std::size_t j = 0; j < kSincLength; ++j) taps[j] = row[j] + weight * step[j];
  for (std::size_t c = 0; c < channels; ++c) {
    const float* x = window + c * stride;
    float s[16] = {};
    for (std::size_t j = 0; j < kSincLength; j += 16) {
      for (std::size_t k = 0; k < 16; ++k) s[k] += taps[j + k] * x[j + k];
    }
    float sum = 0.0f;
    for (std::size_t k = 0; k < 8; ++k) s[k] += s[k + 8];
    sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    out[c] = sum;
  }
}

using ConvertFrame = void (*)(const float*, const float*, float, const float*, std::size_t,
                              std::size_t, float*, float*);

void convert_frame_baseline(const float* row, const float* step, float weight,
                            const float* window, std::size_t stride, std::size_t channels,
                            float* taps, float* out) {
  convert_frame_body(row, step, weight, window, stride, channels, taps, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void convert_frame_avx2(const float* row, const float* step, float weight,
                                                const float* window, std::size_t stride,
                                                std::size_t channels, float* taps, float* out) {
  convert_frame_body(row, step, weight, window, stride, channels, taps, out);
}
#endif

// Picked once, on first use. Not an ifunc: a resolver runs while the dynamic loader relocates,
// before sanitizer runtimes are up, and instrumented resolvers crash there.
void convert_frame(const float* row, const float* step, float weight, const float* window,
                   std::size_t stride, std::size_t channels, float* taps, float* out) {
  static const ConvertFrame chosen = [] {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &convert_frame_avx2;
#endif
    return &convert_frame_baseline;
  }();
  chosen(row, step, weight, window, stride, channels, taps, out);
}

bool within_drift(double ratio, double nominal) {
  // A hair of slack keeps a bound computed elsewhere as nominal × 1.002 inside.
  constexpr double slack = 1e-12;
  return ratio >= nominal / kMaxRatioDrift * (1.0 - slack) &&
         ratio <= nominal * kMaxRatioDrift * (1.0 + slack);
}

}  // namespace

SincResampler::SincResampler(double ratio, std::size_t channels)
    : nominal_(ratio),
      ratio_(ratio),
      target_(ratio),
      channels_(channels),
      latency_(static_cast<std::uint64_t>(std::llround(static_cast<double>(kBlockFrames) * ratio))),
      // Converted frame latency_ sits on input frame 0, which the first block puts at kHistory;
      // process() slides the window before it converts.
      position_(static_cast<double>(kWindow) - static_cast<double>(latency_) / ratio),
      table_(make_table(kSincCutoff * std::min(1.0, ratio))),
      window_(channels * kWindow, 0.0f),
      taps_(kSincLength) {}

std::expected<SincResampler, std::string> SincResampler::create(double ratio,
                                                                std::size_t channels) {
  if (!std::isfinite(ratio) || ratio < kMinRatio || ratio > kMaxRatio || channels == 0 ||
      channels > kMaxResamplerChannels) {
    return std::unexpected(std::string(kResamplerSetupText));
  }
  return SincResampler(ratio, channels);
}

std::expected<void, std::string> SincResampler::set_ratio(double target) {
  if (!std::isfinite(target) || !within_drift(target, nominal_)) {
    return std::unexpected(std::string(kResamplerRatioText));
  }
  target_ = target;
  return {};
}

std::size_t SincResampler::max_frames_per_block() const {
  return static_cast<std::size_t>(std::ceil(static_cast<double>(kBlockFrames) * nominal_ *
                                            kMaxRatioDrift)) +
         2;
}

std::expected<std::size_t, std::string> SincResampler::process(
    std::span<const float* const> input, std::span<std::vector<float>> output) {
  if (input.size() != channels_ || output.size() != channels_) {
    return std::unexpected(std::string(kResamplerBlockText));
  }
  // Slide the window one block on and put the new block at its end.
  for (std::size_t c = 0; c < channels_; ++c) {
    float* window = window_.data() + c * kWindow;
    std::memmove(window, window + kBlockFrames, kHistory * sizeof(float));
    std::memcpy(window + kHistory, input[c], kBlockFrames * sizeof(float));
  }
  position_ -= static_cast<double>(kBlockFrames);

  const double start = position_;
  const double from = ratio_;
  const double change = target_ - ratio_;
  const double step = 1.0 / ratio_;
  std::size_t produced = 0;
  // A frame needs input up to 64 frames past its integer position.
  while (static_cast<std::size_t>(position_) + kHalf < kWindow) {
    const auto whole = static_cast<std::size_t>(position_);
    const double phase = (position_ - static_cast<double>(whole)) *
                         static_cast<double>(kSincOversampling);
    const auto row = static_cast<std::size_t>(phase);
    const auto weight = static_cast<float>(phase - static_cast<double>(row));
    const float* lower = table_.data() + 2 * row * kSincLength;
    const std::size_t first = whole - (kHalf - 1);
    std::array<float, kMaxResamplerChannels> frame;
    convert_frame(lower, lower + kSincLength, weight, window_.data() + first, kWindow, channels_,
                  taps_.data(), frame.data());
    for (std::size_t c = 0; c < channels_; ++c) output[c].push_back(frame[c]);
    ++produced;
    if (change == 0.0) {
      position_ += step;
    } else {
      // The ratio glides from its old to its new value across the block.
      const double progress =
          std::clamp((position_ - start) / static_cast<double>(kBlockFrames), 0.0, 1.0);
      position_ += 1.0 / (from + change * progress);
    }
  }
  ratio_ = target_;
  return produced;
}

}  // namespace pellix::timeline

#include "timeline/sinc_resampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PELLIX_RESAMPLER_AVX2 1
#endif

namespace pellix::timeline {
namespace {

constexpr std::size_t kHalf = kSincLength / 2;
// Input history kept per channel ahead of each new block: enough for the taps of every frame
// still to be emitted, including the first ones, which reach back into the leading silence.
constexpr std::size_t kHistory = 384;
constexpr std::size_t kWindow = kHistory + kBlockFrames;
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

// Eight floats: one AVX register; baseline builds split it into two SSE halves.
typedef float Lanes __attribute__((vector_size(32)));

// How the position moves from one converted frame to the next within a block.
struct Glide {
  double start;   // position of the block's first frame
  double from;    // ratio at the start of the block
  double change;  // ratio change spread over the block; 0 for a steady ratio
  double step;    // input frames per converted frame while steady
};

// One frame's value on `Channels` channels (1 or 2) that share its taps. The taps are formed 16
// at a time and used at once, never stored. Each channel keeps sixteen partial sums in two
// vectors, so consecutive additions do not wait on each other, and folds them in a fixed order:
// lane k with lane k + 8, then pairwise.
struct PlainFrame {
  template <std::size_t Channels>
  [[gnu::always_inline]] static inline void convert(const float* __restrict lower, float weight,
                                                    const float* __restrict x,
                                                    float* const* __restrict out,
                                                    std::size_t index) {
    Lanes sums[Channels][2] = {};
    for (std::size_t j = 0; j < kSincLength; j += 16) {
      for (std::size_t h = 0; h < 2; ++h) {
        Lanes row;
        Lanes step;
        std::memcpy(&row, lower + j + 8 * h, sizeof(Lanes));
        std::memcpy(&step, lower + kSincLength + j + 8 * h, sizeof(Lanes));
        const Lanes taps = row + weight * step;
        for (std::size_t c = 0; c < Channels; ++c) {
          Lanes input;
          std::memcpy(&input, x + c * kWindow + j + 8 * h, sizeof(Lanes));
          sums[c][h] += taps * input;
        }
      }
    }
    for (std::size_t c = 0; c < Channels; ++c) {
      const Lanes s = sums[c][0] + sums[c][1];
      out[c][index] = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    }
  }
};

#ifdef PELLIX_RESAMPLER_AVX2
// The same frame with AVX2 and FMA: taps blended and products summed with one rounding each, and
// the sums folded in registers. Not always_inline: the shared block loop below is compiled for
// the baseline too, where this cannot be inlined; the AVX2 entry point flattens it in instead.
struct FusedFrame {
  template <std::size_t Channels>
  [[gnu::target("avx2,fma")]] static inline void convert(const float* __restrict lower,
                                                         float weight, const float* __restrict x,
                                                         float* const* __restrict out,
                                                         std::size_t index) {
    const __m256 weights = _mm256_set1_ps(weight);
    __m256 sums[Channels][2];
    for (std::size_t c = 0; c < Channels; ++c) {
      sums[c][0] = _mm256_setzero_ps();
      sums[c][1] = _mm256_setzero_ps();
    }
    for (std::size_t j = 0; j < kSincLength; j += 16) {
      for (std::size_t h = 0; h < 2; ++h) {
        const std::size_t k = j + 8 * h;
        const __m256 taps = _mm256_fmadd_ps(weights, _mm256_loadu_ps(lower + kSincLength + k),
                                            _mm256_loadu_ps(lower + k));
        for (std::size_t c = 0; c < Channels; ++c) {
          sums[c][h] = _mm256_fmadd_ps(taps, _mm256_loadu_ps(x + c * kWindow + k), sums[c][h]);
        }
      }
    }
    for (std::size_t c = 0; c < Channels; ++c) {
      const __m256 s = _mm256_add_ps(sums[c][0], sums[c][1]);
      __m128 q = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
      q = _mm_add_ps(q, _mm_movehl_ps(q, q));
      q = _mm_add_ss(q, _mm_shuffle_ps(q, q, 1));
      out[c][index] = _mm_cvtss_f32(q);
    }
  }
};
#endif

// Converts frames from `position` on while the window holds the input they need, at most
// `capacity` of them; returns how many. `Channels` is 1 or 2, or 0 for any count, which is
// converted two channels at a time. `Frame` does the arithmetic of one frame.
template <std::size_t Channels, class Frame>
[[gnu::always_inline]] inline std::size_t convert_block_body(
    const float* __restrict table, const float* __restrict window, std::size_t channels,
    const Glide& glide, double& position, float* const* __restrict out, std::size_t capacity) {
  double at = position;
  std::size_t produced = 0;
  // A frame needs input up to 64 frames past its integer position.
  while (produced < capacity && static_cast<std::size_t>(at) + kHalf < kWindow) {
    const auto whole = static_cast<std::size_t>(at);
    const double phase =
        (at - static_cast<double>(whole)) * static_cast<double>(kSincOversampling);
    const auto row = static_cast<std::size_t>(phase);
    const auto weight = static_cast<float>(phase - static_cast<double>(row));
    const float* lower = table + 2 * row * kSincLength;
    const float* x = window + (whole - (kHalf - 1));
    {
      // The next frame's taps lie about ten rows away in a table too big for L1: ask for them
      // now, while this frame's arithmetic runs. A steady-ratio guess is near enough.
      const double next = at + glide.step;
      const auto next_row = static_cast<std::size_t>(
          (next - static_cast<double>(static_cast<std::size_t>(next))) *
          static_cast<double>(kSincOversampling));
      const char* ahead = reinterpret_cast<const char*>(table + 2 * next_row * kSincLength);
      for (std::size_t b = 0; b < 2 * kSincLength * sizeof(float); b += 64) {
        __builtin_prefetch(ahead + b);
      }
    }
    if constexpr (Channels != 0) {
      Frame::template convert<Channels>(lower, weight, x, out, produced);
    } else {
      std::size_t c = 0;
      for (; c + 2 <= channels; c += 2) {
        Frame::template convert<2>(lower, weight, x + c * kWindow, out + c, produced);
      }
      if (c < channels) {
        Frame::template convert<1>(lower, weight, x + c * kWindow, out + c, produced);
      }
    }
    ++produced;
    if (glide.change == 0.0) {
      at += glide.step;
    } else {
      // The ratio glides from its old to its new value across the block.
      const double progress =
          std::clamp((at - glide.start) / static_cast<double>(kBlockFrames), 0.0, 1.0);
      at += 1.0 / (glide.from + glide.change * progress);
    }
  }
  position = at;
  return produced;
}

template <class Frame>
[[gnu::always_inline]] inline std::size_t convert_block_any(
    const float* table, const float* window, std::size_t channels, const Glide& glide,
    double& position, float* const* out, std::size_t capacity) {
  switch (channels) {
    case 1:
      return convert_block_body<1, Frame>(table, window, channels, glide, position, out, capacity);
    case 2:
      return convert_block_body<2, Frame>(table, window, channels, glide, position, out, capacity);
    default:
      return convert_block_body<0, Frame>(table, window, channels, glide, position, out, capacity);
  }
}

using ConvertBlock = std::size_t (*)(const float*, const float*, std::size_t, const Glide&,
                                     double&, float* const*, std::size_t);

std::size_t convert_block_baseline(const float* table, const float* window, std::size_t channels,
                                   const Glide& glide, double& position, float* const* out,
                                   std::size_t capacity) {
  return convert_block_any<PlainFrame>(table, window, channels, glide, position, out, capacity);
}

#ifdef PELLIX_RESAMPLER_AVX2
[[gnu::target("avx2,fma"), gnu::flatten]] std::size_t convert_block_avx2(
    const float* table, const float* window, std::size_t channels, const Glide& glide,
    double& position, float* const* out, std::size_t capacity) {
  return convert_block_any<FusedFrame>(table, window, channels, glide, position, out, capacity);
}
#endif

// Picked once, on first use. Not an ifunc: a resolver runs while the dynamic loader relocates,
// before sanitizer runtimes are up, and instrumented resolvers crash there.
std::size_t convert_block(const float* table, const float* window, std::size_t channels,
                          const Glide& glide, double& position, float* const* out,
                          std::size_t capacity) {
  static const ConvertBlock chosen = [] {
#ifdef PELLIX_RESAMPLER_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      return &convert_block_avx2;
    }
#endif
    return &convert_block_baseline;
  }();
  return chosen(table, window, channels, glide, position, out, capacity);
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
      window_(channels * kWindow, 0.0f) {}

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

  const Glide glide{position_, ratio_, target_ - ratio_, 1.0 / ratio_};
  // Frames are written in place into room made up front; the loop only goes round again if a
  // block ever yields more than the bound, which the ratio limits rule out.
  std::array<std::size_t, kMaxResamplerChannels> base{};
  std::array<float*, kMaxResamplerChannels> out{};
  const std::size_t room = max_frames_per_block();
  std::size_t produced = 0;
  for (;;) {
    for (std::size_t c = 0; c < channels_; ++c) {
      if (produced == 0) base[c] = output[c].size();
      output[c].resize(base[c] + produced + room);
      out[c] = output[c].data() + base[c] + produced;
    }
    const std::size_t made =
        convert_block(table_.data(), window_.data(), channels_, glide, position_, out.data(), room);
    produced += made;
    if (made < room) break;
  }
  for (std::size_t c = 0; c < channels_; ++c) output[c].resize(base[c] + produced);
  ratio_ = target_;
  return produced;
}

}  // namespace pellix::timeline

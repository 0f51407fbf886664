/*
 * Checks the sinc resampler against a slow second implementation and against signals whose
 * converted form is known. The reference keeps the same window and position arithmetic but works
 * in double, so the first test can compare frame counts exactly and samples within a small
 * tolerance. The remaining tests use only the public interface: they feed tones, constants or
 * silence in blocks of 256 frames and check level, timing, the leading silence, ratio limits and
 * refusals. Resamplers carry state between blocks, so blocks must go in sequence and a new ratio
 * must be set before the block that is to glide towards it.
 */
#include "timeline/sinc_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace pellix::timeline {
namespace {

constexpr double kRatio = 48000.0 / 44100.0;

// Power of `frequency` in `samples` (Goertzel), scaled so a sine of amplitude a gives a.
double goertzel_amplitude(const std::vector<float>& samples, std::size_t from, std::size_t count,
                          double frequency, double rate) {
  // The measurement is sharp when `count` spans whole cycles. With 48000 samples at 48000 Hz every
  // whole-number frequency does, so a pure 440 Hz tone contributes practically nothing at 430 or
  // 450 Hz.
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t i = from; i < from + count; ++i) {
    const double s0 = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // For a sine of amplitude a this comes to about (a × count / 2)², which the return line undoes.
  // Rounding can push a near-zero result slightly negative, hence the clamp before the square
  // root.
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

// Feeds `blocks` blocks of a generated signal through `resampler`, one vector per channel out.
template <class Signal>
std::vector<std::vector<float>> run(SincResampler& resampler, std::size_t blocks, Signal signal) {
  const std::size_t channels = resampler.channels();
  std::vector<std::vector<float>> in(channels, std::vector<float>(kBlockFrames));
  std::vector<std::vector<float>> out(channels);
  std::vector<const float*> pointers(channels);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t c = 0; c < channels; ++c) {
      // The frame index runs on across blocks, so the signal has no seam at block borders. It
      // restarts at 0 with each call of run(), while the resampler keeps its state.
      for (std::size_t i = 0; i < kBlockFrames; ++i) in[c][i] = signal(c, b * kBlockFrames + i);
      pointers[c] = in[c].data();
    }
    EXPECT_TRUE(resampler.process(pointers, out));
  }
  return out;
}

// The conversion done the plain way, in double, one channel and one tap at a time: a table of
// windowed-sinc rows at 128 phases, each frame's taps blended linearly between its two rows, and
// the same position bookkeeping as the resampler (window of 384 history + 256 new frames).
class ReferenceResampler {
 public:
  // The sizes are written out as numbers here rather than taken from the header, so a change to
  // the window, block, taps, phases or cutoff must be repeated by hand. At 48000 / 44100 the
  // latency is 279 frames, or 256.33 input frames, so the position starts at 383.67 and the first
  // block's slide brings it to 127.67.
  ReferenceResampler(double ratio, std::size_t channels)
      : ratio_(ratio),
        target_(ratio),
        position_(640.0 - static_cast<double>(std::llround(256.0 * ratio)) / ratio),
        window_(channels, std::vector<double>(640, 0.0)),
        rows_(129, std::vector<double>(128)) {
    const double cutoff = 0.95 * std::min(1.0, ratio);
    // Row 128 is one whole input frame past row 0. It exists so that the blend in process() can
    // read row + 1 when row is 127.
    for (std::size_t p = 0; p <= 128; ++p) {
      double sum = 0.0;
      for (std::size_t j = 0; j < 128; ++j) {
        const double u = static_cast<double>(j) - 63.0 - static_cast<double>(p) / 128.0;
        const double x = cutoff * u;
        // The distance is exactly zero at phase 0 with tap 63 and at phase 128 with tap 64; the
        // quotient would be 0 / 0 there, so its limit of 1 is used.
        const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double w = 2.0 * std::numbers::pi * (u + 64.0) / 128.0;
        const double bh = 0.35875 - 0.48829 * std::cos(w) + 0.14128 * std::cos(2.0 * w) -
                          0.01168 * std::cos(3.0 * w);
        rows_[p][j] = sinc * bh * bh;
        sum += rows_[p][j];
      }
      for (double& tap : rows_[p]) tap /= sum;
    }
  }

  void set_ratio(double target) { target_ = target; }

  void process(const std::vector<std::vector<float>>& block,
               std::vector<std::vector<float>>& out) {
    for (std::size_t c = 0; c < window_.size(); ++c) {
      // Rotating brings the 384 newest samples to the front; the 256 oldest land at the end, where
      // the copy overwrites them.
      std::rotate(window_[c].begin(), window_[c].begin() + 256, window_[c].end());
      std::copy(block[c].begin(), block[c].end(), window_[c].begin() + 384);
    }
    position_ -= 256.0;
    const double start = position_;
    const double change = target_ - ratio_;
    // The last tap reads index whole + 64, which must stay below 640. The loop therefore stops at
    // a position of 576 or more, which the next block's slide turns into at least 320, leaving
    // room for the 63 taps before it.
    while (static_cast<std::size_t>(position_) + 64 < 640) {
      const auto whole = static_cast<std::size_t>(position_);
      const double phase = (position_ - static_cast<double>(whole)) * 128.0;
      const auto row = static_cast<std::size_t>(phase);
      // Rounded to float as in the resampler, so both blend the two rows with the same weight and
      // differ only in the arithmetic on taps and samples.
      const double weight = static_cast<float>(phase - static_cast<double>(row));
      for (std::size_t c = 0; c < window_.size(); ++c) {
        double sum = 0.0;
        for (std::size_t j = 0; j < 128; ++j) {
          const double tap = rows_[row][j] + weight * (rows_[row + 1][j] - rows_[row][j]);
          sum += tap * window_[c][whole - 63 + j];
        }
        out[c].push_back(static_cast<float>(sum));
      }
      const double progress = std::clamp((position_ - start) / 256.0, 0.0, 1.0);
      // Progress is measured at the current frame, before stepping. Gliding from 1.0 to 1.002, a
      // frame 128 input frames into the block steps by 1 / 1.001. The steady case is kept apart,
      // as in the resampler, so that both add up identical steps.
      position_ += change == 0.0 ? 1.0 / ratio_ : 1.0 / (ratio_ + change * progress);
    }
    ratio_ = target_;
  }

 private:
  double ratio_;
  double target_;
  double position_;
  std::vector<std::vector<double>> window_;
  std::vector<std::vector<double>> rows_;
};

// The channel counts reach each route through the converter: 1 and 2 have their own, 8 goes in
// pairs, and 3 and 5 go in pairs with a single channel left over. Ratios on both sides of 1 cover
// the full and the lowered filter cutoff.
TEST(SincResampler, MatchesThePlainComputation) {
  enum class Signal { kNoise, kSweep, kClicks };
  struct Case {
    double ratio;
    std::size_t channels;
    Signal signal;
    bool drifting;  // the ratio is moved every few blocks, as the timeline's drift control does
  };
  const Case kCases[] = {
      {48000.0 / 44100.0, 2, Signal::kNoise, false}, {48000.0 / 44100.0, 2, Signal::kSweep, true},
      {48000.0 / 44100.0, 1, Signal::kClicks, true}, {48000.0 / 8000.0, 1, Signal::kSweep, false},
      {48000.0 / 96000.0, 2, Signal::kNoise, true},  {48000.0 / 32000.0, 3, Signal::kNoise, true},
      {1.0, 8, Signal::kClicks, false},              {0.25, 5, Signal::kSweep, false},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(::testing::Message() << test.ratio << " x" << test.channels << " signal "
                                    << static_cast<int>(test.signal));
    auto resampler = SincResampler::create(test.ratio, test.channels).value();
    ReferenceResampler reference(test.ratio, test.channels);
    std::uint32_t seed = 12345;
    auto sample = [&](std::size_t c, std::size_t i) -> float {
      switch (test.signal) {
        case Signal::kNoise:  // full scale
          // The generator advances on every call, so each sample is drawn once into `block` and
          // both converters read it from there. The top 24 bits divided by 2^23, minus 1, give
          // values from -1 up to just below 1.
          seed = seed * 1664525u + 1013904223u;
          return static_cast<float>(seed >> 8) / static_cast<float>(1u << 23) - 1.0f;
        case Signal::kSweep: {
          // The frequency is 100 + 3000 × t Hz, so it climbs from 100 Hz to about 797 Hz over the
          // 40 blocks. The channel number shifts the phase, which would expose swapped channels.
          const double t = static_cast<double>(i) / 44100.0;
          return static_cast<float>(0.9 * std::sin(std::numbers::pi * (200.0 + 3000.0 * t) * t +
                                                   static_cast<double>(c)));
        }
        case Signal::kClicks:
          return (i + 17 * c) % 97 == 0 ? 1.0f : ((i + c) % 211 == 0 ? -1.0f : 0.0f);
      }
      return 0.0f;
    };
    std::vector<std::vector<float>> block(test.channels, std::vector<float>(kBlockFrames));
    std::vector<const float*> pointers(test.channels);
    std::vector<std::vector<float>> got(test.channels);
    std::vector<std::vector<float>> want(test.channels);
    const double drifts[] = {1.0019, 1.0, 1.0 / 1.0017, 1.0007};
    for (std::size_t b = 0; b < 40; ++b) {
      // Blocks 1, 4, 7, 10 and so on each glide to a new ratio, and the two blocks after them run
      // steady. Targets are multiples of the nominal ratio, not of the current one, and stay
      // inside the 1.002 limit.
      if (test.drifting && b % 3 == 1) {
        const double target = test.ratio * drifts[(b / 3) % 4];
        ASSERT_TRUE(resampler.set_ratio(target));
        reference.set_ratio(target);
      }
      for (std::size_t c = 0; c < test.channels; ++c) {
        for (std::size_t i = 0; i < kBlockFrames; ++i) {
          block[c][i] = sample(c, b * kBlockFrames + i);
        }
        pointers[c] = block[c].data();
      }
      ASSERT_TRUE(resampler.process(pointers, got));
      reference.process(block, want);
    }
    for (std::size_t c = 0; c < test.channels; ++c) {
      // Equal lengths mean that both stepped through the same positions, and the check must stop
      // the test on failure because the loop below indexes both vectors by the length of one.
      ASSERT_EQ(got[c].size(), want[c].size()) << c;
      for (std::size_t k = 0; k < want[c].size(); ++k) {
        ASSERT_NEAR(got[c][k], want[c][k], 1e-5) << "channel " << c << " frame " << k;
      }
    }
  }
}

TEST(SincResampler, ToneKeepsItsFrequencyLevelAndTiming) {
  auto resampler = SincResampler::create(kRatio, 2).value();
  EXPECT_EQ(resampler.latency_frames(), 279u);  // 256 × 48000 / 44100 = 278.6
  const double amplitude = 0.5;
  auto tone = [&](std::size_t channel, std::size_t i) {
    const double phase = channel == 0 ? 0.0 : std::numbers::pi / 3;
    return static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 44100.0 +
                             phase));
  };
  const auto out = run(resampler, 400, tone);  // 2.3 s of input
  ASSERT_EQ(out[0].size(), out[1].size());
  // Everything up to 64 input frames before the last one has come out.
  const double expected = (400.0 * kBlockFrames - 64) * kRatio + 279;
  EXPECT_NEAR(static_cast<double>(out[0].size()), expected, 2.0);

  // One second of output, starting far beyond the 279 leading frames and ending well before the
  // roughly 111665 frames produced, even with the latency offset added below.
  const std::size_t from = 48000;
  const std::size_t count = 48000;
  for (std::size_t c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    EXPECT_NEAR(goertzel_amplitude(out[c], from, count, 440.0, 48000.0), amplitude, 0.001);
    // The tone is where it was, not beside it.
    EXPECT_LT(goertzel_amplitude(out[c], from, count, 430.0, 48000.0), 0.01);
    EXPECT_LT(goertzel_amplitude(out[c], from, count, 450.0, 48000.0), 0.01);
    // Converted frame latency + k is input time k / ratio, sample for sample.
    double worst = 0.0;
    for (std::size_t k = from; k < from + count; ++k) {
      const double t = static_cast<double>(k) / 48000.0;
      const double phase = c == 0 ? 0.0 : std::numbers::pi / 3;
      const double want = amplitude * std::sin(2.0 * std::numbers::pi * 440.0 * t + phase);
      worst = std::max(worst, std::abs(out[c][k + 279] - want));
    }
    EXPECT_LT(worst, 2e-4);
  }
}

TEST(SincResampler, ConstantInputStaysConstantAfterTheLeadingSilence) {
  for (const double ratio : {48000.0 / 8000.0, kRatio, 1.0, 48000.0 / 96000.0, 0.25}) {
    SCOPED_TRACE(ratio);
    auto resampler = SincResampler::create(ratio, 1).value();
    const auto out = run(resampler, 40, [](std::size_t, std::size_t) { return 0.25f; });
    const std::size_t latency = resampler.latency_frames();
    ASSERT_GT(out[0].size(), latency + 200);
    // Silence before, the full value after: the filter's reach is 64 input frames each way.
    EXPECT_NEAR(out[0][0], 0.0f, 1e-6);
    // A tap reach of 64 input frames is 64 × ratio converted frames: 384 at ratio 6, 16 at 0.25.
    // Up to that far after the latency, frames still mix silence with the constant.
    const auto reach = static_cast<std::size_t>(std::ceil(64 * ratio)) + 1;
    for (std::size_t k = latency + reach; k < out[0].size(); ++k) {
      ASSERT_NEAR(out[0][k], 0.25f, 1e-5) << k;
    }
  }
}

TEST(SincResampler, RatioMovesOnlyWithinItsBoundsAndGlidesOverOneBlock) {
  auto resampler = SincResampler::create(kRatio, 1).value();
  struct Case {
    double target;
    bool accepted;
  };
  // One resampler takes all the cases in turn. Its limits hang on the nominal ratio, so accepted
  // targets do not shift them, and the last case shows that refusals leave it usable.
  const Case kCases[] = {{kRatio * 1.002, true},  {kRatio / 1.002, true},
                         {kRatio * 1.0021, false}, {kRatio / 1.0021, false},
                         {NAN, false},             {INFINITY, false},
                         {kRatio, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    const auto set = resampler.set_ratio(c.target);
    EXPECT_EQ(set.has_value(), c.accepted);
    if (!set) {
      EXPECT_EQ(set.error(), kResamplerRatioText);
    }
  }

  // A faster ratio yields proportionally more frames once the glide is over.
  auto fast = SincResampler::create(1.0, 1).value();
  auto steady = SincResampler::create(1.0, 1).value();
  ASSERT_TRUE(fast.set_ratio(1.002));
  // Setting a ratio only records the target; the current ratio takes it over at the end of the
  // next processed block.
  EXPECT_EQ(fast.ratio(), 1.0);
  const auto zero = [](std::size_t, std::size_t) { return 0.0f; };
  // This block holds the glide and its output is dropped, so the counts below cover steady running
  // only. The steady resampler gets the same block to keep both at the same point of their input.
  run(fast, 1, zero);
  run(steady, 1, zero);
  EXPECT_EQ(fast.ratio(), 1.002);
  const auto more = run(fast, 500, zero)[0].size();
  const auto same = run(steady, 500, zero)[0].size();
  EXPECT_EQ(same, 500u * kBlockFrames);
  // 500 blocks hold 128000 input frames, so 128256 are expected. One frame of tolerance covers the
  // fractional position at either end.
  EXPECT_NEAR(static_cast<double>(more), 500.0 * kBlockFrames * 1.002, 1.0);
}

TEST(SincResampler, RefusesBadSetupAndBadBlocks) {
  for (const auto& [ratio, channels] : {std::pair{0.0, 1}, {-1.0, 1}, {NAN, 1}, {1000.0, 1},
                                        {1.0, 0}, {1.0, 9}}) {
    EXPECT_EQ(SincResampler::create(ratio, static_cast<std::size_t>(channels)).error(),
              kResamplerSetupText);
  }
  auto resampler = SincResampler::create(1.0, 2).value();
  std::vector<float> block(kBlockFrames);
  // One pointer for a resampler of two channels, while `out` has the right size, so the refusal
  // comes from the input count alone.
  const float* one[] = {block.data()};
  std::vector<std::vector<float>> out(2);
  EXPECT_EQ(resampler.process(one, out).error(), kResamplerBlockText);
}

}  // namespace
}  // namespace pellix::timeline

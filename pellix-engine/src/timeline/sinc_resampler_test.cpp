#include "timeline/sinc_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace pellix::timeline {
namespace {

constexpr double kRatio = 48000.0 / 44100.0;

// Power of `frequency` in `samples` (Goertzel), scaled so a sine of amplitude a gives a.
double goertzel_amplitude(const std::vector<float>& samples, std::size_t from, std::size_t count,
                          double frequency, double rate) {
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t i = from; i < from + count; ++i) {
    const double s0 = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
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
      for (std::size_t i = 0; i < kBlockFrames; ++i) in[c][i] = signal(c, b * kBlockFrames + i);
      pointers[c] = in[c].data();
    }
    EXPECT_TRUE(resampler.process(pointers, out));
  }
  return out;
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
  EXPECT_EQ(fast.ratio(), 1.0);
  const auto zero = [](std::size_t, std::size_t) { return 0.0f; };
  run(fast, 1, zero);
  run(steady, 1, zero);
  EXPECT_EQ(fast.ratio(), 1.002);
  const auto more = run(fast, 500, zero)[0].size();
  const auto same = run(steady, 500, zero)[0].size();
  EXPECT_EQ(same, 500u * kBlockFrames);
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
  const float* one[] = {block.data()};
  std::vector<std::vector<float>> out(2);
  EXPECT_EQ(resampler.process(one, out).error(), kResamplerBlockText);
}

}  // namespace
}  // namespace pellix::timeline

// The live timeline's resampler against libsoxr at its high-quality setting, on the same input:
// stereo 44.1 kHz to 48 kHz, one second of a two-tone signal per iteration, fed in blocks of 256
// frames (planar for ours, interleaved for soxr, each its own form). Rates count input frames.
// After the run, the two rates by CPU time and their ratio are printed.

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <ctime>
#include <cstdio>
#include <numbers>
#include <vector>

#include "timeline/sinc_resampler.h"

namespace {

constexpr double kInRate = 44100.0;
constexpr double kOutRate = 48000.0;
constexpr std::size_t kBlocks = 172;  // one second of input, in whole blocks
constexpr std::size_t kFrames = kBlocks * pellix::timeline::kBlockFrames;

double g_ours = 0.0;
double g_soxr = 0.0;

std::vector<float> tone(std::size_t channel) {
  std::vector<float> samples(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / kInRate;
    samples[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                                    0.2 * std::sin(2 * std::numbers::pi * (3000.0 + 500.0 * static_cast<double>(channel)) * t));
  }
  return samples;
}

// This thread's CPU time, so the ratio holds on a busy machine.
class Stopwatch {
 public:
  Stopwatch() : start_(now()) {}
  double seconds() const { return now() - start_; }

 private:
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  double start_;
};

void BM_SincResampler(benchmark::State& state) {
  const std::vector<float> left = tone(0);
  const std::vector<float> right = tone(1);
  auto resampler = pellix::timeline::SincResampler::create(kOutRate / kInRate, 2).value();
  std::vector<std::vector<float>> out(2);
  for (auto& channel : out) channel.reserve(kFrames * 2);
  std::int64_t frames = 0;
  const Stopwatch watch;
  for (auto _ : state) {
    out[0].clear();
    out[1].clear();
    for (std::size_t b = 0; b < kBlocks; ++b) {
      const float* block[] = {left.data() + b * pellix::timeline::kBlockFrames,
                              right.data() + b * pellix::timeline::kBlockFrames};
      if (!resampler.process(block, out)) state.SkipWithError("process failed");
    }
    benchmark::DoNotOptimize(out[0].data());
    frames += kFrames;
  }
  g_ours = static_cast<double>(frames) / watch.seconds();
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SincResampler)->Unit(benchmark::kMillisecond);

void BM_SoxrHighQuality(benchmark::State& state) {
  const std::vector<float> left = tone(0);
  const std::vector<float> right = tone(1);
  std::vector<float> interleaved(2 * kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    interleaved[2 * i] = left[i];
    interleaved[2 * i + 1] = right[i];
  }
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t soxr = soxr_create(kInRate, kOutRate, 2, &error, &io, &quality, nullptr);
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  std::vector<float> out(2 * 2 * pellix::timeline::kBlockFrames);
  std::int64_t frames = 0;
  const Stopwatch watch;
  for (auto _ : state) {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      std::size_t done = 0;
      std::size_t produced = 0;
      soxr_process(soxr, interleaved.data() + 2 * b * pellix::timeline::kBlockFrames,
                   pellix::timeline::kBlockFrames, &done, out.data(), out.size() / 2, &produced);
      benchmark::DoNotOptimize(out.data());
    }
    frames += kFrames;
  }
  g_soxr = static_cast<double>(frames) / watch.seconds();
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  soxr_delete(soxr);
}
BENCHMARK(BM_SoxrHighQuality)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_ours > 0.0 && g_soxr > 0.0) {
    std::printf("sinc resampler: %.0f frames/s, soxr HQ: %.0f frames/s, ratio %.3f\n", g_ours,
                g_soxr, g_ours / g_soxr);
  }
  benchmark::Shutdown();
  return 0;
}

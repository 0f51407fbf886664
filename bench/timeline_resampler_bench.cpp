// The live timeline's resampler against libsoxr at its high-quality setting, on the same input:
// stereo 44.1 kHz to 48 kHz, one second of a two-tone signal per iteration, fed in blocks of 256
// frames (planar for ours, interleaved for soxr, each its own form). Rates count input frames.
// After the run, the two rates by CPU time and their ratio are printed, and again from a run that
// alternates the two second by second, so that both meet the same load on a shared machine.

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
double g_side_ours = 0.0;
double g_side_soxr = 0.0;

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

// One second of stereo through our resampler; false if a block failed.
class Ours {
 public:
  Ours()
      : left_(tone(0)),
        right_(tone(1)),
        resampler_(pellix::timeline::SincResampler::create(kOutRate / kInRate, 2).value()),
        out_(2) {
    for (auto& channel : out_) channel.reserve(kFrames * 2);
  }
  bool second() {
    out_[0].clear();
    out_[1].clear();
    for (std::size_t b = 0; b < kBlocks; ++b) {
      const float* block[] = {left_.data() + b * pellix::timeline::kBlockFrames,
                              right_.data() + b * pellix::timeline::kBlockFrames};
      if (!resampler_.process(block, out_)) return false;
    }
    benchmark::DoNotOptimize(out_[0].data());
    return true;
  }

 private:
  std::vector<float> left_;
  std::vector<float> right_;
  pellix::timeline::SincResampler resampler_;
  std::vector<std::vector<float>> out_;
};

// The same second through libsoxr HQ, interleaved as it takes it.
class Soxr {
 public:
  Soxr() : interleaved_(2 * kFrames), out_(2 * 2 * pellix::timeline::kBlockFrames) {
    const std::vector<float> left = tone(0);
    const std::vector<float> right = tone(1);
    for (std::size_t i = 0; i < kFrames; ++i) {
      interleaved_[2 * i] = left[i];
      interleaved_[2 * i + 1] = right[i];
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(kInRate, kOutRate, 2, &error_, &io, &quality, nullptr);
  }
  ~Soxr() { soxr_delete(soxr_); }
  Soxr(const Soxr&) = delete;
  Soxr& operator=(const Soxr&) = delete;
  soxr_error_t error() const { return error_; }
  void second() {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      std::size_t done = 0;
      std::size_t produced = 0;
      soxr_process(soxr_, interleaved_.data() + 2 * b * pellix::timeline::kBlockFrames,
                   pellix::timeline::kBlockFrames, &done, out_.data(), out_.size() / 2, &produced);
      benchmark::DoNotOptimize(out_.data());
    }
  }

 private:
  std::vector<float> interleaved_;
  std::vector<float> out_;
  soxr_error_t error_ = nullptr;
  soxr_t soxr_ = nullptr;
};

void BM_SincResampler(benchmark::State& state) {
  Ours ours;
  std::int64_t frames = 0;
  const Stopwatch watch;
  for (auto _ : state) {
    if (!ours.second()) state.SkipWithError("process failed");
    frames += kFrames;
  }
  g_ours = static_cast<double>(frames) / watch.seconds();
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SincResampler)->Unit(benchmark::kMillisecond);

void BM_SoxrHighQuality(benchmark::State& state) {
  Soxr soxr;
  if (soxr.error() != nullptr) {
    state.SkipWithError(soxr.error());
    return;
  }
  std::int64_t frames = 0;
  const Stopwatch watch;
  for (auto _ : state) {
    soxr.second();
    frames += kFrames;
  }
  g_soxr = static_cast<double>(frames) / watch.seconds();
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SoxrHighQuality)->Unit(benchmark::kMillisecond);

// Both, a second each in turn, timed apart: the ratio to trust when the machine is shared.
void BM_SideBySide(benchmark::State& state) {
  Ours ours;
  Soxr soxr;
  if (soxr.error() != nullptr) {
    state.SkipWithError(soxr.error());
    return;
  }
  double ours_seconds = 0.0;
  double soxr_seconds = 0.0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    const Stopwatch ours_watch;
    if (!ours.second()) state.SkipWithError("process failed");
    ours_seconds += ours_watch.seconds();
    const Stopwatch soxr_watch;
    soxr.second();
    soxr_seconds += soxr_watch.seconds();
    frames += kFrames;
  }
  g_side_ours = static_cast<double>(frames) / ours_seconds;
  g_side_soxr = static_cast<double>(frames) / soxr_seconds;
  state.counters["ratio"] = g_side_ours / g_side_soxr;
}
BENCHMARK(BM_SideBySide)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_ours > 0.0 && g_soxr > 0.0) {
    std::printf("sinc resampler: %.0f frames/s, soxr HQ: %.0f frames/s, ratio %.3f\n", g_ours,
                g_soxr, g_ours / g_soxr);
  }
  if (g_side_ours > 0.0 && g_side_soxr > 0.0) {
    std::printf("side by side: sinc resampler %.0f frames/s, soxr HQ %.0f frames/s, ratio %.3f\n",
                g_side_ours, g_side_soxr, g_side_ours / g_side_soxr);
  }
  benchmark::Shutdown();
  return 0;
}

// The whole recording road with the real AAC codec: a two-source recording (44.1 kHz mono
// microphone through the resampler, 48 kHz stereo system audio) pushed in 100 ms chunks with
// clock ticks, journaled, encoded as three streams and assembled into its three tracks. Measured
// against the same conversion (the engine's resampler, the mix) and bare libavcodec "aac" for
// the three streams in the same run, and for peak memory at 1 and 10 minutes, each length in a fresh process of its own.
//
// Counters: realtime_x (recorded seconds per wall second), bare_ratio (road time / bare encode
// time), cpu_ratio (CPU time of every thread of the road / CPU time of the bare encodes: the
// road's cost whatever the machine's load does to its thread hand-offs), peak_MiB (VmHWM of the
// recording process).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bare_aac_encoder.h"
#include "process_cpu.h"
#include "platform/media/engine_codec_test_support.h"
#include "platform/media/recording_road_test_support.h"
#include "timeline/sinc_resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

namespace road = pellix::platform::media::road;
using pellix::platform::media::CodecContextPtr;
using pellix::platform::media::FramePtr;
using pellix::platform::media::PacketPtr;

constexpr std::uint64_t kTenMinutes = 600;
constexpr std::string_view kChildFlag = "--road-memory-child=";

constexpr road::Tone kMicrophone = road::kMicrophoneTone;
constexpr road::Tone kSystem = road::kSystemTone;

std::filesystem::path fresh_library(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("pellix-road-bench-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// One whole recording of `seconds`; false (after printing why) when it did not end Ready.
bool record(const std::filesystem::path& library, std::uint64_t seconds) {
  pellix::engine::EngineConfig config;
  config.data_directory = library;
  config.environment = pellix::records::AppEnvironment::local;
  auto engine =
      pellix::engine::Engine::open(config, pellix::platform::media::testing::engine_audio_codec());
  if (!engine) {
    std::fprintf(stderr, "open: %s\n", engine.error().text().c_str());
    return false;
  }
  road::RoadRecorder recorder(*engine);
  auto feed = recorder.start("Bench", {kMicrophone, kSystem});
  if (!feed) {
    std::fprintf(stderr, "start: %s\n", feed.error().text().c_str());
    return false;
  }
  if (auto fed = recorder.feed(*feed, seconds); !fed) {
    std::fprintf(stderr, "feed: %s\n", fed.error().text().c_str());
    return false;
  }
  auto saved = recorder.finish(feed->elapsed_ns());
  engine->shutdown();
  if (!saved || saved->state != pellix::records::RecordingState::Ready) {
    std::fprintf(stderr, "save: %s\n",
                 saved ? saved->error.value_or("not ready").c_str() : saved.error().text().c_str());
    return false;
  }
  return true;
}

// The road's conversion work, done the plainest way: the 44.1 kHz microphone through the
// engine's own resampler to 48 kHz, block by block, and its mix with the system audio; then
// libavcodec's aac for the three streams, fed frame by frame as the conversion makes them.
class BareRoad {
 public:
  BareRoad()
      : microphone_(floats(road::tone_pcm(kMicrophone, 0, kMicrophone.rate))),
        system_(floats(road::tone_pcm(kSystem, 0, 48000))),
        resampler_(*pellix::timeline::SincResampler::create(48000.0 / kMicrophone.rate, 1)),
        converted_(1) {}

  // Encodes `seconds` of each stream.
  void encode(std::uint64_t seconds) {
    pellix::bench::BareAacEncoder mic(1, 96000), system(2, 192000), mix(2, 192000);
    std::array<float, pellix::timeline::kBlockFrames> block{};
    const float* input = block.data();
    std::uint64_t at = 0;
    for (std::uint64_t in = 0; in < seconds * kMicrophone.rate; in += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = microphone_[(in + i) % kMicrophone.rate];
      }
      converted_[0].clear();
      if (!resampler_.process(std::span(&input, 1), converted_)) std::abort();
      for (const float m : converted_[0]) {
        const float* s = &system_[(at++ % 48000) * 2];
        const std::array<float, 2> mixed = {0.5F * m + 0.5F * s[0], 0.5F * m + 0.5F * s[1]};
        mic.push(&m);
        system.push(s);
        mix.push(mixed.data());
      }
    }
    benchmark::DoNotOptimize(mic.finish() + system.finish() + mix.finish());
  }

 private:
  static std::vector<float> floats(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }

  std::vector<float> microphone_;  // one second at 44.1 kHz, mono
  std::vector<float> system_;      // one second at 48 kHz, stereo
  pellix::timeline::SincResampler resampler_;
  std::vector<std::vector<float>> converted_;
};

struct Spent {
  double wall = 0;
  double cpu = 0;
};

// Converts and encodes `seconds` of the three streams with nothing around them; the time it
// took.
Spent bare_encode_seconds(std::uint64_t seconds) {
  BareRoad bare;
  const double cpu_start = pellix::bench::process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  bare.encode(seconds);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          pellix::bench::process_cpu_seconds() - cpu_start};
}

void BM_RecordingRoadTenMinutes(benchmark::State& state) {
  double road_seconds = 0;
  double road_cpu = 0;
  for (auto _ : state) {
    const auto library = fresh_library("road");
    const double cpu_start = pellix::bench::process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = record(library, kTenMinutes);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    road_cpu += pellix::bench::process_cpu_seconds() - cpu_start;
    std::filesystem::remove_all(library);
    if (!ok) {
      state.SkipWithError("the recording did not end Ready");
      return;
    }
    state.SetIterationTime(elapsed);
    road_seconds += elapsed;
  }
  const double road_each = road_seconds / static_cast<double>(state.iterations());
  const double road_cpu_each = road_cpu / static_cast<double>(state.iterations());
  const Spent bare = bare_encode_seconds(kTenMinutes);
  state.counters["realtime_x"] = static_cast<double>(kTenMinutes) / road_each;
  state.counters["bare_s"] = bare.wall;
  state.counters["bare_ratio"] = road_each / bare.wall;
  state.counters["road_cpu_s"] = road_cpu_each;
  state.counters["bare_cpu_s"] = bare.cpu;
  state.counters["cpu_ratio"] = road_cpu_each / bare.cpu;
}
BENCHMARK(BM_RecordingRoadTenMinutes)->Unit(benchmark::kSecond)->Iterations(2)->UseManualTime();

// Peak memory of a whole recording of state.range(0) minutes, in a fresh process so that no
// earlier benchmark's pages count.
void BM_RecordingRoadPeakMemory(benchmark::State& state) {
  const std::uint64_t minutes = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::abort();
    const pid_t child = fork();
    if (child == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      const std::string flag = std::string(kChildFlag) + std::to_string(minutes);
      execl("/proc/self/exe", "recording_road_bench", flag.c_str(), nullptr);
      _exit(127);
    }
    close(pipe_fds[1]);
    std::string answer;
    std::array<char, 64> buffer{};
    for (ssize_t n; (n = read(pipe_fds[0], buffer.data(), buffer.size())) > 0;) {
      answer.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.empty()) {
      state.SkipWithError("the recording process failed");
      return;
    }
    state.counters["peak_MiB"] = static_cast<double>(std::stoull(answer)) / 1024.0;
  }
}
BENCHMARK(BM_RecordingRoadPeakMemory)
    ->Arg(1)
    ->Arg(10)
    ->ArgName("minutes")
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The measured process: records, then prints its peak resident memory in KiB.
int memory_child(std::uint64_t minutes) {
  const auto library = fresh_library("memory");
  const bool ok = record(library, minutes * 60);
  std::filesystem::remove_all(library);
  if (!ok) return 1;
  std::printf("%llu\n", static_cast<unsigned long long>(road::peak_resident_kib()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with(kChildFlag)) {
    return memory_child(std::stoull(std::string(argv[1] + kChildFlag.size())));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

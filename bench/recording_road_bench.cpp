// The whole recording road with the real AAC codec: a two-source recording (44.1 kHz mono
// microphone, 48 kHz stereo system audio, both through the timeline's resamplers) pushed in
// 100 ms chunks with clock ticks, journaled, encoded as three streams and assembled into its
// three tracks. Measured against the same conversion (the engine's timeline and mix over the
// same chunks) and bare libavcodec "aac" for the three streams in the same run, and for peak
// memory at 1 and 10 minutes, each length in a fresh process of its own.
//
// Counters, medians over five road-then-anchor iterations: realtime_x (recorded seconds per wall
// second), bare_ratio (road time / anchor time), cpu_ratio (CPU time of every thread of the road
// / CPU time of the anchor: the road's cost whatever the machine's load does to its thread
// hand-offs); peak_MiB (VmHWM of the recording process).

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
#include "median.h"
#include "process_cpu.h"
#include "platform/media/engine_codec_test_support.h"
#include "platform/media/recording_road_test_support.h"
#include "encoding/pcm_mix.h"
#include "journal/pcm_journal.h"
#include "timeline/live_timeline.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

namespace road = pellix::platform::media::road;
using pellix::bench::median;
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
    // The refusal of a stopped recording says nothing of why it stopped; its snapshot does.
    auto snapshot = engine->recording(recorder.id());
    std::fprintf(stderr, "feed: %s (%s)\n", fed.error().text().c_str(),
                 snapshot && snapshot->error ? snapshot->error->c_str() : "no error stored");
    engine->shutdown();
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

// The road's conversion work with nothing around it: the same chunks and clock ticks through the
// engine's own timeline (both sources resampled onto the recording clock, the system audio's
// ratio steered as the road steers it), cut into the same one-second blocks and mixed by the
// road's own mix; then libavcodec's aac for the three streams, fed frame by frame. The encoder's
// work depends on the audio it is given, so the anchor encodes exactly what the road encodes,
// without the queue, the journal, the library, the codec's threads, the muxer or the assembly.
class BareRoad {
 public:
  // Converts and encodes `seconds` of each stream.
  void encode(std::uint64_t seconds) {
    pellix::bench::BareAacEncoder mic(1, 96000), system(2, 192000), mix(2, 192000);
    pellix::timeline::Timeline timeline;
    road::LiveFeed feed("bare", {kMicrophone, kSystem});
    std::uint64_t cut = 0;
    const auto cut_block = [&](std::uint64_t end) {
      pellix::timeline::AlignedAudio audio = timeline.take(end);
      pellix::journal::PcmBlock block;
      block.start_frame = audio.start;
      block.microphone = std::move(audio.microphone);
      block.system = std::move(audio.system);
      for (const auto kind : {TrackKind::Microphone, TrackKind::SystemAudio, TrackKind::Mix}) {
        auto pcm = pellix::encoding::mix_pcm(block, kind);
        if (!pcm) std::abort();
        floats_.resize(pcm->size() / 4);
        std::memcpy(floats_.data(), pcm->data(), pcm->size());
        auto& encoder = kind == TrackKind::Microphone ? mic
                        : kind == TrackKind::SystemAudio ? system
                                                         : mix;
        const std::size_t width = kind == TrackKind::Microphone ? 1 : 2;
        for (std::size_t i = 0; i < floats_.size(); i += width) encoder.push(&floats_[i]);
      }
      cut = end;
    };
    for (std::uint64_t step = 0; step < seconds * 10; ++step) {
      const road::LiveStep live = feed.next();
      for (const auto& chunk : live.chunks) {
        if (!timeline.push(chunk)) std::abort();
      }
      const std::uint64_t clock = live.clock_ns * road::kEngineRate / 1'000'000'000;
      while (clock >= cut + road::kEngineRate) cut_block(cut + road::kEngineRate);
    }
    if (!timeline.flush_all()) std::abort();
    const std::uint64_t end = feed.elapsed_ns() * road::kEngineRate / 1'000'000'000;
    while (cut < end) cut_block(std::min(end, cut + road::kEngineRate));
    benchmark::DoNotOptimize(mic.finish() + system.finish() + mix.finish());
  }

 private:
  using TrackKind = pellix::records::TrackKind;
  std::vector<float> floats_;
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

// Each iteration records, then runs the anchor, so that both meet the same stretch of the
// machine's load; the counters are medians over the iterations.
void BM_RecordingRoadTenMinutes(benchmark::State& state) {
  std::vector<double> road_wall, road_cpu, bare_wall, bare_cpu, wall_ratio, cpu_ratio;
  for (auto _ : state) {
    const auto library = fresh_library("road");
    const double cpu_start = pellix::bench::process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = record(library, kTenMinutes);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = pellix::bench::process_cpu_seconds() - cpu_start;
    std::error_code ignored;  // what is left of a failed recording must not end the program
    std::filesystem::remove_all(library, ignored);
    if (!ok) {
      state.SkipWithError("the recording did not end Ready");
      return;
    }
    state.SetIterationTime(elapsed);
    const Spent bare = bare_encode_seconds(kTenMinutes);
    road_wall.push_back(elapsed);
    road_cpu.push_back(cpu);
    bare_wall.push_back(bare.wall);
    bare_cpu.push_back(bare.cpu);
    wall_ratio.push_back(elapsed / bare.wall);
    cpu_ratio.push_back(cpu / bare.cpu);
  }
  state.counters["realtime_x"] = static_cast<double>(kTenMinutes) / median(road_wall);
  state.counters["bare_s"] = median(bare_wall);
  state.counters["bare_ratio"] = median(wall_ratio);
  state.counters["road_cpu_s"] = median(road_cpu);
  state.counters["bare_cpu_s"] = median(bare_cpu);
  state.counters["cpu_ratio"] = median(cpu_ratio);
}
BENCHMARK(BM_RecordingRoadTenMinutes)->Unit(benchmark::kSecond)->Iterations(5)->UseManualTime();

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
  std::error_code ignored;
  std::filesystem::remove_all(library, ignored);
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

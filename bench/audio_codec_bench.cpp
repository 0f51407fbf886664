// Ten minutes of a two-source recording (mono microphone, stereo system audio and their stereo
// mix: three streams) encoded through the application's audio codec, in 100 ms appends with the
// segments taken after each, against the same PCM through bare libavcodec "aac" with nothing
// around it; and the assembly of a ten-minute M4A track from stored stream segments. The
// realtime_x counters say how many times faster than real time each runs.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bare_aac_encoder.h"
#include "process_cpu.h"
#include "platform/media/ffmpeg_util.h"
#include "platform/media/native_media_codec.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

using namespace pellix::platform::media;

// Frames per second for each source; the mixed signal, the streams and the bare encoder share this
// one rate.
constexpr std::int64_t kRate = 48000;
constexpr std::int64_t kBlockFrames = 4800;
constexpr std::int64_t kSeconds = 600;
// 600 * 48000 / 4800 = 6000 appends for each stream. The division is exact, so the blocks cover
// exactly kSeconds of audio.
constexpr std::int64_t kBlocks = kSeconds * kRate / kBlockFrames;
// The PCM repeats every 10 s: enough variety for the encoder without holding 10 minutes.
constexpr std::int64_t kLoopBlocks = 100;

// One stream's settings with its looped PCM. The id names the stream in each codec call, and a
// block holds 4800 * channels floats as raw bytes: 19,200 for mono, 38,400 for stereo.
struct Source {
  std::string id;
  int channels;
  std::uint32_t bitrate;
  std::vector<std::vector<std::uint8_t>> blocks;  // kLoopBlocks interleaved Float32 blocks
};

// Builds 10 s of signal first, then cuts it into blocks for each source. The fixed seed gives the
// same noise on each run of one build. All the tones complete whole cycles in 10 s (220 Hz makes
// 2200, the 3 Hz swell 30), so they carry on without a jump when the blocks wrap around.
std::vector<Source> make_sources() {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0F, 0.02F);
  const std::int64_t frames = kLoopBlocks * kBlockFrames;
  std::vector<float> mic(static_cast<std::size_t>(frames));
  std::vector<float> system(static_cast<std::size_t>(frames) * 2);
  for (std::int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const auto u = static_cast<std::size_t>(i);
    // A 220 Hz tone whose level swells three times a second between 0.06 (0.3 * 0.2) and 0.3, so
    // the encoder sees loud and quiet passages.
    mic[u] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) *
                                (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t))) +
             noise(random);
    // Left carries 1000 Hz and right 1500 Hz, with separate noise draws, so the stereo channels
    // are not copies of each other.
    system[2 * u] =
        static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 1000 * t)) + noise(random);
    system[2 * u + 1] =
        static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 1500 * t)) + noise(random);
  }
  // The order is fixed: samples[0] to samples[2] below fill these entries by index, and the
  // assembly benchmark takes entry 0 as the microphone.
  std::vector<Source> sources = {
      {"run:microphone", 1, 64000, {}}, {"run:system", 2, 128000, {}}, {"run:mix", 2, 128000, {}}};
  for (std::int64_t b = 0; b < kLoopBlocks; ++b) {
    std::array<std::vector<float>, 3> samples;
    for (std::int64_t i = b * kBlockFrames; i < (b + 1) * kBlockFrames; ++i) {
      const auto u = static_cast<std::size_t>(i);
      samples[0].push_back(mic[u]);
      samples[1].push_back(system[2 * u]);
      samples[1].push_back(system[2 * u + 1]);
      // The mono microphone goes into both sides. Halving the sum keeps the tones within 0.5 *
      // (0.3 + 0.25) = 0.275, far from full scale.
      samples[2].push_back(0.5F * (mic[u] + system[2 * u]));
      samples[2].push_back(0.5F * (mic[u] + system[2 * u + 1]));
    }
    for (std::size_t s = 0; s < 3; ++s) {
      std::vector<std::uint8_t> bytes(samples[s].size() * 4);
      std::memcpy(bytes.data(), samples[s].data(), bytes.size());
      sources[s].blocks.push_back(std::move(bytes));
    }
  }
  return sources;
}

// Built on the first call and shared by the benchmarks after that. The blocks are const, so a
// caller that gives one away by move has to copy it first.
const std::vector<Source>& sources() {
  static const std::vector<Source> kSources = make_sources();
  return kSources;
}

// Turns a callback-style codec call into a blocking one: start receives the callback to pass on,
// and get() waits for its result. The callback refers to the promise in this frame and must run
// exactly once; a call that never reports back would block here for good.
template <class T, class Start>
AudioResult<T> await(Start&& start) {
  std::promise<AudioResult<T>> promise;
  auto future = promise.get_future();
  start([&promise](AudioResult<T> result) { promise.set_value(std::move(result)); });
  return future.get();
}

// Has to run before any append. Each stream is opened under its source id, and the later append,
// take, finish and cancel calls find it by that id.
void start_streams(NativeMediaCodec& codec) {
  for (const Source& source : sources()) {
    auto started = await<void>([&](auto done) {
      codec.start_stream(EncoderConfig{.request_id = source.id,
                                       .kind = pellix::bridge::TrackKind::microphone,
                                       .sample_rate = 48000,
                                       .channels = static_cast<std::uint16_t>(source.channels),
                                       .bitrate = source.bitrate},
                         std::move(done));
    });
    if (!started) std::abort();
  }
}

// Collects what the stream has ready and returns only its size; the fragments themselves are
// dropped.
std::size_t take_all(NativeMediaCodec& codec, const std::string& id) {
  auto taken = await<std::vector<EncodedFragment>>(
      [&](auto done) { codec.take_fragments(id, std::move(done)); });
  if (!taken) std::abort();
  std::size_t bytes = 0;
  for (const auto& fragment : *taken) bytes += fragment.bytes.size();
  return bytes;
}

// Adds the fragments that finish hands over to the caller's running total, so out_MB includes the
// tail of each stream. The cancel comes last, after those fragments are taken, and its result is
// ignored.
void finish_streams(NativeMediaCodec& codec, std::size_t& bytes) {
  for (const Source& source : sources()) {
    auto rest = await<std::vector<EncodedFragment>>(
        [&](auto done) { codec.finish(source.id, std::move(done)); });
    if (!rest) std::abort();
    for (const auto& fragment : *rest) bytes += fragment.bytes.size();
    await<void>([&](auto done) { codec.cancel(source.id, std::move(done)); });
  }
}

using pellix::bench::process_cpu_seconds;

// Call after the timed loop, with cpu_start read just before it. An iteration counts as 600 s of
// audio however many streams it encodes: 2 iterations in 10 s of wall time give a realtime_x of
// 1200 / 10 = 120.
void set_counters(benchmark::State& state, std::size_t bytes, double cpu_start) {
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
  // The benchmarks reset bytes at the start of each iteration, so this is the output of the last
  // one and not a sum.
  state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["cpu_s_per_iter"] =
      (process_cpu_seconds() - cpu_start) / static_cast<double>(state.iterations());
}

// Each block goes to the three streams one after another, the way a caller that awaits every
// append drives them: the codec's whole cost, comparable with the bare encodes below.
void BM_CodecThreeStreamsOneAtATime(benchmark::State& state) {
  // Called for its side effect: the PCM is generated here, before the CPU clock is read and the
  // timed loop starts.
  sources();
  std::size_t bytes = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    // A new codec for each iteration lets the same ids be started again; its setup and teardown
    // are part of the measured time.
    NativeMediaCodec codec;
    start_streams(codec);
    bytes = 0;
    for (std::int64_t b = 0; b < kBlocks; ++b) {
      for (const Source& source : sources()) {
        // A copy, because append consumes the bytes while the source block is needed again 100
        // blocks later: b = 250 reads block 50.
        auto block = source.blocks[static_cast<std::size_t>(b % kLoopBlocks)];
        if (!await<void>(
                [&](auto done) { codec.append(source.id, std::move(block), std::move(done)); })) {
          std::abort();
        }
        bytes += take_all(codec, source.id);
      }
    }
    finish_streams(codec, bytes);
  }
  set_counters(state, bytes, cpu_start);
}
BENCHMARK(BM_CodecThreeStreamsOneAtATime)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The three appends of a block in flight together, as the engine's three encoders run.
void BM_CodecThreeStreamsTogether(benchmark::State& state) {
  sources();
  std::size_t bytes = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    NativeMediaCodec codec;
    start_streams(codec);
    bytes = 0;
    for (std::int64_t b = 0; b < kBlocks; ++b) {
      // A promise can be fulfilled only once, so each block gets a new set. The callbacks refer to
      // this array, and the waiting loop below keeps it alive until all three have reported.
      std::array<std::promise<AudioResult<void>>, 3> appended;
      for (std::size_t s = 0; s < 3; ++s) {
        codec.append(
            sources()[s].id, sources()[s].blocks[static_cast<std::size_t>(b % kLoopBlocks)],
            [&appended, s](AudioResult<void> result) { appended[s].set_value(std::move(result)); });
      }
      // Each stream is drained only after its own append has completed, while later ones may still
      // be running. The next block starts once all three are done, so a stream never has two
      // appends in flight.
      for (std::size_t s = 0; s < 3; ++s) {
        if (!appended[s].get_future().get()) std::abort();
        bytes += take_all(codec, sources()[s].id);
      }
    }
    finish_streams(codec, bytes);
  }
  set_counters(state, bytes, cpu_start);
}
BENCHMARK(BM_CodecThreeStreamsTogether)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The same PCM through libavcodec's aac encoder alone: deinterleave, encode, drop the packets.
void BM_BareLibavcodecThreeEncodes(benchmark::State& state) {
  sources();
  std::size_t bytes = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    bytes = 0;
    for (const Source& source : sources()) {
      // The three encodes run one after another, each with its own encoder opened inside the timed
      // loop, as the codec's streams are.
      pellix::bench::BareAacEncoder encoder(source.channels, source.bitrate,
                                            static_cast<int>(kRate));
      for (std::int64_t b = 0; b < kBlocks; ++b) {
        const auto* pcm = reinterpret_cast<const float*>(
            source.blocks[static_cast<std::size_t>(b % kLoopBlocks)].data());
        // Frame i of a stereo block starts at pcm + 2 * i. Blocks need not line up with encoder
        // frames: 4800 samples are four frames of 1024 and 704 left over, which the encoder holds
        // until the next block.
        for (std::int64_t i = 0; i < kBlockFrames; ++i) encoder.push(pcm + i * source.channels);
      }
      bytes += encoder.finish();
    }
  }
  set_counters(state, bytes, cpu_start);
}
BENCHMARK(BM_BareLibavcodecThreeEncodes)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// Ten minutes of microphone stored as stream segments, assembled into one M4A from two ranges
// (a recording whose encoder was restarted once): packets copied, priming and end trimmed.
void BM_AssembleTenMinuteTrack(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "pellix-audio-bench";
  std::filesystem::create_directories(dir);
  const std::string source_path = (dir / "microphone.mp4").string();
  const std::string output_path = (dir / "microphone.m4a").string();
  {
    // This scope closes the file, and so flushes it, before the assembly reads it by path.
    NativeMediaCodec codec;
    const Source& mic = sources()[0];
    auto started = await<void>([&](auto done) {
      codec.start_stream(EncoderConfig{.request_id = mic.id,
                                       .kind = pellix::bridge::TrackKind::microphone,
                                       .sample_rate = 48000,
                                       .channels = 1,
                                       .bitrate = 64000},
                         std::move(done));
    });
    if (!started) std::abort();
    std::ofstream file(source_path, std::ios::binary | std::ios::trunc);
    // Fragments are written back to back in the order they were taken, so the file is the stream's
    // plain concatenation.
    auto write = [&](const std::vector<EncodedFragment>& fragments) {
      for (const auto& fragment : fragments) {
        file.write(reinterpret_cast<const char*>(fragment.bytes.data()),
                   static_cast<std::streamsize>(fragment.bytes.size()));
      }
    };
    for (std::int64_t b = 0; b < kBlocks; ++b) {
      auto block = mic.blocks[static_cast<std::size_t>(b % kLoopBlocks)];
      if (!await<void>(
              [&](auto done) { codec.append(mic.id, std::move(block), std::move(done)); })) {
        std::abort();
      }
      write(*await<std::vector<EncodedFragment>>(
          [&](auto done) { codec.take_fragments(mic.id, std::move(done)); }));
    }
    write(*await<std::vector<EncodedFragment>>(
        [&](auto done) { codec.finish(mic.id, std::move(done)); }));
  }
  // 28,800,000 frames in all. The first range takes 14,062 AAC frames of 1024 samples, 14,399,488,
  // which puts the cut on a multiple of the AAC frame length close to the middle; the second takes
  // the remaining 14,400,512.
  constexpr std::uint64_t kTotal = kSeconds * kRate;
  constexpr std::uint64_t kFirst = 14062 * 1024;
  NativeMediaCodec codec;
  for (auto _ : state) {
    // Both parts read the same file. The second starts at kFirst in source and destination alike,
    // so the ranges meet without gap or overlap and add up to kTotal.
    auto assembled = await<void>([&](auto done) {
      codec.assemble(AssemblyRequest{.request_id = "rec:assemble:microphone",
                                     .parts = {{.path = source_path, .frame_count = kFirst},
                                               {.path = source_path,
                                                .source_start_frame = kFirst,
                                                .frame_count = kTotal - kFirst,
                                                .destination_start_frame = kFirst}},
                                     .output_path = output_path,
                                     .total_frames = kTotal},
                     std::move(done));
    });
    // SkipWithError does not leave the loop by itself, hence the break; the directory is still
    // removed below.
    if (!assembled) {
      state.SkipWithError(assembled.error().message().c_str());
      break;
    }
  }
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}
// With no fixed iteration count the library may call the function several times to choose one, and
// each call encodes the ten minutes again outside the timed loop.
BENCHMARK(BM_AssembleTenMinuteTrack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

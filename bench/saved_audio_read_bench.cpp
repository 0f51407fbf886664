// Reading a ten-minute stereo AAC track as the recorder saves it, through the two readers of saved
// audio: the waveform's (interleaved float buffers) and the speech recognizer's (the mean of the
// channels, cut to the audible audio). The realtime_x counters say how many times faster than
// real time each reads.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>
#include <string>
#include <vector>

#include "platform/media/audio_file_reader.h"
#include "platform/media/native_media_codec.h"
#include "platform/speech/speech_audio.h"

namespace {

using namespace pellix::platform;

// Both benchmarks read one file that track() encodes on its first call and keeps for the rest of
// the run. They fetch its path before their timed loops, so encoding does not count, and each
// iteration then opens the file and reads it to the end. An empty path means the encoding failed;
// that result is kept too, so later calls do not try again.
constexpr std::size_t kRate = 48000;
constexpr std::size_t kSeconds = 600;
constexpr std::size_t kBlockFrames = kRate / 10;

// The track, written once per run into a folder of its own that goes when the run ends.
struct Folder {
  // The process id keeps runs going on at the same time in separate folders.
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("pellix-saved-audio-bench-" + std::to_string(::getpid()));
  ~Folder() {
    // The error code overload reports a failed removal without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::string& track() {
  // Constructed before path, so its folder exists for the encoding and is removed at program exit.
  static const Folder folder;
  static const std::string path = [] {
    std::filesystem::create_directories(folder.path);
    const std::string file = (folder.path / "system.m4a").string();
    media::NativeMediaCodec codec;
    // Turns a callback call into a blocking one. The callback holds the promise by reference,
    // which works because get() keeps this frame alive until the answer is set.
    const auto wait = [](auto start) {
      std::promise<bool> answered;
      start([&](auto result) { answered.set_value(result.has_value()); });
      return answered.get_future().get();
    };
    std::ofstream out(file, std::ios::binary);
    const auto collect = [&](auto start) {
      std::promise<bool> answered;
      start([&](media::AudioResult<std::vector<media::EncodedFragment>> result) {
        if (result) {
          for (const auto& fragment : *result) {
            out.write(reinterpret_cast<const char*>(fragment.bytes.data()),
                      static_cast<std::streamsize>(fragment.bytes.size()));
          }
        }
        // Set after the writes, so once collect returns the fragments are already in the stream,
        // in order.
        answered.set_value(result.has_value());
      });
      return answered.get_future().get();
    };
    const std::string id = "system";
    if (!wait([&](auto done) {
          codec.start_stream({.request_id = id,
                              .kind = pellix::bridge::TrackKind::system_audio,
                              .sample_rate = 48000,
                              .channels = 2,
                              .bitrate = 128000},
                             done);
        })) {
      return std::string();
    }
    // One block of interleaved float stereo: 4800 frames * 2 channels * 4 bytes = 38400 bytes,
    // reused for all 6000 blocks.
    std::vector<std::uint8_t> pcm(kBlockFrames * 2 * sizeof(float));
    for (std::size_t block = 0; block < kSeconds * 10; ++block) {
      for (std::size_t i = 0; i < kBlockFrames; ++i) {
        // Time counts from the start of the track, not of the block, so the tones run on without a
        // jump: block 10, frame 0 gives 48000 / 48000 = 1 s.
        const double t = static_cast<double>(block * kBlockFrames + i) / kRate;
        const float pair[2] = {
            static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t) *
                               (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t))),
            static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000 * t))};
        std::memcpy(&pcm[i * sizeof pair], pair, sizeof pair);
      }
      // The wait also keeps the next pass from overwriting pcm before this append has answered.
      if (!wait([&](auto done) { codec.append(id, pcm, done); })) return std::string();
      // The stream keeps only a few segments waiting, as the recorder takes them.
      if (!collect([&](auto done) { codec.take_fragments(id, done); })) return std::string();
    }
    // Finishing hands over the last fragments, which must follow all the earlier ones in the file.
    if (!collect([&](auto done) { codec.finish(id, done); })) return std::string();
    // Leaving the lambda closes the output stream, so buffered bytes reach the file before a
    // reader opens it.
    return file;
  }();
  return path;
}

void BM_WaveformReaderOnSavedTrack(benchmark::State& state) {
  const std::string& path = track();
  if (path.empty()) return state.SkipWithError("cannot write the track");
  const std::atomic<bool> never{false};
  for (auto _ : state) {
    std::size_t frames = 0;
    auto read = media::read_audio_file(
        path, never, [&](const media::PcmBuffer& buffer) { frames += buffer.frames; });
    if (!read) return state.SkipWithError(read.error().message.c_str());
    benchmark::DoNotOptimize(frames);
  }
  // Seconds of audio read divided by elapsed time: 3 iterations in 2 s give 1800 / 2 = 900.
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
// With real time the rate divides by wall time, not by the CPU time of the benchmark's thread.
BENCHMARK(BM_WaveformReaderOnSavedTrack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpeechReaderOnSavedTrack(benchmark::State& state) {
  const std::string& path = track();
  if (path.empty()) return state.SkipWithError("cannot write the track");
  for (auto _ : state) {
    auto reader = speech::AudioFileReader::open(path);
    if (!reader) return state.SkipWithError(reader.error().c_str());
    std::size_t samples = 0;
    for (;;) {
      auto block = (*reader)->next();
      if (!block) return state.SkipWithError(block.error().c_str());
      // An empty block marks the end of the audio; a failure comes as an error instead.
      if (block->empty()) break;
      samples += block->size();
    }
    benchmark::DoNotOptimize(samples);
  }
  // Credits the full 600 s per iteration, however many samples the reader returned.
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpeechReaderOnSavedTrack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

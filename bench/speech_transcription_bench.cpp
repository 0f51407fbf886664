// English speech recognition of a 10-minute recording: the on-device transcriber (file decoding,
// resampling to 16 kHz and PocketSphinx) beside the PocketSphinx package's own continuous
// recognizer on the same 16 kHz audio. Both report times real time, the CPU seconds they spend on
// a second of audio (what decides whether a live transcript keeps up with the speaker on a busy
// machine) and their word error rate against the text espeak-ng spoke.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include "platform/speech/pocketsphinx_transcriber.h"
#include "platform/speech/speech_audio.h"
#include "platform/speech/speech_test_support.h"
#include "process_cpu.h"

namespace {

namespace fs = std::filesystem;
namespace speech = pellix::platform::speech;
namespace testing = pellix::platform::speech::testing;

constexpr double kTargetSeconds = 600.0;

struct Recording {
  fs::path dir;
  std::string wav;    // as espeak-ng wrote it
  std::string wav16;  // the same audio at 16 kHz, as the recognizers hear it
  std::string text;
  double seconds = 0;
  std::uint64_t engine_frames = 0;
  bool ok = false;
};

const Recording& recording() {
  static const Recording made = [] {
    Recording r;
    r.dir = fs::temp_directory_path() / ("pellix-speech-bench-" + std::to_string(getpid()));
    fs::create_directories(r.dir);
    r.wav = (r.dir / "speech.wav").string();
    r.wav16 = (r.dir / "speech16.wav").string();
    // espeak-ng speaks about 180 words a minute; 1,800 words make ten minutes.
    const std::string paragraph = testing::kParagraph;
    while (testing::words_of(r.text).size() < 1800) r.text += paragraph + " ";
    if (!testing::speak(r.text, r.wav)) return r;
    auto samples = speech::read_speech_file(r.wav);
    if (!samples || !speech::write_speech_wav(r.wav16, *samples)) return r;
    r.seconds = static_cast<double>(samples->size()) / speech::kSpeechRate;
    auto reader = speech::AudioFileReader::open(r.wav);
    std::uint64_t frames = 0;
    for (;;) {
      auto block = (*reader)->next();
      if (!block || block->empty()) break;
      frames += block->size();
    }
    r.engine_frames = static_cast<std::uint64_t>(std::llround(
        static_cast<double>(frames) * speech::kEngineRate / (*reader)->sample_rate()));
    r.ok = true;
    return r;
  }();
  return made;
}

void report(benchmark::State& state, const Recording& r, double seconds_spent, double cpu_spent,
            const std::vector<std::string>& words) {
  // A recognizer that heard nothing spent nothing worth a figure.
  if (words.empty() || !(cpu_spent > 0)) {
    state.SkipWithError("nothing was recognized");
    return;
  }
  state.counters["x_real_time"] = r.seconds / seconds_spent;
  state.counters["cpu_per_audio_second"] = cpu_spent / r.seconds;
  state.counters["audio_seconds"] = r.seconds;
  state.counters["word_error_rate"] =
      testing::word_error_rate(testing::words_of(r.text), words);
}

void BM_TranscriberOnSavedTrack(benchmark::State& state) {
  const Recording& r = recording();
  if (!r.ok) {
    state.SkipWithError("espeak-ng could not speak the recording");
    return;
  }
  if (r.seconds < kTargetSeconds * 0.8) state.SetLabel("shorter than ten minutes");
  speech::PocketSphinxTranscriber transcriber;
  double spent = 0;
  double cpu = 0;
  std::vector<std::string> words;
  int run = 0;
  for (auto _ : state) {
    const std::string id = "bench-" + std::to_string(run++);
    const auto begin = std::chrono::steady_clock::now();
    const double cpu_before = pellix::bench::process_cpu_seconds();
    auto started = testing::wait_for<void>([&](auto done) {
      transcriber.start(
          pellix::bridge::TranscriptionRequest{id, pellix::bridge::AudioSource::microphone,
                                               pellix::bridge::RecognitionLanguage::english, r.wav,
                                               r.engine_frames},
          std::move(done));
    });
    if (!started) {
      state.SkipWithError(started.error().message.c_str());
      return;
    }
    const auto recognized = testing::poll_until_finished(transcriber, id);
    spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    cpu = pellix::bench::process_cpu_seconds() - cpu_before;
    if (recognized.error) {
      state.SkipWithError(recognized.error->message.c_str());
      return;
    }
    words = testing::words_of(recognized.finals);
    testing::wait_for<void>([&](auto done) { transcriber.cancel(id, std::move(done)); });
  }
  report(state, r, spent, cpu, words);
}
BENCHMARK(BM_TranscriberOnSavedTrack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PocketSphinxContinuousTool(benchmark::State& state) {
  const Recording& r = recording();
  if (!r.ok) {
    state.SkipWithError("espeak-ng could not speak the recording");
    return;
  }
  double spent = 0;
  double cpu = 0;
  std::vector<std::string> words;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const double cpu_before = pellix::bench::children_cpu_seconds();
    auto heard = testing::tool_words(r.wav16);
    spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    cpu = pellix::bench::children_cpu_seconds() - cpu_before;
    if (!heard) {
      state.SkipWithError("pocketsphinx_continuous did not run");
      return;
    }
    words = std::move(*heard);
  }
  report(state, r, spent, cpu, words);
}
BENCHMARK(BM_PocketSphinxContinuousTool)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

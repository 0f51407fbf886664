#pragma once

// What the speech tests and the benchmark share: espeak-ng speaking a known English text into a
// WAV file, the PocketSphinx command-line tool run on the same 16 kHz audio, the transcriber's
// asynchronous calls waited for, and the word error rate against a reference.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/analysis_adapters.h"
#include "core/domain/audio_chunk.h"
#include "core/testing/edit_distance.h"
#include "inference/foreign_transcriber.h"
#include "platform/media/engine_failure_test_support.h"
#include "platform/speech/pocketsphinx_transcriber.h"
#include "platform/speech/speech_audio.h"
#include "platform/speech/sphinx_recognizer.h"
#include "recording/recording_input.h"
#include "recording/recording_ops.h"

extern char** environ;

namespace pellix::platform::speech::testing {

inline constexpr const char* kParagraph =
    "The weather today is sunny and warm. We will meet at the office at nine in the morning. "
    "Please bring your notes and the report from last week. After the meeting we will have "
    "lunch together and talk about the new project.";

// Runs a program (no shell) and returns its standard output, or none when it cannot run or
// exits with a failure.
inline std::optional<std::string> run_program(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// espeak-ng speaks `text` into a WAV file (22,050 Hz mono).
inline bool speak(const std::string& text, const std::string& wav_path) {
  return run_program({"espeak-ng", "-v", "en-us", "-s", "150", "-w", wav_path, text}).has_value();
}

inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  return words;
}

// Word-level edit distance.
inline std::size_t word_distance(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
  return core::testing::edit_distance(a, b);
}

inline double word_error_rate(const std::vector<std::string>& reference,
                              const std::vector<std::string>& heard) {
  if (reference.empty()) return heard.empty() ? 0.0 : 1.0;
  return static_cast<double>(word_distance(reference, heard)) /
         static_cast<double>(reference.size());
}

// The Debian package's continuous recognizer on a 16 kHz WAV file, with the same model: the
// words of every line it prints.
inline std::optional<std::vector<std::string>> tool_words(const std::string& wav_path) {
  const SpeechModel model = SpeechModel::english();
  auto out = run_program({"pocketsphinx_continuous", "-infile", wav_path, "-hmm",
                          model.acoustic_model, "-lm", model.language_model, "-dict",
                          model.dictionary, "-logfn", "/dev/null"});
  if (!out) return std::nullopt;
  return words_of(*out);
}

template <class T>
std::expected<T, bridge::AnalysisFailure> wait_for(auto&& call) {
  std::promise<std::expected<T, bridge::AnalysisFailure>> promise;
  auto future = promise.get_future();
  call([&promise](std::expected<T, bridge::AnalysisFailure> result) {
    promise.set_value(std::move(result));
  });
  return future.get();
}

struct Recognized {
  std::vector<bridge::RecognitionEvent> finals;
  std::uint64_t processed_frames = 0;
  std::optional<bridge::AnalysisFailure> error;
};

// Polls every 40 ms until the request finishes or fails, keeping the final events.
inline Recognized poll_until_finished(bridge::Transcriber& transcriber, const std::string& id) {
  Recognized recognized;
  for (;;) {
    auto update = wait_for<bridge::RecognitionUpdate>(
        [&](auto done) { transcriber.poll(id, std::move(done)); });
    if (!update) {
      recognized.error = update.error();
      return recognized;
    }
    for (auto& event : update->events) {
      if (event.is_final) recognized.finals.push_back(std::move(event));
    }
    recognized.processed_frames = update->processed_frames;
    if (update->finished) return recognized;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

// The words of recognized events: the transcriber's own, or the segments the engine stored.
template <class Event>
std::vector<std::string> words_of(const std::vector<Event>& events) {
  std::string text;
  for (const auto& event : events) text += event.text + " ";
  return words_of(text);
}

// The mono samples of an audio file and their rate.
struct Speech {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};

inline std::optional<Speech> read_speech(const std::string& path) {
  auto reader = AudioFileReader::open(path);
  if (!reader) return std::nullopt;
  Speech speech;
  speech.rate = static_cast<std::uint32_t>((*reader)->sample_rate());
  for (;;) {
    auto block = (*reader)->next();
    if (!block) return std::nullopt;
    if (block->empty()) return speech;
    speech.samples.insert(speech.samples.end(), block->begin(), block->end());
  }
}

// Pushes the microphone's 100 ms chunk number `sequence` of `speech` into a recording and moves
// its clock to the chunk's end, as a live UI does. Past its end the speech starts over when
// `loop`, else silence follows.
inline std::expected<void, engine::EngineError> push_speech_step(engine::EngineState& state,
                                                                 const std::string& recording_id,
                                                                 const Speech& speech,
                                                                 std::uint64_t sequence,
                                                                 bool loop) {
  const std::size_t step = speech.rate / 10;
  std::vector<std::uint8_t> pcm(step * 4);
  for (std::size_t i = 0; i < step; ++i) {
    const std::size_t at = sequence * step + i;
    float sample = 0.0f;
    if (loop) {
      sample = speech.samples[at % speech.samples.size()];
    } else if (at < speech.samples.size()) {
      sample = speech.samples[at];
    }
    std::memcpy(&pcm[i * 4], &sample, 4);
  }
  const std::uint64_t start_ns = sequence * step * 1'000'000'000ull / speech.rate;
  const domain::AudioChunk chunk{.recording_id = recording_id,
                                 .source = records::AudioSource::Microphone,
                                 .epoch = 1,
                                 .sequence = sequence,
                                 .start_time_ns = start_ns,
                                 .sample_rate = speech.rate,
                                 .channels = 1,
                                 .pcm_f32_le = std::move(pcm)};
  // Back-pressure (a busy disk holding the journal up) is answered by sending the same chunk or
  // tick again, as a live UI does.
  const auto refused = [](const auto& sent) {
    return !sent && sent.error().text() == recording::kQueueFullText;
  };
  auto pushed = engine::push_audio(state, chunk);
  while (refused(pushed)) pushed = engine::push_audio(state, chunk);
  if (!pushed) return std::unexpected(pushed.error());
  const std::uint64_t end_ns = (sequence + 1) * step * 1'000'000'000ull / speech.rate;
  auto ticked = engine::advance_clock(state, recording_id, end_ns);
  while (refused(ticked)) ticked = engine::advance_clock(state, recording_id, end_ns);
  return ticked;
}

// The transcriber as the engine's own interface, for tests that open the engine directly: each
// call converts the engine's records into the bridge's and the outcome back.
class EngineTranscriber final : public engine::ForeignTranscriber {
 public:
  explicit EngineTranscriber(std::shared_ptr<bridge::Transcriber> transcriber)
      : transcriber_(std::move(transcriber)) {}

  void start(engine::TranscriptionRequest r, engine::AnalysisCompletion<void> done) override {
    transcriber_->start(
        bridge::TranscriptionRequest{
            std::move(r.request_id), static_cast<bridge::AudioSource>(static_cast<int>(r.source)),
            static_cast<bridge::RecognitionLanguage>(static_cast<int>(r.language)),
            std::move(r.audio_path), r.total_frames},
        relay<void>(std::move(done)));
  }
  void append(engine::RecognitionAudio audio, engine::AnalysisCompletion<void> done) override {
    transcriber_->append(
        {std::move(audio.request_id), audio.start_frame, audio.channels, std::move(audio.pcm)},
        relay<void>(std::move(done)));
  }
  void poll(std::string request_id,
            engine::AnalysisCompletion<engine::RecognitionUpdate> done) override {
    transcriber_->poll(std::move(request_id), relay<bridge::RecognitionUpdate>(std::move(done)));
  }
  void finish_input(std::string request_id, engine::AnalysisCompletion<void> done) override {
    transcriber_->finish_input(std::move(request_id), relay<void>(std::move(done)));
  }
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override {
    transcriber_->cancel(std::move(request_id), relay<void>(std::move(done)));
  }

 private:
  static engine::RecognitionUpdate update_of(bridge::RecognitionUpdate update) {
    engine::RecognitionUpdate out{{}, update.processed_frames, update.finished};
    for (auto& e : update.events) {
      out.events.push_back({e.sequence, e.start_frame, e.end_frame, std::move(e.text), e.is_final});
    }
    return out;
  }
  template <class T, class Done>
  static bridge::AnalysisDone<T> relay(Done done) {
    if constexpr (std::is_void_v<T>) {
      return platform::media::testing::to_engine<T>(std::move(done),
                                                    platform::media::testing::kUnchanged);
    } else {
      return platform::media::testing::to_engine<T>(std::move(done), &update_of);
    }
  }

  std::shared_ptr<bridge::Transcriber> transcriber_;
};

// The application's PocketSphinx transcriber, lent to an engine the test opens itself.
inline std::shared_ptr<engine::ForeignTranscriber> engine_transcriber() {
  return std::make_shared<EngineTranscriber>(std::make_shared<PocketSphinxTranscriber>());
}

}  // namespace pellix::platform::speech::testing

// The application's engine with its real on-device transcriber, reached only through the binding
// and the bridge: espeak-ng speech recorded into a library is transcribed by PocketSphinx once
// the recording is saved, and the transcript and the run's execution read back as typed records.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/engine_client.h"
#include "platform/media/native_codecs.h"
#include "platform/speech/native_speech.h"

extern char** environ;

namespace pellix::bridge::speech_road {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSpoken =
    "Please bring your notes and the report from last week. We will meet at nine in the morning.";
constexpr auto kLimit = std::chrono::seconds(180);

// Mono speech as 32-bit float samples at the file's own rate.
struct Speech {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};

std::uint32_t little_endian(const std::vector<char>& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// espeak-ng's 16-bit mono WAV file: its "fmt " and "data" chunks.
std::optional<Speech> spoken(const std::string& text, const fs::path& wav) {
  // Started with posix_spawn, which ThreadSanitizer intercepts, not with QProcess: Qt starts its
  // child through its own clone() call inside uninstrumented Qt, past the sanitizer's fork
  // handling, and the engine calls after it then come out of a sanitized build as races between
  // threads that are ordered (a worker's reads of an engine the main thread had made before).
  const std::string path = wav.string();
  const char* argv[] = {"espeak-ng", "-v",         "en-us",      "-s",   "150",
                        "-w",        path.c_str(), text.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return std::nullopt;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  std::ifstream in(wav, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  Speech speech;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.data() + at, 4);
    const std::size_t size = little_endian(bytes, at + 4, 4);
    const std::size_t body = at + 8;
    if (body + size > bytes.size()) break;
    if (id == "fmt ") speech.rate = little_endian(bytes, body + 4, 4);
    if (id == "data") {
      for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto sample = static_cast<std::int16_t>(little_endian(bytes, body + i, 2));
        speech.samples.push_back(static_cast<float>(sample) / 32768.0F);
      }
    }
    at = body + size + (size & 1);
  }
  if (speech.rate == 0 || speech.samples.empty()) return std::nullopt;
  return speech;
}

std::vector<std::string> words_of(const std::string& text) {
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

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/pellix-bridge-speech-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class EngineClientSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = EngineClient::create(
        dir_.path() / "library", platform::media::make_native_audio_codec(), AppEnvironment::dev,
        {platform::speech::make_native_transcriber(),
         platform::speech::make_native_summarizer(),
         {}});
    ASSERT_TRUE(created) << created.error().message();
    client_ = std::move(*created);
  }
  void TearDown() override {
    if (!client_) return;
    client_->shutdown().waitForFinished();
    client_.reset();
  }

  // The recording's analysis once `done` holds, or the last one read when time ran out.
  template <class Done>
  std::optional<AnalysisSnapshot> analysis_when(const std::string& id, Done done) {
    std::optional<AnalysisSnapshot> last;
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < until) {
      auto read = client_->analysis(id).result();
      if (read) {
        last = std::move(*read);
        if (done(*last)) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }

  TempDir dir_;
  std::unique_ptr<EngineClient> client_;
};

TEST_F(EngineClientSpeech, SavedSpeechIsTranscribedOnDeviceAndReadBackAsTypedRecords) {
  const auto speech = spoken(kSpoken, dir_.path() / "spoken.wav");
  ASSERT_TRUE(speech) << "espeak-ng did not speak";

  auto defaults = client_->analysis_defaults().result();
  ASSERT_TRUE(defaults) << defaults.error().message();
  defaults->transcription_timing = TranscriptionTiming::after_save;
  defaults->language = RecognitionLanguage::english;
  auto set = client_->set_analysis_settings(std::nullopt, *defaults).result();
  ASSERT_TRUE(set) << set.error().message();

  auto created = client_->create_recording("Spoken").result();
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = created->id;
  auto opened =
      client_
          ->set_source(id, SourceState{AudioSource::microphone, true, true, 1, "mic", "Microphone"},
                       0)
          .result();
  ASSERT_TRUE(opened) << opened.error().message();

  // The speech and a second of silence after it, in chunks of 100 ms.
  const std::size_t step = speech->rate / 10;
  const std::uint64_t steps = (speech->samples.size() + speech->rate) / step;
  const auto at_ns = [&](std::uint64_t chunk) {
    return chunk * step * 1'000'000'000ULL / speech->rate;
  };
  for (std::uint64_t sequence = 0; sequence < steps; ++sequence) {
    std::vector<std::uint8_t> pcm(step * 4);
    for (std::size_t i = 0; i < step; ++i) {
      const std::size_t at = sequence * step + i;
      const float sample = at < speech->samples.size() ? speech->samples[at] : 0.0F;
      std::memcpy(&pcm[i * 4], &sample, 4);
    }
    auto pushed = client_->push_audio(AudioChunk{id, AudioSource::microphone, 1, sequence,
                                                 at_ns(sequence), speech->rate, 1, std::move(pcm)});
    ASSERT_TRUE(pushed) << pushed.error().message();
    ASSERT_TRUE(*pushed);
    auto ticked = client_->advance_clock(id, at_ns(sequence + 1)).result();
    ASSERT_TRUE(ticked) << ticked.error().message();
  }
  auto saved = client_->finish_input(id, at_ns(steps)).result();
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->state, RecordingState::ready) << saved->error.value_or("");

  // The engine's own dispatch starts the transcription of the saved track.
  const auto settled = [](const AnalysisSnapshot& s) {
    return s.transcription && (s.transcription->state == AnalysisJobState::succeeded ||
                               s.transcription->state == AnalysisJobState::failed);
  };
  const auto analysis = analysis_when(id, settled);
  ASSERT_TRUE(analysis && analysis->transcription) << "no transcription started";
  ASSERT_EQ(analysis->transcription->state, AnalysisJobState::succeeded)
      << analysis->transcription->error.value_or("");
  ASSERT_TRUE(analysis->transcript);
  EXPECT_EQ(analysis->transcript->language, RecognitionLanguage::english);

  auto page = client_->transcript_page(analysis->transcription->id, 0, 500).result();
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_FALSE(page->segments.empty());
  EXPECT_EQ(page->total, analysis->transcript->segment_count);
  std::string heard;
  for (const auto& segment : page->segments) {
    EXPECT_EQ(segment.source, AudioSource::microphone);
    EXPECT_LE(segment.start_frame, segment.end_frame);
    heard += segment.text + " ";
  }
  // The small English model misses many words of synthetic speech; a third of the text heard
  // shows the recognizer listened to this recording.
  const auto reference = words_of(kSpoken);
  const auto words = words_of(heard);
  const auto known = std::count_if(words.begin(), words.end(), [&](const std::string& w) {
    return std::find(reference.begin(), reference.end(), w) != reference.end();
  });
  EXPECT_GE(static_cast<std::size_t>(known) * 3, reference.size()) << heard;

  // What the engine computed about the run's job, not an empty placeholder.
  const auto executions = nlohmann::json::parse(analysis->executions, nullptr, false);
  ASSERT_TRUE(executions.is_array()) << analysis->executions;
  const auto transcription = std::find_if(executions.begin(), executions.end(), [](const auto& e) {
    return e.value("kind", "") == "transcription";
  });
  ASSERT_NE(transcription, executions.end()) << analysis->executions;
  EXPECT_EQ(transcription->value("state", ""), "Succeeded");
  EXPECT_EQ(transcription->value("source_id", ""), "audio:" + id);

  // A summary on the device: this platform has no on-device model, so the summarizer says so
  // and the job waits for setup with that reason instead of running for ever.
  auto job = client_->summarize(id, std::nullopt, false).result();
  ASSERT_TRUE(job) << job.error().message();
  const auto summarized = analysis_when(id, [](const AnalysisSnapshot& s) {
    return s.summary_job && (s.summary_job->state == AnalysisJobState::failed ||
                             s.summary_job->state == AnalysisJobState::succeeded ||
                             s.summary_job->state == AnalysisJobState::awaiting_setup ||
                             s.summary_job->state == AnalysisJobState::waiting_for_provider);
  });
  ASSERT_TRUE(summarized && summarized->summary_job);
  EXPECT_EQ(summarized->summary_job->state, AnalysisJobState::awaiting_setup);
  EXPECT_NE(summarized->summary_job->error.value_or("").find("on_device_model_unavailable"),
            std::string::npos)
      << summarized->summary_job->error.value_or("");
  // Nothing of it runs, so cancelling it answers at once.
  auto cancelled = client_->cancel_analysis(id, true).result();
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  auto after = client_->analysis(id).result();
  ASSERT_TRUE(after && after->summary_job);
  EXPECT_EQ(after->summary_job->state, AnalysisJobState::cancelled);
}

}  // namespace
}  // namespace pellix::bridge::speech_road

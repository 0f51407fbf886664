// A recording fed with speech through the engine's audio path: its live transcription runs on
// PocketSphinx while it records, and the final transcription of its saved track afterwards. The
// engine, the AAC codec, the library and the recognizer are all real.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "analysis/analysis_service.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "platform/media/engine_codec_test_support.h"
#include "platform/media/recording_road_test_support.h"
#include "platform/speech/pocketsphinx_transcriber.h"
#include "platform/speech/speech_audio.h"
#include "platform/speech/speech_test_support.h"
#include "recording/recording_ops.h"
#include "recording/recordings.h"
#include "storage/analysis_store.h"

namespace pellix::platform::speech {
namespace {

namespace fs = std::filesystem;
namespace store = analysis::store;
using records::AnalysisJobState;
using State = records::AnalysisJobState;

constexpr const char* kSpoken =
    "Please bring your notes and the report from last week. We will meet at nine in the morning.";
constexpr auto kLimit = std::chrono::seconds(120);

class SpeechRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pellix-speech-road-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto opened =
        engine::Engine::open(engine::testing::config_for(dir_),
                             media::testing::engine_audio_codec(), testing::engine_transcriber());
    ASSERT_TRUE(opened) << opened.error().text();
    engine_.emplace(std::move(*opened));
    auto settings = store::analysis_settings(storage(), std::nullopt);
    ASSERT_TRUE(settings);
    settings->transcription_timing = records::TranscriptionTiming::Live;
    settings->language = records::RecognitionLanguage::English;
    ASSERT_TRUE(store::set_analysis_settings(storage(), std::nullopt, *settings));
  }
  void TearDown() override {
    if (engine_) engine_->shutdown();
    engine_.reset();
    fs::remove_all(dir_);
  }

  storage::Storage& storage() { return *engine_->state()->storage(); }
  analysis::AnalysisService& service() { return *analysis::service_of(*engine_->state()); }

  // Waits until `done` holds, checking at every engine event and every 50 ms.
  template <class F>
  bool eventually(F&& done) {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  // The recording's run as stored.
  records::TranscriptionRun run_of(const std::string& recording_id) {
    auto analysis = store::load_analysis(storage(), recording_id);
    EXPECT_TRUE(analysis) << analysis.error().text();
    return analysis && analysis->transcription ? *analysis->transcription
                                               : records::TranscriptionRun{};
  }

  std::vector<engine::RecognitionEvent> segments(const std::string& run_id) {
    auto page = service().transcript_page(run_id, 0, 500);
    EXPECT_TRUE(page) << page.error().text();
    std::vector<engine::RecognitionEvent> events;
    if (!page) return events;
    for (const auto& segment : page->segments) {
      events.push_back({0, segment.start_frame, segment.end_frame, segment.text, true});
    }
    return events;
  }

  fs::path dir_;
  std::optional<engine::Engine> engine_;
};

TEST_F(SpeechRoad, LiveAndFinalTranscriptionHearTheSpokenRecording) {
  const std::string wav = (dir_ / "spoken.wav").string();
  ASSERT_TRUE(testing::speak(kSpoken, wav));
  const auto speech = testing::read_speech(wav);
  ASSERT_TRUE(speech);

  media::road::RoadRecorder recorder(*engine_);
  auto id = recorder.create("Spoken");
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(recorder.change_source(records::AudioSource::Microphone, 1, true, 0));
  const auto live_run = run_of(*id);
  ASSERT_EQ(live_run.timing, records::TranscriptionTiming::Live);

  // The speech and a second of silence after it, as fast as a microphone delivers them.
  const std::uint64_t steps = (speech->samples.size() + speech->rate) / (speech->rate / 10);
  for (std::uint64_t sequence = 0; sequence < steps; ++sequence) {
    ASSERT_TRUE(testing::push_speech_step(*engine_->state(), *id, *speech, sequence, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::uint64_t at = steps * (speech->rate / 10) * 1'000'000'000ull / speech->rate;
  auto saved = recorder.finish(at);
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->state, records::RecordingState::Ready);

  // Both live jobs end once the input has; the run then catches up from the saved track, which
  // the dispatch pass starts on its own.
  ASSERT_TRUE(eventually([&] {
    const auto state = run_of(*id).state;
    return !service().live_transcription_active(*id) &&
           (state == State::CatchingUp || state == State::Running || state == State::Succeeded);
  })) << records::write_json(run_of(*id));
  const auto live = segments(live_run.id);
  // A live job that could not keep up (a loaded machine) lost its live input and left the
  // source to the final pass; that is the only way the live run may have heard nothing.
  const auto after_live = run_of(*id);
  if (live.empty()) {
    ASSERT_FALSE(after_live.sources.empty());
    if (after_live.state != State::Succeeded) {
      EXPECT_FALSE(after_live.sources[0].complete) << records::write_json(after_live);
    }
    std::cout << "the live input was lost; the final pass transcribes the track\n";
  }
  std::uint64_t previous = 0;
  for (const auto& segment : live) {
    EXPECT_GE(segment.start_frame, previous);
    EXPECT_LE(segment.start_frame, segment.end_frame);
    previous = segment.start_frame;
  }

  // The final pass over the saved track, as the dispatch starts it.
  ASSERT_TRUE(eventually([&] { return run_of(*id).state == State::Succeeded; }))
      << records::write_json(run_of(*id));
  const auto analysis = store::load_analysis(storage(), *id);
  ASSERT_TRUE(analysis && analysis->transcript);
  const auto final_segments = segments(live_run.id);
  ASSERT_FALSE(final_segments.empty());
  EXPECT_EQ(analysis->transcript->segment_count, final_segments.size());

  const auto reference = testing::words_of(std::string(kSpoken));
  const auto live_words = testing::words_of(live);
  const auto final_words = testing::words_of(final_segments);
  std::cout << "word error rate: live " << testing::word_error_rate(reference, live_words)
            << ", final " << testing::word_error_rate(reference, final_words) << "\n";
  // The saved track went through AAC, so the runs hear a few words apart; neither loses more of
  // the text than the other beyond that.
  if (live.empty()) return;
  EXPECT_LE(testing::word_distance(reference, live_words),
            testing::word_distance(reference, final_words) + 3);
  EXPECT_LE(testing::word_distance(reference, final_words),
            testing::word_distance(reference, live_words) + 3);
}

// Audio pushed far faster than a microphone delivers it: the live job takes it as fast as it
// comes and the recognizer works it off behind; whatever the live run heard, the run ends with
// the speech heard, from the live input or from the saved AAC track, whose decoded length is the
// recording's. (A live source that falls too far behind and gives way to the saved track is the
// engine's test LiveTranscriptionJob: flooding it here would outrun the encoder first.)
TEST_F(SpeechRoad, ARecordingPushedFasterThanItsMicrophoneIsTranscribedInFull) {
  const std::string wav = (dir_ / "spoken.wav").string();
  ASSERT_TRUE(testing::speak(kSpoken, wav));
  const auto speech = testing::read_speech(wav);
  ASSERT_TRUE(speech);

  media::road::RoadRecorder recorder(*engine_);
  auto id = recorder.create("Flooded");
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(recorder.change_source(records::AudioSource::Microphone, 1, true, 0));
  const std::uint64_t steps = (speech->samples.size() + speech->rate) / (speech->rate / 10);
  for (std::uint64_t sequence = 0; sequence < steps; ++sequence) {
    ASSERT_TRUE(testing::push_speech_step(*engine_->state(), *id, *speech, sequence, false));
  }
  const std::uint64_t at = steps * (speech->rate / 10) * 1'000'000'000ull / speech->rate;
  auto saved = recorder.finish(at);
  ASSERT_TRUE(saved) << saved.error().text();

  // The dispatch pass starts the final pass over the saved track once the live job has ended.
  ASSERT_TRUE(eventually([&] {
    const auto state = run_of(*id).state;
    return state == State::Succeeded || state == State::Failed;
  }));
  const auto run = run_of(*id);
  ASSERT_EQ(run.state, State::Succeeded) << records::write_json(run);
  // The small English model misses many words of synthetic speech wherever it hears it; what
  // matters here is that the saved track was heard at all.
  const auto words = testing::words_of(segments(run.id));
  EXPECT_LT(testing::word_error_rate(testing::words_of(std::string(kSpoken)), words), 0.85);
}

TEST_F(SpeechRoad, DeletingARecordingStopsItsLiveTranscriptionFirst) {
  const std::string wav = (dir_ / "spoken.wav").string();
  ASSERT_TRUE(testing::speak(testing::kParagraph, wav));
  const auto speech = testing::read_speech(wav);
  ASSERT_TRUE(speech);
  media::road::RoadRecorder recorder(*engine_);
  auto id = recorder.create("Deleted");
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(recorder.change_source(records::AudioSource::Microphone, 1, true, 0));
  const auto run = run_of(*id);
  const auto count = [&] {
    return storage()
        .with_connection([&](database::Connection& conn) {
          return storage::store_value<std::int64_t>(
              conn, "SELECT count(*) FROM transcript_segments WHERE run_id=?1", {run.id});
        })
        .value_or(-1);
  };
  // Whether the microphone's live job still hears the input. The system audio's live job waits
  // all along, as nothing is played, so the recording's live transcription as a whole stays on.
  const auto microphone_live = [&] {
    const auto sources = run_of(*id).sources;
    return std::any_of(sources.begin(), sources.end(), [](const auto& source) {
      return source.source == records::AudioSource::Microphone && source.state == State::Running;
    });
  };
  // The paragraph, then silence until the live run has stored something, then a moment more. A
  // loaded machine hears the paragraph late, so the silence goes on as long as the microphone's
  // live job still holds its input, up to the test's limit.
  const std::uint64_t spoken = speech->samples.size() / (speech->rate / 10);
  const auto until = std::chrono::steady_clock::now() + kLimit;
  std::uint64_t sequence = 0;
  for (; sequence < spoken ||
         (count() == 0 && microphone_live() && std::chrono::steady_clock::now() < until);
       ++sequence) {
    ASSERT_TRUE(testing::push_speech_step(*engine_->state(), *id, *speech, sequence, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A machine too loaded for the live job to keep up (the model still loading while the first
  // blocks came) leaves its audio to the final pass, and then there is no live transcription of
  // the microphone left for the deletion to stop.
  if (count() == 0 && !microphone_live()) {
    GTEST_SKIP() << "the live job lost its input before it stored anything";
  }
  ASSERT_GT(count(), 0) << records::write_json(run_of(*id));
  for (int i = 0; i < 10; ++i, ++sequence) {
    ASSERT_TRUE(testing::push_speech_step(*engine_->state(), *id, *speech, sequence, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(engine_->delete_recording(*id));
  ASSERT_TRUE(eventually([&] { return !service().live_transcription_active(*id); }));
  const auto after = count();
  // What the recognizer still had in hand is not written for the deleted recording.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count(), after);
  EXPECT_FALSE(service().job_has_active_handle(run.id));
}

}  // namespace
}  // namespace pellix::platform::speech

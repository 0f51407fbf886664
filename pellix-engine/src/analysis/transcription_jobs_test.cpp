// The live transcription of a recording driven through the engine's public calls, with the real
// ingest, journal, encoding and analysis over a real library, the fake codec and the fake
// transcriber.

#include "analysis/transcription_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "analysis/analysis_service.h"
#include "analysis/fake_transcriber.h"
#include "database/scratch_directory.h"
#include "encoding/fake_audio_codec_test_support.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "records/codec.h"
#include "recording/recording_input.h"
#include "recording/recording_ops.h"
#include "storage/analysis_store.h"

namespace pellix::analysis {
namespace {

using records::AudioSource;
using State = records::AnalysisJobState;

constexpr std::uint64_t kTenthNs = 100'000'000;
constexpr std::uint64_t kSecondFrames = 48'000;

class LiveTranscriptionJob : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = engine::Engine::open(engine::testing::config_for(dir_.path() / "library"),
                                       std::make_shared<encoding::testing::FakeAudioCodec>(),
                                       transcriber_);
    ASSERT_TRUE(opened) << opened.error().text();
    engine_.emplace(std::move(*opened));
    auto settings = *engine_->analysis_defaults();
    settings.transcription_timing = records::TranscriptionTiming::Live;
    settings.include_source_text = true;
    ASSERT_TRUE(engine_->set_analysis_settings(std::nullopt, settings));
  }
  void TearDown() override {
    transcriber_->release_live_input();
    if (engine_) engine_->shutdown();
  }

  engine::EngineState& state() { return *engine_->state(); }
  AnalysisService& service() { return *service_of(state()); }

  // A recording with its microphone open in epoch 1.
  void start() {
    auto created = engine::create_recording(engine_->state(), "Live");
    ASSERT_TRUE(created) << created.error().text();
    id_ = created->id;
    auto opened = engine::set_source(
        state(), id_,
        records::SourceState{AudioSource::Microphone, true, true, 1, "uid", "Microphone"}, 0);
    ASSERT_TRUE(opened) << opened.error().text();
  }

  // Pushes the microphone's tenths [0, count), each followed by the clock tick at its end.
  void feed(std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k) {
      const domain::AudioChunk chunk = engine::testing::microphone_tenth(id_, k);
      // Back-pressure (a loaded machine's slow disk holds the journal up) is answered by
      // sending again, as the window's capture does.
      const auto refused = [](const auto& sent) {
        return !sent && sent.error().message() == recording::kQueueFullText;
      };
      auto pushed = engine::push_audio(state(), chunk);
      while (refused(pushed)) pushed = engine::push_audio(state(), chunk);
      ASSERT_TRUE(pushed && *pushed) << k << ": " << (pushed ? "superseded" : pushed.error().text());
      auto ticked = engine::advance_clock(state(), id_, (k + 1) * kTenthNs);
      while (refused(ticked)) ticked = engine::advance_clock(state(), id_, (k + 1) * kTenthNs);
      ASSERT_TRUE(ticked) << k << ": " << ticked.error().text();
    }
  }

  // The latest live requests the transcriber was asked to start, by source.
  std::map<AudioSource, std::string> live_requests() const {
    std::map<AudioSource, std::string> requests;
    for (const auto& request : transcriber_->started()) {
      if (!request.audio_path) requests[request.source] = request.request_id;
    }
    return requests;
  }

  std::uint64_t ingested() {
    auto snapshot = engine_->recording(id_);
    return snapshot ? snapshot->duration_frames : 0;
  }

  template <class F>
  static bool eventually(F&& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  database::ScratchDirectory dir_;
  std::shared_ptr<testing::FakeTranscriber> transcriber_ =
      std::make_shared<testing::FakeTranscriber>();
  std::optional<engine::Engine> engine_;
  std::string id_;
};

// A recognizer that takes its first chunk only once its model has loaded: the audio meanwhile
// waits for it, for both sources at once, and neither loses its live input unless it falls more
// than half a minute behind. Then the source gives way to the saved track.
TEST_F(LiveTranscriptionJob, ASlowStartingTranscriberLosesNoSourceUnlessFarBehind) {
  struct Case {
    std::uint64_t seconds;  // recorded while the transcriber holds the first chunk
    bool lost;
  };
  const Case kCases[] = {{12, false}, {kMaxLiveBacklogFrames / kSecondFrames + 3, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    transcriber_->hold_live_input();
    const std::size_t before = transcriber_->started().size();
    start();
    if (HasFatalFailure()) return;
    // Both sources follow the recording from its start.
    ASSERT_TRUE(eventually([&] { return transcriber_->started().size() == before + 2; }))
        << transcriber_->started().size() - before << " live request(s)";
    const auto requests = live_requests();
    feed(c.seconds * 10);
    if (HasFatalFailure()) return;
    // Every block but the last is in: the last waits for its sources' final milliseconds, which
    // their resamplers give up with the next chunk or at the end of the input.
    ASSERT_TRUE(eventually([&] { return ingested() == (c.seconds - 1) * kSecondFrames; }))
        << ingested();
    const auto lost = [&](AudioSource source) {
      const auto handle = service().run_handle(requests.at(source));
      return handle && handle->state.load() == kRunLiveInputLost;
    };
    if (c.lost) {
      ASSERT_TRUE(eventually([&] {
        return lost(AudioSource::Microphone) && lost(AudioSource::SystemAudio);
      }));
    } else {
      EXPECT_FALSE(lost(AudioSource::Microphone));
      EXPECT_FALSE(lost(AudioSource::SystemAudio));
    }
    transcriber_->release_live_input();
    auto saved = engine_->finish_input(id_, c.seconds * 10 * kTenthNs);
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_TRUE(eventually([&] { return !service().live_transcription_active(id_); }));
    const auto run = [&] {
      auto analysis = store::load_analysis(*state().storage(), id_);
      return analysis && analysis->transcription ? *analysis->transcription
                                                 : records::TranscriptionRun{};
    };
    for (const auto& [source, request] : requests) {
      SCOPED_TRACE(records::to_name(source));
      if (c.lost) {
        EXPECT_LT(transcriber_->appended(request), c.seconds * kSecondFrames);
      } else {
        EXPECT_EQ(transcriber_->appended(request), c.seconds * kSecondFrames);
      }
    }
    if (!c.lost) {
      for (const auto& source : run().sources) {
        EXPECT_EQ(source.state, State::Succeeded) << records::write_json(run());
      }
      continue;
    }
    // What the live sources lost is heard from the saved track.
    ASSERT_TRUE(eventually([&] { return store::is_settled(run().state); }))
        << records::write_json(run());
    EXPECT_EQ(run().state, State::Succeeded) << records::write_json(run());
    const auto started = transcriber_->started();
    EXPECT_TRUE(std::any_of(started.begin() + static_cast<std::ptrdiff_t>(before), started.end(),
                            [](const auto& request) { return request.audio_path.has_value(); }));
  }
}

}  // namespace
}  // namespace pellix::analysis

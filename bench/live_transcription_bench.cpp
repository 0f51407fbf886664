// English speech heard live beside the recognizer alone, on the same audio: a recording is fed
// known speech (espeak-ng) as a microphone delivers it and is transcribed while it records by the
// engine's live transcription over the on-device recognizer. The PocketSphinx package's own
// continuous recognizer then hears, at 16 kHz, the very samples the live transcriber took (the
// same audio, so its gap to the live road is the live road's own loss) and the saved microphone
// track; the road after Stop hears the saved file. Each reports its word error rate against the
// spoken text. The saved track is AAC, and the recognizer hears espeak-ng's voice through that
// encoding a good deal better than the voice itself, so only the live audio is a fair measure of
// the live road.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis_service.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "platform/media/engine_codec_test_support.h"
#include "platform/media/recording_road_test_support.h"
#include "platform/speech/pocketsphinx_transcriber.h"
#include "platform/speech/speech_audio.h"
#include "platform/speech/speech_test_support.h"
#include "storage/analysis_store.h"

namespace {

namespace fs = std::filesystem;
namespace speech = pellix::platform::speech;
namespace testing = pellix::platform::speech::testing;
namespace engine = pellix::engine;
namespace records = pellix::records;
namespace store = pellix::analysis::store;
using State = records::AnalysisJobState;

// Two passages of a meeting, about 150 s spoken, no sentence said twice.
constexpr const char* kPassages[] = {
    "The weather today is sunny and warm. We will meet at the office at nine in the morning. "
    "Please bring your notes and the report from last week. After the meeting we will have lunch "
    "together and talk about the new project. The budget for the next quarter has not been "
    "approved yet, so we should keep our spending low. Our team finished the first version of "
    "the design last Friday. The customer asked for a few changes to the main screen and the "
    "reports. I will send everyone a short summary of the discussion this afternoon. If you have "
    "any questions about the schedule, please write to me before Thursday. The new office is on "
    "the third floor, next to the library. Parking is free for visitors during the week. We plan "
    "to test the system with real users at the end of the month. Each group will present its "
    "results in ten minutes or less. Remember to save your work often and to keep a copy of "
    "every important file. The train to the city leaves every half hour from the main station. "
    "Tickets can be bought online or at the counter. Last year we hired four new engineers and "
    "opened a second office in the north. The market for small devices keeps growing, and our "
    "sales rose by twelve percent. Thank you all for your hard work and for coming today.",
    "Good morning everyone, and thank you for joining the call. Let us start with a quick review "
    "of last month. Sales in the southern region were higher than we expected, but the northern "
    "stores had a slow start. The new website went live on the fifth, and most of the feedback "
    "has been positive. A few customers could not find the contact page, so we moved it to the "
    "top menu. Next, the hiring plan. We have three open positions in support and one in "
    "finance. Interviews will take place next week, mostly in the afternoons. Please tell me if "
    "you would like to join one of them. The last topic is the office move. The movers will come "
    "on Saturday morning, and the new desks should be ready by Monday. Pack your things in the "
    "boxes by Friday evening, and label each box with your name and your team. If anything is "
    "missing after the move, write a short note to the facilities team. That is all for today. "
    "Our next meeting is on Tuesday at ten.",
};
// How far the audio sent may run ahead of what the recognizer has taken: a live source gives its
// input up once it falls 30 s behind, which a loaded machine would reach at a microphone's pace.
constexpr std::uint64_t kMostAheadFrames = 5 * 48'000;
constexpr auto kLimit = std::chrono::minutes(20);

// The on-device transcriber as the engine reaches it, counting the live frames each request has
// taken and keeping them, mixed to mono as the transcriber mixes them.
class CountingTranscriber final : public engine::ForeignTranscriber {
 public:
  CountingTranscriber() : inner_(testing::engine_transcriber()) {}

  void start(engine::TranscriptionRequest r, engine::AnalysisCompletion<void> done) override {
    inner_->start(std::move(r), std::move(done));
  }
  void append(engine::RecognitionAudio audio, engine::AnalysisCompletion<void> done) override {
    const std::string id = audio.request_id;
    const std::uint64_t frames = audio.pcm.size() / (4U * std::max<std::uint16_t>(audio.channels, 1));
    std::vector<float> mono;
    speech::downmix(audio.pcm, audio.channels, mono);
    auto abandonment = done.abandonment();
    inner_->append(std::move(audio),
                   engine::AnalysisCompletion<void>(
                       [this, id, frames, mono = std::move(mono),
                        done = std::move(done)](engine::AnalysisResult<void> result) mutable {
                         if (result) {
                           std::lock_guard lock(mutex_);
                           taken_[id] += frames;
                           auto& kept = audio_[id];
                           kept.insert(kept.end(), mono.begin(), mono.end());
                         }
                         done(std::move(result));
                       },
                       std::move(abandonment)));
  }
  void poll(std::string id, engine::AnalysisCompletion<engine::RecognitionUpdate> done) override {
    inner_->poll(std::move(id), std::move(done));
  }
  void finish_input(std::string id, engine::AnalysisCompletion<void> done) override {
    inner_->finish_input(std::move(id), std::move(done));
  }
  void cancel(std::string id, engine::AnalysisCompletion<void> done) override {
    inner_->cancel(std::move(id), std::move(done));
  }

  // The live frames request `id` has taken so far.
  std::uint64_t taken(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = taken_.find(id);
    return found == taken_.end() ? 0 : found->second;
  }
  // The live audio request `id` has taken so far, at the engine's rate.
  std::vector<float> audio(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = audio_.find(id);
    return found == audio_.end() ? std::vector<float>{} : found->second;
  }

 private:
  std::shared_ptr<engine::ForeignTranscriber> inner_;
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> taken_;
  std::map<std::string, std::vector<float>> audio_;
};

template <class F>
bool eventually(F&& done) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The live audio brought to 16 kHz as the live transcriber brings it: in the chunks it took, one
// resampler across them all.
std::optional<std::vector<std::int16_t>> live_audio_at_16k(std::span<const float> audio) {
  auto resampler = speech::SpeechResampler::create(speech::kEngineRate);
  if (!resampler) return std::nullopt;
  std::vector<std::int16_t> samples;
  const auto chunk = static_cast<std::size_t>(speech::kEngineRate);
  for (std::size_t at = 0; at < audio.size(); at += chunk) {
    if (!resampler->process(audio.subspan(at, std::min(chunk, audio.size() - at)), samples)) {
      return std::nullopt;
    }
  }
  if (!resampler->flush(samples)) return std::nullopt;
  return samples;
}

struct Heard {
  std::vector<std::string> live;
  // The command line on the live audio and on the saved track.
  std::vector<std::string> tool_on_live;
  std::vector<std::string> tool;
  std::vector<std::string> after_stop;
  std::string failure;
};

// One recording of the speech through the live road, and its saved track heard by the others.
Heard hear(const fs::path& dir, const testing::Speech& speech) {
  Heard heard;
  auto counting = std::make_shared<CountingTranscriber>();
  auto opened = engine::Engine::open(engine::testing::config_for(dir / "library"),
                                     pellix::platform::media::testing::engine_audio_codec(),
                                     counting);
  if (!opened) {
    heard.failure = opened.error().text();
    return heard;
  }
  engine::Engine& engine = *opened;
  auto& storage = *engine.state()->storage();
  auto settings = store::analysis_settings(storage, std::nullopt);
  if (!settings) {
    heard.failure = settings.error().text();
    return heard;
  }
  settings->transcription_timing = records::TranscriptionTiming::Live;
  settings->language = records::RecognitionLanguage::English;
  (void)store::set_analysis_settings(storage, std::nullopt, *settings);

  pellix::platform::media::road::RoadRecorder recorder(engine);
  auto id = recorder.create("Meeting");
  if (!id || !recorder.change_source(records::AudioSource::Microphone, 1, true, 0)) {
    heard.failure = "the recording did not start";
    engine.shutdown();
    return heard;
  }
  const auto run_of = [&] {
    auto analysis = store::load_analysis(storage, *id);
    return analysis && analysis->transcription ? *analysis->transcription
                                               : records::TranscriptionRun{};
  };
  const records::TranscriptionRun live_run = run_of();
  const std::string run_id = live_run.id;
  std::string microphone_request;
  for (const auto& source : live_run.sources) {
    if (source.source == records::AudioSource::Microphone) microphone_request = source.request_id;
  }
  // The speech and two seconds of silence after it, in the 100 ms steps of a microphone, never
  // further ahead of the recognizer than a busy machine lets it keep its live input.
  const std::uint64_t step = speech.rate / 10;
  const std::uint64_t steps = (speech.samples.size() + 2 * speech.rate) / step;
  for (std::uint64_t sequence = 0; sequence < steps; ++sequence) {
    const std::uint64_t sent = sequence * step * 48'000 / speech.rate;
    const auto waiting_since = std::chrono::steady_clock::now();
    while (counting->taken(microphone_request) + kMostAheadFrames < sent) {
      if (std::chrono::steady_clock::now() - waiting_since > std::chrono::minutes(2)) {
        heard.failure = "the live road stopped taking audio";
        engine.shutdown();
        return heard;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!testing::push_speech_step(*engine.state(), *id, speech, sequence, false)) {
      heard.failure = "the audio was refused";
      engine.shutdown();
      return heard;
    }
  }
  const std::uint64_t at = steps * step * 1'000'000'000ULL / speech.rate;
  auto saved = recorder.finish(at);
  auto* service = pellix::analysis::service_of(*engine.state());
  const bool settled = saved && eventually([&] {
    return !service->live_transcription_active(*id) && run_of().state == State::Succeeded;
  });
  const auto run = run_of();
  const bool live_kept = std::any_of(run.sources.begin(), run.sources.end(), [](const auto& s) {
    return s.source == records::AudioSource::Microphone && s.complete && !s.error;
  });
  if (!settled || !live_kept) {
    heard.failure = settled ? "the live input was lost" : "the transcription did not end";
    engine.shutdown();
    return heard;
  }
  std::string live_text;
  for (std::uint64_t offset = 0;;) {
    auto page = service->transcript_page(run_id, offset, 500);
    if (!page || page->segments.empty()) break;
    for (const auto& segment : page->segments) {
      if (segment.source == records::AudioSource::Microphone) live_text += segment.text + " ";
    }
    offset += page->segments.size();
  }
  heard.live = testing::words_of(live_text);
  const auto live16 = live_audio_at_16k(counting->audio(microphone_request));
  const std::string live_wav = (dir / "live16.wav").string();
  if (!live16 || live16->empty() || !speech::write_speech_wav(live_wav, *live16)) {
    heard.failure = "the live audio could not be kept";
    engine.shutdown();
    return heard;
  }
  if (auto tool = testing::tool_words(live_wav)) heard.tool_on_live = std::move(*tool);

  std::string track;
  for (const auto& t : saved->tracks) {
    if (t.kind == records::TrackKind::Microphone) track = t.path;
  }
  const std::string wav16 = (dir / "microphone16.wav").string();
  auto samples = speech::read_speech_file(track);
  if (track.empty() || !samples || !speech::write_speech_wav(wav16, *samples)) {
    heard.failure = "the saved track could not be read";
    engine.shutdown();
    return heard;
  }
  if (auto tool = testing::tool_words(wav16)) heard.tool = std::move(*tool);

  speech::PocketSphinxTranscriber transcriber;
  auto started = testing::wait_for<void>([&](auto done) {
    transcriber.start(pellix::bridge::TranscriptionRequest{
                          "after-stop", pellix::bridge::AudioSource::microphone,
                          pellix::bridge::RecognitionLanguage::english, track,
                          saved->duration_frames},
                      std::move(done));
  });
  if (started) {
    const auto recognized = testing::poll_until_finished(transcriber, "after-stop");
    if (!recognized.error) heard.after_stop = testing::words_of(recognized.finals);
  }
  engine.shutdown();
  return heard;
}

void BM_LiveTranscriptBesideTheCommandLine(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("pellix-live-speech-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string text;
  for (const char* passage : kPassages) text += std::string(passage) + " ";
  const std::string wav = (dir / "speech.wav").string();
  const auto speech = testing::speak(text, wav) ? testing::read_speech(wav) : std::nullopt;
  if (!speech) {
    state.SkipWithError("espeak-ng could not speak the passage");
    return;
  }
  const auto reference = testing::words_of(text);
  Heard heard;
  for (auto _ : state) {
    fs::remove_all(dir / "library");
    heard = hear(dir, *speech);
  }
  fs::remove_all(dir);
  if (!heard.failure.empty()) {
    state.SkipWithError(heard.failure.c_str());
    return;
  }
  if (heard.live.empty() || heard.tool.empty() || heard.tool_on_live.empty()) {
    state.SkipWithError(heard.live.empty() ? "the live road heard nothing"
                                           : "pocketsphinx_continuous did not run");
    return;
  }
  const double live = testing::word_error_rate(reference, heard.live);
  const double tool = testing::word_error_rate(reference, heard.tool_on_live);
  state.counters["audio_seconds"] = static_cast<double>(speech->samples.size()) / speech->rate;
  state.counters["words"] = static_cast<double>(reference.size());
  state.counters["wer_live"] = live;
  state.counters["wer_command_line"] = tool;
  state.counters["wer_command_line_saved_track"] = testing::word_error_rate(reference, heard.tool);
  state.counters["wer_after_stop"] = testing::word_error_rate(reference, heard.after_stop);
  state.counters["live_minus_command_line"] = live - tool;
}
BENCHMARK(BM_LiveTranscriptBesideTheCommandLine)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

#include "bridge/native_speech.h"

#include <utility>

#include "bridge/native_outcome.h"
#include "platform/speech/on_device_status.h"
#include "platform/speech/pocketsphinx_transcriber.h"

namespace pellix::bridge {
namespace {

namespace ps = pellix::platform::speech;

template <class Bridge, class Record>
Record same_variant(Bridge value) {
  return static_cast<Record>(static_cast<int>(value));
}

RecognitionUpdate from_record(engine::RecognitionUpdate update) {
  RecognitionUpdate out{{}, update.processed_frames, update.finished};
  out.events.reserve(update.events.size());
  for (auto& e : update.events) {
    out.events.push_back({e.sequence, e.start_frame, e.end_frame, std::move(e.text), e.is_final});
  }
  return out;
}

// Hands the recognizer's outcome to a bridge completion, converting the value and the failure.
template <class T>
auto relay(AnalysisDone<T> done) {
  return relay_outcome<T>(std::move(done),
                          [](auto record) { return from_record(std::move(record)); });
}

class NativeTranscriber final : public Transcriber {
 public:
  void start(TranscriptionRequest request, AnalysisDone<void> done) override {
    engine::TranscriptionRequest r;
    r.request_id = std::move(request.request_id);
    r.source = same_variant<AudioSource, records::AudioSource>(request.source);
    r.language = same_variant<RecognitionLanguage, records::RecognitionLanguage>(request.language);
    r.audio_path = std::move(request.audio_path);
    r.total_frames = request.total_frames;
    recognizer_.start(std::move(r), relay<void>(std::move(done)));
  }
  void append(RecognitionAudio audio, AnalysisDone<void> done) override {
    recognizer_.append({std::move(audio.request_id), audio.start_frame, audio.channels,
                        std::move(audio.pcm_f32_le)},
                       relay<void>(std::move(done)));
  }
  void poll(std::string request_id, AnalysisDone<RecognitionUpdate> done) override {
    recognizer_.poll(std::move(request_id), relay<RecognitionUpdate>(std::move(done)));
  }
  void finish_input(std::string request_id, AnalysisDone<void> done) override {
    recognizer_.finish_input(std::move(request_id), relay<void>(std::move(done)));
  }
  void cancel(std::string request_id, AnalysisDone<void> done) override {
    recognizer_.cancel(std::move(request_id), relay<void>(std::move(done)));
  }

 private:
  ps::PocketSphinxTranscriber recognizer_;
};

class UnavailableSummarizer final : public Summarizer {
 public:
  void generate(SummaryRequest, AnalysisDone<std::string> done) override { refuse(done); }
  void generate_with_progress(SummaryRequest, std::shared_ptr<GenerationProgressSink>,
                              AnalysisDone<std::string> done) override {
    refuse(done);
  }
  // Nothing ever runs, so every request is already gone.
  void cancel(std::string, AnalysisDone<void> done) override { done({}); }

 private:
  static void refuse(AnalysisDone<std::string>& done) {
    done(std::unexpected(
        AnalysisFailure{AnalysisFailure::Kind::unavailable, std::string(ps::kSummaryModelReason)}));
  }
};

}  // namespace

std::shared_ptr<Transcriber> make_native_transcriber() {
  return std::make_shared<NativeTranscriber>();
}

std::shared_ptr<Summarizer> make_native_summarizer() {
  return std::make_shared<UnavailableSummarizer>();
}

}  // namespace pellix::bridge

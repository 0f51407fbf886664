#pragma once

// The application's on-device transcriber and summarizer as the engine reaches them: protocols in
// the bridge's own records that the application implements, and the adapters that serve the
// binding's callback interfaces with them. The adapters keep nothing but their provider; each
// call converts the engine's arguments, awaits the provider and maps its failure.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/foreign_analysis.h"
#include "bridge/analysis_records.h"
#include "bridge/codec_adapters.h"
#include "bridge/native_progress_sink.h"

namespace pellix::bridge {

template <class T>
using AnalysisDone = std::move_only_function<void(std::expected<T, AnalysisFailure>)>;

// One recognition: over a saved audio file (`audio_path` set, `total_frames` its length at
// 48 kHz) or over PCM appended while a recording runs (no path, `total_frames` 0).
struct TranscriptionRequest {
  std::string request_id;
  AudioSource source = AudioSource::microphone;
  RecognitionLanguage language = RecognitionLanguage::japanese;
  std::optional<std::string> audio_path;
  std::uint64_t total_frames = 0;
  bool operator==(const TranscriptionRequest&) const = default;
};

// Little-endian 32-bit float PCM at 48 kHz, interleaved, whose first frame sits at
// `start_frame` of the request.
struct RecognitionAudio {
  std::string request_id;
  std::uint64_t start_frame = 0;
  std::uint16_t channels = 1;
  std::vector<std::uint8_t> pcm_f32_le;
};

struct RecognitionEvent {
  std::uint64_t sequence = 0;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  std::string text;
  bool is_final = false;
  bool operator==(const RecognitionEvent&) const = default;
};

// What the recognizer collected since the previous poll.
struct RecognitionUpdate {
  std::vector<RecognitionEvent> events;
  std::uint64_t processed_frames = 0;
  bool finished = false;
  bool operator==(const RecognitionUpdate&) const = default;
};

struct SummaryRequest {
  std::string request_id;
  RecognitionLanguage language = RecognitionLanguage::japanese;
  std::string task_prompt;
  std::string instructions;
  std::string input;
  bool final_pass = true;
  std::uint32_t maximum_response_tokens = 0;
  bool operator==(const SummaryRequest&) const = default;
};

// A request is open from start to its cancel, which comes last (also after a failure) and
// succeeds for a request that is already gone.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual void start(TranscriptionRequest request, AnalysisDone<void> done) = 0;
  virtual void append(RecognitionAudio audio, AnalysisDone<void> done) = 0;
  virtual void poll(std::string request_id, AnalysisDone<RecognitionUpdate> done) = 0;
  virtual void finish_input(std::string request_id, AnalysisDone<void> done) = 0;
  virtual void cancel(std::string request_id, AnalysisDone<void> done) = 0;
};

class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual void generate(SummaryRequest request, AnalysisDone<std::string> done) = 0;
  virtual void generate_with_progress(SummaryRequest request,
                                      std::shared_ptr<GenerationProgressSink> progress,
                                      AnalysisDone<std::string> done) = 0;
  virtual void cancel(std::string request_id, AnalysisDone<void> done) = 0;
};

class TranscriberAdapter final : public bindings::ForeignTranscriber {
 public:
  explicit TranscriberAdapter(std::shared_ptr<Transcriber> provider)
      : provider_(std::move(provider)) {}

  void start(bindings::FfiTranscriptionRequest request, R<void> reply) override;
  void append(bindings::FfiRecognitionAudio audio, R<void> reply) override;
  void poll(std::string request_id, R<bindings::FfiRecognitionUpdate> reply) override;
  void finish_input(std::string request_id, R<void> reply) override;
  void cancel(std::string request_id, R<void> reply) override;

 private:
  std::shared_ptr<Transcriber> provider_;
};

class SummarizerAdapter final : public bindings::ForeignSummarizer {
 public:
  explicit SummarizerAdapter(std::shared_ptr<Summarizer> provider,
                             ProgressSinkMaker make_sink = binding_progress_sinks())
      : provider_(std::move(provider)), make_sink_(std::move(make_sink)) {}

  void generate(bindings::FfiSummaryRequest request, R<std::string> reply) override;
  void generate_with_progress(bindings::FfiSummaryRequest request,
                              std::shared_ptr<bindings::FfiGenerationProgress> progress,
                              R<std::string> reply) override;
  void cancel(std::string request_id, R<void> reply) override;

 private:
  std::shared_ptr<Summarizer> provider_;
  const ProgressSinkMaker make_sink_;
};

TranscriptionRequest from_binding(wire::FfiTranscriptionRequest request);
RecognitionAudio from_binding(wire::FfiRecognitionAudio audio);
SummaryRequest from_binding(wire::FfiSummaryRequest request);
wire::FfiRecognitionUpdate to_binding(RecognitionUpdate update);

}  // namespace pellix::bridge

#pragma once

// The on-device speech recognizer on this platform: English through PocketSphinx, over a saved
// audio file or over the PCM a recording appends while it runs. Every request runs on a thread
// of its own; the engine polls for what it recognized. Japanese has no model here and never
// will, so a Japanese request fails at once instead of waiting for a setup.

#include <memory>
#include <string>
#include <string_view>

#include "bridge/analysis_adapters.h"
#include "platform/speech/sphinx_recognizer.h"

namespace pellix::platform::speech {

inline constexpr std::string_view kDuplicateRequestText = "Duplicate transcription request";
inline constexpr std::string_view kUnsupportedLanguageText =
    "On-device speech recognition does not support Japanese";
inline constexpr std::string_view kModelMissingText =
    "On-device speech recognition for English is not installed";
inline constexpr std::string_view kDurationMismatchText =
    "The audio file's length differs from the recording";
inline constexpr std::string_view kInvalidLiveAudioText = "Invalid live audio";
inline constexpr std::string_view kLiveQueueFullText = "Live audio arrived before the last chunk was taken";
inline constexpr std::string_view kResultsOverflowText = "Too many recognition results are waiting";

// Results collected and not yet polled, at most.
inline constexpr std::size_t kMaxWaitingEvents = 256;
// The longest live chunk: one second at 48 kHz.
inline constexpr std::uint64_t kMaxLiveFrames = 48000;

class PocketSphinxTranscriber final : public bridge::Transcriber {
 public:
  explicit PocketSphinxTranscriber(SpeechModel model = SpeechModel::english());
  // Cancels every request and waits for their threads.
  ~PocketSphinxTranscriber() override;

  void start(bridge::TranscriptionRequest request, bridge::AnalysisDone<void> done) override;
  void append(bridge::RecognitionAudio audio, bridge::AnalysisDone<void> done) override;
  void poll(std::string request_id, bridge::AnalysisDone<bridge::RecognitionUpdate> done) override;
  void finish_input(std::string request_id, bridge::AnalysisDone<void> done) override;
  void cancel(std::string request_id, bridge::AnalysisDone<void> done) override;

  struct Shared;
  struct Session;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace pellix::platform::speech

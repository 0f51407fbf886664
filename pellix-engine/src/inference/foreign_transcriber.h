#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/recognition_event.h"
#include "core/errors/analysis_error.h"
#include "records/analysis_enums.h"
#include "records/capture_enums.h"
#include "runtime/completion.h"

namespace pellix::engine {

using RecognitionEvent = analysis::RecognitionEvent;
using RecognitionUpdate = analysis::RecognitionUpdate;

// One recognition: over a saved audio file (`audio_path` set, `total_frames` its length at
// 48 kHz) or over PCM the engine appends while a recording runs (no path, `total_frames` 0).
struct TranscriptionRequest {
  std::string request_id;
  records::AudioSource source{};
  records::RecognitionLanguage language{};
  std::optional<std::string> audio_path;
  std::uint64_t total_frames = 0;
};

// One live chunk: little-endian 32-bit float PCM at 48 kHz, interleaved when `channels` is 2,
// whose first frame sits at `start_frame` of the request's timeline.
struct RecognitionAudio {
  std::string request_id;
  std::uint64_t start_frame = 0;
  std::uint16_t channels = 1;
  std::vector<std::uint8_t> pcm;
};

template <class T>
using AnalysisResult = std::expected<T, core::AnalysisError>;
template <class T>
using AnalysisCompletion = runtime::Completion<AnalysisResult<T>>;

// The on-device speech recognizer of the UI layer. Every call answers once through its
// completion, from any thread. The engine polls for results; a poll drains what was collected
// since the previous one.
class ForeignTranscriber {
 public:
  virtual ~ForeignTranscriber() = default;
  virtual void start(TranscriptionRequest request, AnalysisCompletion<void> done) = 0;
  // Answers once the recognizer has taken the chunk, which gives the caller back-pressure.
  virtual void append(RecognitionAudio audio, AnalysisCompletion<void> done) = 0;
  virtual void poll(std::string request_id, AnalysisCompletion<RecognitionUpdate> done) = 0;
  virtual void finish_input(std::string request_id, AnalysisCompletion<void> done) = 0;
  // Stops the request and forgets it; an unknown id is answered with success.
  virtual void cancel(std::string request_id, AnalysisCompletion<void> done) = 0;
};

}  // namespace pellix::engine

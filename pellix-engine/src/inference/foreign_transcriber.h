#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/errors/analysis_error.h"

namespace pellix::engine {

// One recognized piece of speech, frames counted at 48 kHz from the request's start.
struct RecognitionEvent {
  std::string text;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  bool is_final = false;
};

struct RecognitionUpdate {
  std::vector<RecognitionEvent> events;
  std::uint64_t processed_frames = 0;
  bool finished = false;
};

struct TranscriptionRequest {
  std::string request_id;
  std::string locale;
};

template <class T>
using AnalysisResult = std::expected<T, core::AnalysisError>;
template <class T>
using AnalysisCompletion = std::move_only_function<void(AnalysisResult<T>)>;

// The on-device speech recognizer of the UI layer. Every call answers once through its
// completion, from any thread.
class ForeignTranscriber {
 public:
  virtual ~ForeignTranscriber() = default;
  virtual void start(TranscriptionRequest request, AnalysisCompletion<void> done) = 0;
  // Interleaved little-endian 32-bit float PCM at 48 kHz, starting at `start_frame`.
  virtual void append(std::string request_id, std::uint64_t start_frame,
                      std::vector<std::uint8_t> pcm, AnalysisCompletion<void> done) = 0;
  virtual void poll(std::string request_id, AnalysisCompletion<RecognitionUpdate> done) = 0;
  virtual void finish_input(std::string request_id, AnalysisCompletion<void> done) = 0;
  virtual void cancel(std::string request_id, AnalysisCompletion<void> done) = 0;
};

}  // namespace pellix::engine

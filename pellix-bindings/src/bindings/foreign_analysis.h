#pragma once

// The on-device transcriber and summarizer as the UI side implements them. Every method answers
// through its Reply, from any thread; calls of different requests may overlap.

#include <memory>
#include <string>

#include "bindings/callback_reply.h"
#include "bindings/foreign_visual.h"
#include "pellix/wire/records.h"

namespace pellix::bindings {

using wire::FfiRecognitionAudio;
using wire::FfiRecognitionEvent;
using wire::FfiRecognitionUpdate;
using wire::FfiSummaryRequest;
using wire::FfiTranscriptionRequest;

// A request is open from start to its cancel, which the engine always sends last (also after a
// failure) and which must succeed for a request that is already gone. poll answers the events
// collected since the previous poll.
class ForeignTranscriber {
 public:
  static constexpr const char* kName = "ForeignTranscriber";
  template <class T>
  using R = Reply<T, wire::FfiAnalysisError>;

  virtual ~ForeignTranscriber() = default;
  virtual void start(FfiTranscriptionRequest request, R<void> reply) = 0;
  virtual void append(FfiRecognitionAudio audio, R<void> reply) = 0;
  virtual void poll(std::string request_id, R<FfiRecognitionUpdate> reply) = 0;
  virtual void finish_input(std::string request_id, R<void> reply) = 0;
  virtual void cancel(std::string request_id, R<void> reply) = 0;
};

// Answers the generated text. cancel stops a generation that runs and releases its request id.
class ForeignSummarizer {
 public:
  static constexpr const char* kName = "ForeignSummarizer";
  template <class T>
  using R = Reply<T, wire::FfiAnalysisError>;

  virtual ~ForeignSummarizer() = default;
  virtual void generate(FfiSummaryRequest request, R<std::string> reply) = 0;
  virtual void generate_with_progress(FfiSummaryRequest request,
                                      std::shared_ptr<FfiGenerationProgress> progress,
                                      R<std::string> reply) = 0;
  virtual void cancel(std::string request_id, R<void> reply) = 0;
};

}  // namespace pellix::bindings

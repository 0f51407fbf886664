#pragma once

#include <memory>
#include <string>
#include <utility>

#include "inference/foreign_transcriber.h"
#include "progress/generation_progress.h"

namespace pellix::engine {

struct SummaryRequest {
  std::string request_id;
  std::string instructions;
  std::string text;
};

// The on-device summarizer of the UI layer. Every call answers once through its completion,
// from any thread.
class ForeignSummarizer {
 public:
  virtual ~ForeignSummarizer() = default;
  virtual void summarize(SummaryRequest request, AnalysisCompletion<std::string> done) = 0;
  // The same, reporting the text so far through `progress`. A summarizer that cannot report
  // progress answers as summarize does.
  virtual void summarize_with_progress(SummaryRequest request,
                                       std::shared_ptr<progress::GenerationProgressSink> progress,
                                       AnalysisCompletion<std::string> done) {
    (void)progress;
    summarize(std::move(request), std::move(done));
  }
  virtual void cancel(std::string request_id, AnalysisCompletion<void> done) = 0;
};

}  // namespace pellix::engine

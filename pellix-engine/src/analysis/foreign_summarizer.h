#pragma once

#include <string>

#include "analysis/foreign_transcriber.h"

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
  virtual void cancel(std::string request_id, AnalysisCompletion<void> done) = 0;
};

}  // namespace pellix::engine

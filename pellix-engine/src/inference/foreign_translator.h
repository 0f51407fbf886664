#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inference/foreign_transcriber.h"
#include "progress/generation_progress.h"
#include "records/screen_result_records.h"

namespace pellix::engine {

// The on-device translator of the UI layer: one translation per block. Every call answers once
// through its completion, from any thread; several calls may be in flight.
class ForeignTranslator {
 public:
  virtual ~ForeignTranslator() = default;
  virtual void translate(records::TranslationRequest request,
                         AnalysisCompletion<std::vector<records::TranslatedBlock>> done) = 0;
  // The same, reporting blocks as they are translated.
  virtual void translate_with_progress(
      records::TranslationRequest request,
      std::shared_ptr<progress::GenerationProgressSink> progress,
      AnalysisCompletion<std::vector<records::TranslatedBlock>> done) = 0;
  virtual void cancel(std::string request_id, AnalysisCompletion<void> done) = 0;
};

}  // namespace pellix::engine

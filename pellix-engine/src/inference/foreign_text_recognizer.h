#pragma once

#include <string>
#include <vector>

#include "inference/foreign_transcriber.h"
#include "records/capture_records.h"
#include "records/text_records.h"

namespace pellix::engine {

// The on-device text recognizer of the UI layer: the text blocks of one screen frame. Every call
// answers once through its completion, from any thread; several calls may be in flight.
class ForeignTextRecognizer {
 public:
  virtual ~ForeignTextRecognizer() = default;
  virtual void recognize(records::OcrRequest request,
                         AnalysisCompletion<std::vector<records::TextBlock>> done) = 0;
  virtual void cancel(std::string request_id, AnalysisCompletion<void> done) = 0;
};

}  // namespace pellix::engine

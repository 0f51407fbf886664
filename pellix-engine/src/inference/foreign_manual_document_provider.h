#pragma once

#include <expected>
#include <optional>
#include <string>

#include "inference/foreign_transcriber.h"
#include "records/manual_records.h"

namespace pellix::engine {

// The reader's own refusal of a file (locked, damaged, not of the kind it was imported as), in
// the reader's words: a fault of the file, which the user mends. It is told apart from a failed
// call (the reader unavailable or cancelled, an answer that cannot be read), which is not the
// file's.
struct ManualDocumentRefusal {
  std::string message;
  bool operator==(const ManualDocumentRefusal&) const = default;
};
// What the reader made of a file: its pages, or its refusal of the file.
using ManualInspection = std::expected<records::ManualInspectResult, ManualDocumentRefusal>;

// The UI layer's reader of imported documents: the pages of a text, Markdown, image or PDF file,
// and single pages read again with recognition or as a picture for a model. Every call answers
// once through its completion, from any thread; several calls may be in flight. A request id
// stays taken until `cancel` releases it, so the engine cancels every request once it is done.
class ForeignManualDocumentProvider {
 public:
  virtual ~ForeignManualDocumentProvider() = default;
  virtual void inspect(records::ManualInspectRequest request,
                       AnalysisCompletion<ManualInspection> done) = 0;
  // None when the page yields no text document (recognition was not asked for).
  virtual void read_page(records::ManualPageRequest request,
                         AnalysisCompletion<std::optional<records::TextDocument>> done) = 0;
  virtual void cancel(std::string request_id, AnalysisCompletion<void> done) = 0;
};

}  // namespace pellix::engine

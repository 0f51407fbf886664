#pragma once

// The manual document provider as the UI side implements it: the engine asks it to inspect an
// imported file (its pages) and to read one page again, with recognition or as a picture. The
// requests and answers are JSON texts the implementation reads and writes itself; every method
// answers through its Reply, from any thread, and calls may overlap.

#include <string>

#include "bindings/callback_reply.h"
#include "pellix/wire/records.h"

namespace pellix::bindings {

class ForeignManualDocumentProvider {
 public:
  static constexpr const char* kName = "ForeignManualDocumentProvider";
  template <class T>
  using R = Reply<T, wire::FfiAnalysisError>;

  virtual ~ForeignManualDocumentProvider() = default;
  virtual void inspect(std::string request_json, R<std::string> reply) = 0;
  virtual void read_page(std::string request_json, R<std::string> reply) = 0;
  // Releases the request id of an inspect or read_page, and stops it while it runs.
  virtual void cancel(std::string request_id, R<void> reply) = 0;
};

}  // namespace pellix::bindings

#pragma once

// The application's document reader as the engine reaches it: a protocol in the bridge's records
// that the reader implements, and the adapter that serves the binding's document provider
// interface with it. The adapter keeps nothing but its provider: each call decodes the engine's
// JSON request (a request that does not decode fails without reaching the provider), awaits the
// provider and encodes its answer; every failure reaches the engine as a callback error.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bindings/foreign_documents.h"
#include "bridge/codec_adapters.h"
#include "bridge/manual_records.h"

namespace pellix::bridge {

template <class T>
using DocumentDone = std::move_only_function<void(std::expected<T, AnalysisFailure>)>;

// Calls may overlap; a request id stays taken until `cancel` releases it, and a cancel of a
// running request answers that request Cancelled.
class ManualDocumentProvider {
 public:
  virtual ~ManualDocumentProvider() = default;
  virtual void inspect(ManualInspectRequest request, DocumentDone<ManualInspectResult> done) = 0;
  // None when the page yields no text.
  virtual void read_page(ManualPageRequest request,
                         DocumentDone<std::optional<TextDocument>> done) = 0;
  virtual void cancel(std::string request_id, DocumentDone<void> done) = 0;
};

class ManualDocumentAdapter final : public bindings::ForeignManualDocumentProvider {
 public:
  explicit ManualDocumentAdapter(std::shared_ptr<ManualDocumentProvider> provider)
      : provider_(std::move(provider)) {}

  void inspect(std::string request_json, R<std::string> reply) override;
  void read_page(std::string request_json, R<std::string> reply) override;
  void cancel(std::string request_id, R<void> reply) override;

 private:
  std::shared_ptr<ManualDocumentProvider> provider_;
};

}  // namespace pellix::bridge

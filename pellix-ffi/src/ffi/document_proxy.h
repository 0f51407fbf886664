#pragma once

// The engine's proxy of the UI side's manual document provider, and the engine-side object an
// even handle of that interface names. The proxy holds one UI handle, calls the interface's
// registered table and releases the handle through slot 0 when the engine drops its last
// reference. Requests cross as the JSON texts of the engine's request records; answers are read
// back as the inspection or page record, bounded before they are read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/call_frame.h"
#include "ffi/handle_table.h"
#include "ffi/text_callbacks.h"
#include "inference/foreign_manual_document_provider.h"
#include "pellix_ffi.h"

namespace pellix::ffi {

CallbackTableSlot<ForeignManualDocumentProviderVTable>& document_provider_table();

class ManualDocumentProviderProxy final : public engine::ForeignManualDocumentProvider {
 public:
  explicit ManualDocumentProviderProxy(std::uint64_t handle) : handle_(handle) {}
  ~ManualDocumentProviderProxy() override;
  ManualDocumentProviderProxy(const ManualDocumentProviderProxy&) = delete;
  ManualDocumentProviderProxy& operator=(const ManualDocumentProviderProxy&) = delete;

  // The calls as they cross: the request's JSON text in, the answer's text out, unchanged.
  void inspect_text(std::string request, TextAnswer done);
  void read_page_text(std::string request, TextAnswer done);

  void inspect(records::ManualInspectRequest request,
               engine::AnalysisCompletion<engine::ManualInspection> done) override;
  void read_page(records::ManualPageRequest request,
                 engine::AnalysisCompletion<std::optional<records::TextDocument>> done) override;
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override;

 private:
  const std::uint64_t handle_;
};

// A document provider that lives in the engine, named by an even handle.
class ManualDocumentProviderObject final : public Object {
 public:
  explicit ManualDocumentProviderObject(
      std::shared_ptr<engine::ForeignManualDocumentProvider> provider)
      : Object(ObjectKind::kManualDocumentProvider), provider_(std::move(provider)) {}
  const std::shared_ptr<engine::ForeignManualDocumentProvider>& provider() const {
    return provider_;
  }

 private:
  std::shared_ptr<engine::ForeignManualDocumentProvider> provider_;
};

// The provider a handle names, taking over the handle's reference: an odd handle becomes the
// proxy of the UI side's object, an even one the engine-side object it names. Null for an even
// handle that names no live document provider.
std::shared_ptr<engine::ForeignManualDocumentProvider> document_provider_of(std::uint64_t handle);

// A document provider argument: its handle is taken over when the call begins, so a call that
// fails before its body still hands a UI handle back through the table.
struct DocumentProviderArg {
  std::uint64_t handle;
  std::string_view name;
};
struct HeldDocumentProvider {
  using Value = std::shared_ptr<engine::ForeignManualDocumentProvider>;
  Value provider;
  std::string_view name;
  CallResult<Value> convert();
};
HeldDocumentProvider hold(DocumentProviderArg argument);

}  // namespace pellix::ffi

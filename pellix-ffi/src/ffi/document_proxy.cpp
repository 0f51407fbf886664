/*
 * Carries document provider calls over the callback table to the UI side and resolves a handle
 * argument into a provider. Each call hands its completion to a handler that turns the callback's
 * outcome into the completion's answer. Typed requests are written as JSON first, while a cancel
 * sends its id as it is. On the argument side, taking the handle and reporting a stale one are two
 * separate steps.
 */
#include "ffi/document_proxy.h"

#include "ffi/callback_outcome.h"
#include "ffi/engine_object.h"
#include "records/codec.h"

namespace pellix::ffi {
namespace {

constexpr std::string_view kInterface = "ForeignManualDocumentProvider";

// An inspection's answer. The reader declares its refusal of a file (locked, damaged, not of its
// kind) as a Failed error; that one is the file's. Every other failure stays the call's: the
// frame broken, an answer too large or not the record, the reader unavailable or cancelled.
CallbackAnswer inspection_handler(engine::AnalysisCompletion<engine::ManualInspection> done) {
  // Taken before the handler below moves `done` away, since a moved-from completion could no
  // longer supply it.
  auto abandonment = done.abandonment();
  CallbackHandler handler = [done = std::move(done)](CallbackOutcome outcome) mutable {
    if (auto declared = declared_error<wire::FfiAnalysisError>(outcome);
        declared && declared->kind == wire::FfiAnalysisError::Kind::Failed) {
      // Two layers of result meet here: the refusal sits inside a ManualInspection, so the
      // completion itself succeeds. Below, a failed read goes into the completion's own error
      // instead.
      done(engine::ManualInspection(
          std::unexpected(engine::ManualDocumentRefusal{std::move(declared->message)})));
      return;
    }
    auto read = read_answer<records::ManualInspectResult>(answered_text(outcome));
    if (!read) {
      done(std::unexpected(std::move(read.error())));
    } else {
      done(engine::ManualInspection(std::move(*read)));
    }
  };
  return {std::move(handler), std::move(abandonment)};
}

}  // namespace

CallbackTableSlot<ForeignManualDocumentProviderVTable>& document_provider_table() {
  static CallbackTableSlot<ForeignManualDocumentProviderVTable> slot;
  return slot;
}

ManualDocumentProviderProxy::~ManualDocumentProviderProxy() {
  // The table is looked up when the proxy dies, not when it was made. With no table registered, or
  // no `free` entry in it, the handle is left alone.
  const auto* t = document_provider_table().load();
  if (t != nullptr && t->free != nullptr) t->free(handle_);
}

void ManualDocumentProviderProxy::inspect_text(std::string request, TextAnswer done) {
  call_with_text(document_provider_table(), &ForeignManualDocumentProviderVTable::inspect,
                 kInterface, "inspect", handle_, request, std::move(done), &text_handler);
}

void ManualDocumentProviderProxy::read_page_text(std::string request, TextAnswer done) {
  call_with_text(document_provider_table(), &ForeignManualDocumentProviderVTable::read_page,
                 kInterface, "read_page", handle_, request, std::move(done), &text_handler);
}

// Does not go through inspect_text: inspection_handler needs the whole outcome to tell a refused
// file from a failed call, and a text answer is already past that point.
void ManualDocumentProviderProxy::inspect(
    records::ManualInspectRequest request,
    engine::AnalysisCompletion<engine::ManualInspection> done) {
  call_with_text(document_provider_table(), &ForeignManualDocumentProviderVTable::inspect,
                 kInterface, "inspect", handle_, records::write_json(request), std::move(done),
                 &inspection_handler);
}

// Needs no such distinction, so it reuses the text call and `reading` wraps the typed completion
// as a text one.
void ManualDocumentProviderProxy::read_page(
    records::ManualPageRequest request,
    engine::AnalysisCompletion<std::optional<records::TextDocument>> done) {
  read_page_text(records::write_json(request),
                 reading<std::optional<records::TextDocument>>(std::move(done)));
}

void ManualDocumentProviderProxy::cancel(std::string request_id,
                                         engine::AnalysisCompletion<void> done) {
  call_with_text(document_provider_table(), &ForeignManualDocumentProviderVTable::cancel,
                 kInterface, "cancel", handle_, request_id, std::move(done), &void_handler);
}

std::shared_ptr<engine::ForeignManualDocumentProvider> document_provider_of(std::uint64_t handle) {
  // The lowest bit decides: 7 becomes a new proxy without any lookup, while 8 is looked up among
  // the engine's objects and may be missing.
  if (handle % 2 == 1) return std::make_shared<ManualDocumentProviderProxy>(handle);
  auto object =
      consume_as<ManualDocumentProviderObject>(handle, ObjectKind::kManualDocumentProvider);
  if (object == nullptr) return nullptr;
  return object->provider();
}

HeldDocumentProvider hold(DocumentProviderArg argument) {
  return {document_provider_of(argument.handle), argument.name};
}

// Reports a handle that `hold` found stale, under the argument's name. The provider is copied out,
// so this holder keeps its own reference too.
CallResult<HeldDocumentProvider::Value> HeldDocumentProvider::convert() {
  if (provider == nullptr) return std::unexpected(conversion_failure(name, kStaleHandleText));
  return provider;
}

}  // namespace pellix::ffi

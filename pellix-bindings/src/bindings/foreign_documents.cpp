/*
 * Gives the engine access to document provider objects through a table of asynchronous entries.
 * Each entry lifts its single string argument and has async_entry call the matching method, which
 * answers through its Reply. Requests and results of inspect and read_page are plain strings here,
 * so this layer does not look at their content.
 */
#include "bindings/foreign_documents.h"

#include "bindings/callback_interface.h"
#include "bindings/callback_vtables.h"

namespace pellix::bindings {
namespace {

using Documents = ForeignManualDocumentProvider;
using DocumentsE = wire::FfiAnalysisError;

void documents_inspect(std::uint64_t h, EngineBuffer request, CallbackCompletionBuffer done,
                       std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Documents, std::string, DocumentsE>(
      h, done, data, drop,
      [](Documents& o, Documents::R<std::string> r, std::string q) {
        o.inspect(std::move(q), std::move(r));
      },
      lift_string_argument(request));
}

void documents_read_page(std::uint64_t h, EngineBuffer request, CallbackCompletionBuffer done,
                         std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Documents, std::string, DocumentsE>(
      h, done, data, drop,
      [](Documents& o, Documents::R<std::string> r, std::string q) {
        o.read_page(std::move(q), std::move(r));
      },
      lift_string_argument(request));
}

void documents_cancel(std::uint64_t h, EngineBuffer request_id, CallbackCompletionVoid done,
                      std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Documents, void, DocumentsE>(
      h, done, data, drop,
      [](Documents& o, Documents::R<void> r, std::string i) { o.cancel(std::move(i), std::move(r)); },
      lift_string_argument(request_id));
}

}  // namespace

// documents_inspect and documents_read_page have the same signature, so swapping them would
// compile and go unnoticed; keep the order of the table's fields. The table is built once and
// never freed.
const ForeignManualDocumentProviderVTable* vtable_of_ForeignManualDocumentProvider() {
  static const auto* table = new ForeignManualDocumentProviderVTable{
      &free_slot<Documents>, &clone_slot<Documents>, &documents_inspect, &documents_read_page,
      &documents_cancel};
  return table;
}

}  // namespace pellix::bindings

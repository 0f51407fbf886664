// The manual document provider called by handle from the UI side. An odd handle is the UI
// side's own object, reached back through its table, whose answer returns unchanged; an even one
// is a provider living in the engine, which gets the request read as its record and answers with
// its result written as JSON.

#include "ffi/document_proxy.h"
#include "ffi/engine_object.h"
#include "pellix_ffi.h"
#include "records/codec.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
namespace records = pellix::records;
using AnalysisE = pellix::core::AnalysisError;
using Provider = std::shared_ptr<pellix::engine::ForeignManualDocumentProvider>;

namespace {

// A by-handle call with one string argument: `run(provider, text, resolver)`.
template <class Run>
std::uint64_t by_handle(FutureKind kind, std::uint64_t self, EngineBuffer argument,
                        std::string_view name, Run run) {
  return async_method(kind, [&]() -> CallResult<FutureObject::Work> {
    Taken bytes = take_buffer(argument);
    Provider provider = document_provider_of(self);
    if (provider == nullptr) return std::unexpected(conversion_failure("self", kStaleHandleText));
    auto text = as_string(bytes, name);
    if (!text) return std::unexpected(std::move(text.error()));
    return [provider, text = std::move(*text), run = std::move(run)](Resolver r) mutable {
      run(*provider, std::move(text), std::move(r));
    };
  });
}

// An engine-side provider's answer as the UI side reads it: the record's JSON, and a refusal of
// the file as the Failed error in the reader's words, as the UI side's own reader declares it.
template <class Record>
std::expected<std::string, AnalysisE> document_answer_text(const Record& answer) {
  return records::write_json(answer);
}
std::expected<std::string, AnalysisE> document_answer_text(
    const pellix::engine::ManualInspection& answer) {
  if (!answer) return std::unexpected(AnalysisE::failed(answer.error().message));
  return document_answer_text(*answer);
}

// The text call of the UI side's object, or the engine-side provider's call with the request
// read as `Request` and the answer written as JSON.
template <class Request, class Answer, class ProxyCall, class Call>
void text_call(pellix::engine::ForeignManualDocumentProvider& provider, std::string text,
               Resolver resolver, ProxyCall proxy_call, Call call) {
  if (auto* proxy = dynamic_cast<ManualDocumentProviderProxy*>(&provider)) {
    (proxy->*proxy_call)(std::move(text), settle_text(std::move(resolver)));
    return;
  }
  auto settle = settle_text(std::move(resolver));
  auto request = records::read_json<Request>(text);
  if (!request) {
    settle(std::unexpected(AnalysisE::failed(request.error().text())));
    return;
  }
  auto abandonment = settle.abandonment();
  (provider.*call)(std::move(*request),
                   pellix::engine::AnalysisCompletion<Answer>(
                       [settle = std::move(settle)](
                           pellix::engine::AnalysisResult<Answer> answer) mutable {
                         if (!answer) {
                           settle(std::unexpected(std::move(answer.error())));
                         } else {
                           settle(document_answer_text(*answer));
                         }
                       },
                       std::move(abandonment)));
}

}  // namespace

extern "C" {

uint64_t engine_fn_method_foreignmanualdocumentprovider_inspect(uint64_t self,
                                                                EngineBuffer request) {
  return by_handle(
      FutureKind::buffer, self, request, "request",
      [](pellix::engine::ForeignManualDocumentProvider& p, std::string text, Resolver r) {
        text_call<records::ManualInspectRequest, pellix::engine::ManualInspection>(
            p, std::move(text), std::move(r), &ManualDocumentProviderProxy::inspect_text,
            &pellix::engine::ForeignManualDocumentProvider::inspect);
      });
}

uint64_t engine_fn_method_foreignmanualdocumentprovider_read_page(uint64_t self,
                                                                  EngineBuffer request) {
  return by_handle(FutureKind::buffer, self, request, "request",
                   [](pellix::engine::ForeignManualDocumentProvider& p, std::string text,
                      Resolver r) {
                     text_call<records::ManualPageRequest, std::optional<records::TextDocument>>(
                         p, std::move(text), std::move(r),
                         &ManualDocumentProviderProxy::read_page_text,
                         &pellix::engine::ForeignManualDocumentProvider::read_page);
                   });
}

uint64_t engine_fn_method_foreignmanualdocumentprovider_cancel(uint64_t self,
                                                               EngineBuffer request_id) {
  return by_handle(FutureKind::void_, self, request_id, "request_id",
                   [](pellix::engine::ForeignManualDocumentProvider& p, std::string id,
                      Resolver r) { p.cancel(std::move(id), settle_void(std::move(r))); });
}

}  // extern "C"

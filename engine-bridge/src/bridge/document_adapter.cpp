/*
 * Serves the engine's document requests, which arrive as JSON text, with the application's reader.
 * inspect() and read_page() decode first, then pass the typed request on with a completion that
 * encodes the result. cancel() has no JSON either way and only maps the outcome.
 */
#include "bridge/document_adapter.h"

#include "bridge/json_transport.h"

namespace pellix::bridge {
namespace {

wire::FfiAnalysisError document_failure(std::string message) {
  return {wire::FfiAnalysisError::Kind::Failed, std::move(message)};
}

// Answers `reply` with the provider's result as JSON text, or with its failure.
template <class T, class Reply>
auto answer_json(Reply reply) {
  return [reply = std::move(reply)](std::expected<T, AnalysisFailure> outcome) mutable {
    if (!outcome) {
      reply.fail(to_callback_error(outcome.error()));
      return;
    }
    // A provider's success can still end as a failure here, when its result does not encode. A
    // page without text is no failure: the empty optional is encoded like other results.
    auto text = json::encode(to_json(*outcome));
    if (!text) {
      reply.fail(document_failure(text.error().message()));
    } else {
      reply.ok(std::move(*text));
    }
  };
}

}  // namespace

void ManualDocumentAdapter::inspect(std::string request_json, R<std::string> reply) {
  auto request = decode_inspect_request(request_json);
  // The reply is still whole here, as it moves into the completion only on the next line;
  // returning keeps it from being answered twice.
  if (!request) return reply.fail(document_failure(request.error().message()));
  provider_->inspect(std::move(*request), answer_json<ManualInspectResult>(std::move(reply)));
}

void ManualDocumentAdapter::read_page(std::string request_json, R<std::string> reply) {
  auto request = decode_page_request(request_json);
  if (!request) return reply.fail(document_failure(request.error().message()));
  provider_->read_page(std::move(*request),
                       answer_json<std::optional<TextDocument>>(std::move(reply)));
}

void ManualDocumentAdapter::cancel(std::string request_id, R<void> reply) {
  provider_->cancel(std::move(request_id),
                    [reply = std::move(reply)](std::expected<void, AnalysisFailure> outcome) mutable {
                      if (!outcome) {
                        reply.fail(to_callback_error(outcome.error()));
                      } else {
                        reply.ok();
                      }
                    });
}

}  // namespace pellix::bridge

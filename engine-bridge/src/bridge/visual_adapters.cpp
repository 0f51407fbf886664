/*
 * Turns the engine's callbacks into calls on the application's providers and their outcomes into
 * replies. A JSON request is decoded first, and a decode error answers at once as Failed.
 * Otherwise the reply moves into the completion given to the provider, which later encodes the
 * blocks as JSON text or converts the failure. Ids and frame handles pass through undecoded.
 * Retaining and releasing a frame have no reply and finish before they return.
 */
#include "bridge/visual_adapters.h"

#include "bridge/json_transport.h"

namespace pellix::bridge {
namespace {

wire::FfiAnalysisError failed(std::string message) {
  return {wire::FfiAnalysisError::Kind::Failed, std::move(message)};
}

// Answers `reply` with nothing, or with the provider's failure.
template <class Reply>
auto answer_void(Reply reply) {
  // A captured reply is const inside a lambda unless the lambda is mutable, so mutable is what
  // lets the reply be changed as it answers.
  return [reply = std::move(reply)](std::expected<void, AnalysisFailure> outcome) mutable {
    if (!outcome) return reply.fail(to_callback_error(outcome.error()));
    reply.ok();
  };
}

}  // namespace

void TextRecognizerAdapter::recognize(std::string request_json, R<std::string> reply) {
  auto request = decode_ocr_request(request_json);
  if (!request) return reply.fail(failed(request.error().message()));
  // The reply now belongs to the completion, so the provider may answer after this method has
  // returned.
  provider_->recognize(std::move(*request),
                       [reply = std::move(reply)](
                           std::expected<std::vector<TextBlock>, AnalysisFailure> outcome) mutable {
                         if (!outcome) return reply.fail(to_callback_error(outcome.error()));
                         auto text = json::encode(to_json(*outcome));
                         // Encoding can fail after a successful recognition; the engine then gets
                         // Failed with the encoder's message.
                         if (!text) return reply.fail(failed(text.error().message()));
                         reply.ok(std::move(*text));
                       });
}

void TextRecognizerAdapter::cancel(std::string request_id, R<void> reply) {
  provider_->cancel(std::move(request_id), answer_void(std::move(reply)));
}

namespace {

// Answers `reply` with the blocks as the engine reads them, or with the provider's failure.
template <class Reply>
auto answer_blocks(Reply reply) {
  // Both translation calls answer through this, so a translation has the same JSON form with or
  // without progress.
  return [reply = std::move(reply)](
             std::expected<std::vector<TranslatedBlock>, AnalysisFailure> outcome) mutable {
    if (!outcome) return reply.fail(to_callback_error(outcome.error()));
    auto text = json::encode(to_json(*outcome));
    if (!text) return reply.fail(failed(text.error().message()));
    reply.ok(std::move(*text));
  };
}

}  // namespace

void VisualTranslatorAdapter::translate(std::string request_json, R<std::string> reply) {
  auto request = decode_translation_request(request_json);
  if (!request) return reply.fail(failed(request.error().message()));
  provider_->translate(std::move(*request), answer_blocks(std::move(reply)));
}

void VisualTranslatorAdapter::translate_with_progress(
    std::string request_json, std::shared_ptr<bindings::FfiGenerationProgress> progress,
    R<std::string> reply) {
  // The sink comes before the request is read and is closed on every way out, before the answer:
  // the engine sees the last block texts reported before the result or the failure.
  auto sink = make_sink_(std::move(progress));
  auto request = decode_translation_request(request_json);
  if (!request) {
    // The provider has not been called on this path, so no completion exists that would close the
    // sink.
    sink->close();
    return reply.fail(failed(request.error().message()));
  }
  // The provider and the completion share the sink. The completion's own reference keeps it alive
  // until the outcome arrives, even if the provider drops its reference earlier.
  provider_->translate_with_progress(
      std::move(*request), sink,
      [sink, answered = answer_blocks(std::move(reply))](
          std::expected<std::vector<TranslatedBlock>, AnalysisFailure> outcome) mutable {
        sink->close();
        answered(std::move(outcome));
      });
}

void VisualTranslatorAdapter::cancel(std::string request_id, R<void> reply) {
  provider_->cancel(std::move(request_id), answer_void(std::move(reply)));
}

std::expected<void, wire::FfiAnalysisError> ModelImageProviderAdapter::retain_frame(
    std::string owner_id, std::string handle) {
  // The result is returned directly, so the engine's calling thread waits for as long as the
  // provider takes.
  auto retained = provider_->retain_frame(std::move(owner_id), std::move(handle));
  if (!retained) return std::unexpected(to_callback_error(retained.error()));
  return {};
}

void ModelImageProviderAdapter::release_frame(std::string handle) {
  provider_->release_frame(std::move(handle));
}

void ModelImageProviderAdapter::prepare(std::string request_json, R<void> reply) {
  auto request = decode_model_image_request(request_json);
  if (!request) return reply.fail(failed(request.error().message()));
  provider_->prepare(std::move(*request), answer_void(std::move(reply)));
}

void ModelImageProviderAdapter::cancel(std::string request_id, R<void> reply) {
  provider_->cancel(std::move(request_id), answer_void(std::move(reply)));
}

}  // namespace pellix::bridge

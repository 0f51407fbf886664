// The text recognizer and translator interfaces called by handle from the UI side. The handle is
// always wrapped as the proxy, so such a call goes back to the UI side's own object through its
// table and returns its answer unchanged.

#include "ffi/engine_object.h"
#include "ffi/text_callbacks.h"
#include "ffi/visual_proxies.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
namespace wire = pellix::wire;
using AnalysisE = pellix::core::AnalysisError;

namespace {

// A by-handle call with one string argument: `run(proxy, text, resolver)`.
template <class Proxy, class Run>
std::uint64_t one_string(FutureKind kind, std::uint64_t self, EngineBuffer argument,
                         std::string_view name, Run run) {
  return async_method(kind, [&]() -> CallResult<FutureObject::Work> {
    Taken bytes = take_buffer(argument);
    auto proxy = std::make_shared<Proxy>(self);
    auto text = as_string(bytes, name);
    if (!text) return std::unexpected(std::move(text.error()));
    return [proxy, text = std::move(*text), run = std::move(run)](Resolver r) mutable {
      run(*proxy, std::move(text), std::move(r));
    };
  });
}

}  // namespace

extern "C" {

uint64_t engine_fn_method_foreigntextrecognizer_recognize(uint64_t self, EngineBuffer request) {
  return one_string<TextRecognizerProxy>(
      FutureKind::buffer, self, request, "request",
      [](TextRecognizerProxy& p, std::string text, Resolver r) {
        p.recognize_text(std::move(text), settle_text(std::move(r)));
      });
}

uint64_t engine_fn_method_foreigntextrecognizer_cancel(uint64_t self, EngineBuffer request_id) {
  return one_string<TextRecognizerProxy>(
      FutureKind::void_, self, request_id, "request_id",
      [](TextRecognizerProxy& p, std::string id, Resolver r) {
        p.cancel(std::move(id), settle_void(std::move(r)));
      });
}

uint64_t engine_fn_method_foreigntranslator_translate(uint64_t self, EngineBuffer request) {
  return one_string<TranslatorProxy>(FutureKind::buffer, self, request, "request",
                                     [](TranslatorProxy& p, std::string text, Resolver r) {
                                       p.translate_text(std::move(text), settle_text(std::move(r)));
                                     });
}

uint64_t engine_fn_method_foreigntranslator_translate_with_progress(uint64_t self,
                                                                    EngineBuffer request,
                                                                    uint64_t progress) {
  return async_method(FutureKind::buffer, [&]() -> CallResult<FutureObject::Work> {
    Taken bytes = take_buffer(request);
    auto proxy = std::make_shared<TranslatorProxy>(self);
    // The caller hands its reference over, also when the request does not convert; the UI
    // side's object gets one of its own.
    auto reporter = consume_as<GenerationProgressObject>(progress, ObjectKind::kGenerationProgress);
    auto text = as_string(bytes, "request");
    if (!text) return std::unexpected(std::move(text.error()));
    if (reporter == nullptr) return std::unexpected(conversion_failure("progress", kStaleHandleText));
    return [proxy, text = std::move(*text), reporter = std::move(reporter)](Resolver r) mutable {
      proxy->translate_text_with_progress(std::move(text), std::move(reporter),
                                          settle_text(std::move(r)));
    };
  });
}

uint64_t engine_fn_method_foreigntranslator_cancel(uint64_t self, EngineBuffer request_id) {
  return one_string<TranslatorProxy>(FutureKind::void_, self, request_id, "request_id",
                                     [](TranslatorProxy& p, std::string id, Resolver r) {
                                       p.cancel(std::move(id), settle_void(std::move(r)));
                                     });
}

}  // extern "C"

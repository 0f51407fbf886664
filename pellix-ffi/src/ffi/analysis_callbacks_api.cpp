// The transcriber and summarizer interfaces called by handle from the UI side. The handle is
// always wrapped as the proxy, so such a call goes back to the UI side's own object through its
// table and returns its answer unchanged.

#include "ffi/analysis_proxies.h"
#include "ffi/engine_object.h"
#include "ffi/text_callbacks.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
namespace wire = pellix::wire;
namespace engine = pellix::engine;
using AnalysisE = pellix::core::AnalysisError;

namespace {

// A by-handle call with one argument of wire type `Arg`: `run(proxy, value, resolver)`. The
// proxy is made before the argument is read, so the handle is the engine's on every path.
template <class Proxy, class Arg, class Run>
std::uint64_t by_handle(FutureKind kind, std::uint64_t self, EngineBuffer argument,
                        std::string_view name, Run run) {
  return async_method(kind, [&]() -> CallResult<FutureObject::Work> {
    Taken bytes = take_buffer(argument);
    auto proxy = std::make_shared<Proxy>(self);
    CallResult<Arg> value = [&] {
      if constexpr (std::is_same_v<Arg, std::string>) {
        return as_string(bytes, name);
      } else {
        return as_value<Arg>(bytes, name);
      }
    }();
    if (!value) return std::unexpected(std::move(value.error()));
    return [proxy, value = std::move(*value), run = std::move(run)](Resolver r) mutable {
      run(*proxy, std::move(value), std::move(r));
    };
  });
}

engine::AnalysisCompletion<engine::RecognitionUpdate> settle_update(Resolver resolver) {
  return settling<engine::AnalysisResult<engine::RecognitionUpdate>>(
      resolver, [resolver](engine::AnalysisResult<engine::RecognitionUpdate> answer) {
        if (!answer) {
          resolver.resolve(std::unexpected(CallError::declared(to_wire(answer.error()))));
        } else {
          resolver.resolve(lowered_value(to_wire(std::move(*answer))));
        }
      });
}

}  // namespace

extern "C" {

// --- ForeignTranscriber ------------------------------------------------------------------------

uint64_t engine_fn_method_foreigntranscriber_start(uint64_t self, EngineBuffer request) {
  return by_handle<TranscriberProxy, wire::FfiTranscriptionRequest>(
      FutureKind::void_, self, request, "request",
      [](TranscriberProxy& p, wire::FfiTranscriptionRequest value, Resolver r) {
        p.start(from_wire(std::move(value)), settle_void(std::move(r)));
      });
}

uint64_t engine_fn_method_foreigntranscriber_append(uint64_t self, EngineBuffer audio) {
  return by_handle<TranscriberProxy, wire::FfiRecognitionAudio>(
      FutureKind::void_, self, audio, "audio",
      [](TranscriberProxy& p, wire::FfiRecognitionAudio value, Resolver r) {
        p.append(from_wire(std::move(value)), settle_void(std::move(r)));
      });
}

uint64_t engine_fn_method_foreigntranscriber_poll(uint64_t self, EngineBuffer request_id) {
  return by_handle<TranscriberProxy, std::string>(
      FutureKind::buffer, self, request_id, "request_id",
      [](TranscriberProxy& p, std::string id, Resolver r) {
        p.poll(std::move(id), settle_update(std::move(r)));
      });
}

uint64_t engine_fn_method_foreigntranscriber_finish_input(uint64_t self, EngineBuffer request_id) {
  return by_handle<TranscriberProxy, std::string>(
      FutureKind::void_, self, request_id, "request_id",
      [](TranscriberProxy& p, std::string id, Resolver r) {
        p.finish_input(std::move(id), settle_void(std::move(r)));
      });
}

uint64_t engine_fn_method_foreigntranscriber_cancel(uint64_t self, EngineBuffer request_id) {
  return by_handle<TranscriberProxy, std::string>(
      FutureKind::void_, self, request_id, "request_id",
      [](TranscriberProxy& p, std::string id, Resolver r) {
        p.cancel(std::move(id), settle_void(std::move(r)));
      });
}

// --- ForeignSummarizer -------------------------------------------------------------------------

uint64_t engine_fn_method_foreignsummarizer_generate(uint64_t self, EngineBuffer request) {
  return by_handle<SummarizerProxy, wire::FfiSummaryRequest>(
      FutureKind::buffer, self, request, "request",
      [](SummarizerProxy& p, wire::FfiSummaryRequest value, Resolver r) {
        p.summarize(from_wire(std::move(value)), settle_text(std::move(r)));
      });
}

uint64_t engine_fn_method_foreignsummarizer_generate_with_progress(uint64_t self,
                                                                   EngineBuffer request,
                                                                   uint64_t progress) {
  return async_method(FutureKind::buffer, [&]() -> CallResult<FutureObject::Work> {
    Taken bytes = take_buffer(request);
    auto proxy = std::make_shared<SummarizerProxy>(self);
    // The caller hands its reference over, also when the request does not convert; the UI
    // side's object gets one of its own.
    auto reporter = consume_as<GenerationProgressObject>(progress, ObjectKind::kGenerationProgress);
    auto value = as_value<wire::FfiSummaryRequest>(bytes, "request");
    if (!value) return std::unexpected(std::move(value.error()));
    if (reporter == nullptr) {
      return std::unexpected(conversion_failure("progress", kStaleHandleText));
    }
    return [proxy, value = from_wire(std::move(*value)),
            reporter = std::move(reporter)](Resolver r) mutable {
      proxy->generate_with_progress(std::move(value), std::move(reporter),
                                    settle_text(std::move(r)));
    };
  });
}

uint64_t engine_fn_method_foreignsummarizer_cancel(uint64_t self, EngineBuffer request_id) {
  return by_handle<SummarizerProxy, std::string>(
      FutureKind::void_, self, request_id, "request_id",
      [](SummarizerProxy& p, std::string id, Resolver r) {
        p.cancel(std::move(id), settle_void(std::move(r)));
      });
}

}  // extern "C"

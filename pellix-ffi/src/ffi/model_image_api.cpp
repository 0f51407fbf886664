// The model image provider: its installation in the engine, and the provider called by handle
// from the UI side. An odd handle is the UI side's own object, reached back through its table,
// whose answer returns unchanged; an even one is a provider living in the engine, which gets the
// request read as its record.

#include "ffi/engine_methods.h"
#include "ffi/model_image_proxy.h"
#include "pellix_ffi.h"
#include "records/codec.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
namespace records = pellix::records;
using AnalysisE = pellix::core::AnalysisError;
using ModelImageProviderRef = std::shared_ptr<pellix::engine::ForeignModelImageProvider>;

namespace {

// A synchronous by-handle call, in the frame's order: every buffer is taken first, the handle
// the call owns is turned into its provider, the texts are converted in order, then `run`.
template <class Run, class... A>
void sync_by_handle(std::uint64_t self, EngineCallStatus* status, Run run, A... args) {
  guarded<void>(status, [&]() -> CallResult<void> {
    auto held = std::tuple{hold(args)...};
    ModelImageProviderRef provider = model_image_provider_of(self);
    if (provider == nullptr) return std::unexpected(conversion_failure("self", kStaleHandleText));
    auto values = convert_all(held);
    if (!values) return std::unexpected(std::move(values.error()));
    return std::apply([&](auto&... v) { return run(*provider, v...); }, *values);
  });
}

// An asynchronous by-handle call with one string argument: `run(provider, text, resolver)`.
template <class Run>
std::uint64_t async_by_handle(std::uint64_t self, EngineBuffer argument, std::string_view name,
                              Run run) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    Taken bytes = take_buffer(argument);
    ModelImageProviderRef provider = model_image_provider_of(self);
    if (provider == nullptr) return std::unexpected(conversion_failure("self", kStaleHandleText));
    auto text = as_string(bytes, name);
    if (!text) return std::unexpected(std::move(text.error()));
    return [provider, text = std::move(*text), run = std::move(run)](Resolver r) mutable {
      run(*provider, std::move(text), std::move(r));
    };
  });
}

}  // namespace

extern "C" {

// A refused provider goes with this call, which hands its handle back; the one installed before
// stays.
void engine_fn_method_enginehandle_install_model_image_provider(uint64_t self, uint64_t provider,
                                                                EngineCallStatus* status) {
  sync_method<void>(
      self, status,
      [](pellix::engine::Engine& e, HeldModelImageProvider::Value& images) {
        return api(e.install_model_image_provider(std::move(images)));
      },
      ModelImageProviderArg{provider, "provider"});
}

void engine_fn_method_foreignmodelimageprovider_retain_frame(uint64_t self, EngineBuffer owner_id,
                                                             EngineBuffer handle,
                                                             EngineCallStatus* status) {
  sync_by_handle(
      self, status,
      [](pellix::engine::ForeignModelImageProvider& p, std::string& owner,
         std::string& frame) -> CallResult<void> {
        auto retained = p.retain_frame(owner, frame);
        if (!retained) return std::unexpected(CallError::declared(to_wire(retained.error())));
        return {};
      },
      StringArg{owner_id, "owner_id"}, StringArg{handle, "handle"});
}

void engine_fn_method_foreignmodelimageprovider_release_frame(uint64_t self, EngineBuffer handle,
                                                              EngineCallStatus* status) {
  sync_by_handle(
      self, status,
      [](pellix::engine::ForeignModelImageProvider& p, std::string& frame) -> CallResult<void> {
        p.release_frame(frame);
        return {};
      },
      StringArg{handle, "handle"});
}

uint64_t engine_fn_method_foreignmodelimageprovider_prepare(uint64_t self, EngineBuffer request) {
  return async_by_handle(
      self, request, "request",
      [](pellix::engine::ForeignModelImageProvider& provider, std::string text, Resolver r) {
        if (auto* proxy = dynamic_cast<ModelImageProviderProxy*>(&provider)) {
          proxy->prepare_text(std::move(text), settle_void(std::move(r)));
          return;
        }
        auto settle = settle_void(std::move(r));
        auto request = records::read_json<records::ModelImageRequest>(text);
        if (!request) {
          settle(std::unexpected(AnalysisE::failed(request.error().text())));
          return;
        }
        provider.prepare(std::move(*request), std::move(settle));
      });
}

uint64_t engine_fn_method_foreignmodelimageprovider_cancel(uint64_t self, EngineBuffer request_id) {
  return async_by_handle(self, request_id, "request_id",
                         [](pellix::engine::ForeignModelImageProvider& p, std::string id,
                            Resolver r) { p.cancel(std::move(id), settle_void(std::move(r))); });
}

}  // extern "C"

/*
 * Carries the engine's model image calls to the UI side through a registered callback table, and
 * turns handles into providers. The two frame calls pass text buffers to a slot and read the
 * outcome from the status it filled, while prepare and cancel hand their completion to
 * call_with_text. The table is loaded again for each call, since a proxy can exist before one is
 * registered. A proxy owns its handle until its destructor frees it.
 */
#include "ffi/model_image_proxy.h"

#include "ffi/callback_outcome.h"
#include "ffi/engine_object.h"
#include "records/codec.h"

namespace pellix::ffi {
namespace {

constexpr std::string_view kModelImageInterface = "ForeignModelImageProvider";

// What a synchronous slot wrote into its status, read as a completion would be: a broken
// status or error buffer is a fault, never data.
CallbackOutcome sync_outcome(const EngineCallStatus& status) {
  CallbackOutcome out;
  // Taken before the code is examined, so the buffer is released on every path, even when a slot
  // reports success and leaves one behind.
  auto error = take_buffer(status.error_buf);
  if (status.code == 0) {
    out.code = 0;
  } else if (status.code != 1 && status.code != 2) {
    out.fault = "the callback reported the unknown status code " + std::to_string(status.code);
  } else if (!error) {
    out.fault = "the callback's error buffer is invalid: " + error.error();
  } else {
    out.code = status.code;
    out.error = std::move(*error);
  }
  return out;
}

}  // namespace

CallbackTableSlot<ForeignModelImageProviderVTable>& model_image_provider_table() {
  static CallbackTableSlot<ForeignModelImageProviderVTable> slot;
  return slot;
}

ModelImageProviderProxy::~ModelImageProviderProxy() {
  const auto* t = model_image_provider_table().load();
  if (t != nullptr && t->free != nullptr) t->free(handle_);
}

engine::AnalysisResult<void> ModelImageProviderProxy::retain_frame(std::string_view owner_id,
                                                                   std::string_view handle) {
  const auto* t = model_image_provider_table().load();
  if (t == nullptr || t->retain_frame == nullptr) {
    return std::unexpected(
        core::AnalysisError::failed(unregistered_text(kModelImageInterface, "retain_frame")));
  }
  EngineCallStatus status{0, {}};
  t->retain_frame(handle_, make_buffer(owner_id), make_buffer(handle), &status);
  if (auto error = outcome_error<wire::FfiAnalysisError>(sync_outcome(status))) {
    return std::unexpected(from_wire(*error));
  }
  return {};
}

void ModelImageProviderProxy::release_frame(std::string_view handle) {
  const auto* t = model_image_provider_table().load();
  if (t == nullptr || t->release_frame == nullptr) {
    log_ignored("a frame release before the model image provider's table was registered");
    return;
  }
  EngineCallStatus status{0, {}};
  t->release_frame(handle_, make_buffer(handle), &status);
  // The interface declares no error here; a UI side that reports one anyway is logged, and the
  // frame counts as released.
  if (sync_outcome(status).code != 0) log_ignored("a failure reported by release_frame");
}

void ModelImageProviderProxy::prepare_text(std::string request,
                                           engine::AnalysisCompletion<void> done) {
  call_with_text(model_image_provider_table(), &ForeignModelImageProviderVTable::prepare,
                 kModelImageInterface, "prepare", handle_, request, std::move(done), &void_handler);
}

void ModelImageProviderProxy::prepare(records::ModelImageRequest request,
                                      engine::AnalysisCompletion<void> done) {
  std::string text;
  // Writing the JSON may throw, and the caller is still owed its completion. The failure is
  // delivered here and the return keeps done from being used again.
  try {
    text = records::write_json(request);
  } catch (...) {
    done(std::unexpected(core::AnalysisError::failed(std::string(kInvalidImageRequestText))));
    return;
  }
  prepare_text(std::move(text), std::move(done));
}

void ModelImageProviderProxy::cancel(std::string request_id,
                                     engine::AnalysisCompletion<void> done) {
  call_with_text(model_image_provider_table(), &ForeignModelImageProviderVTable::cancel, kModelImageInterface,
                 "cancel", handle_, request_id, std::move(done), &void_handler);
}

std::shared_ptr<engine::ForeignModelImageProvider> model_image_provider_of(std::uint64_t handle) {
  // Parity decides without asking the UI side: 31 becomes a proxy at once, while 2 is looked up in
  // the engine's table. An odd handle therefore never gives null.
  if (handle % 2 == 1) return std::make_shared<ModelImageProviderProxy>(handle);
  // The lookup consumes the handle, so the same even handle cannot be resolved a second time.
  auto object = consume_as<ModelImageProviderObject>(handle, ObjectKind::kModelImageProvider);
  if (object == nullptr) return nullptr;
  return object->provider();
}

HeldModelImageProvider hold(ModelImageProviderArg argument) {
  // A stale handle is not reported here: the null provider is kept until convert, which can return
  // an error naming the argument.
  return {model_image_provider_of(argument.handle), argument.name};
}

CallResult<HeldModelImageProvider::Value> HeldModelImageProvider::convert() {
  if (provider == nullptr) return std::unexpected(conversion_failure(name, kStaleHandleText));
  // This copies the shared pointer, so the held argument keeps its own reference until it is
  // destroyed.
  return provider;
}

}  // namespace pellix::ffi

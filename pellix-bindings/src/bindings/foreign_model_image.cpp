/*
 * Gives the engine a table of C functions that forward its calls to a UI-side image provider. Each
 * slot lifts the engine's buffers into strings and finds the provider by its handle in the handle
 * map. Retaining and releasing a frame answer through the call status before the slot returns,
 * while preparing and cancelling go through async_entry with a completion.
 */
#include "bindings/foreign_model_image.h"

#include "bindings/callback_interface.h"
#include "bindings/callback_vtables.h"
#include "bindings/engine_call.h"

namespace pellix::bindings {
namespace {

using Provider = ForeignModelImageProvider;
using ImageE = wire::FfiAnalysisError;

// Three codes are used here: 0 for success with an empty buffer, 1 for the provider's own declared
// error, 2 for an unexpected failure described by a text.
void report(EngineCallStatus* status, std::int8_t code, EngineBuffer error) {
  status->code = code;
  status->error_buf = error;
}

// The synchronous slots answer through `status`; an object gone or an argument that does not
// lift is the call's unexpected failure, which the engine reads as a failed AI error.
void provider_retain_frame(std::uint64_t h, EngineBuffer owner_id, EngineBuffer frame_handle,
                           EngineCallStatus* status) {
  std::string owner = lift_string(owner_id);
  std::string frame = lift_string(frame_handle);
  // The map returns a copy of its reference and has let go of its lock by the time the provider
  // runs.
  auto object = handle_map_of<Provider>().get(h);
  if (!object) {
    return report(status, 2,
                  lower_string(BindingInternalError{
                      BindingInternalError::Kind::kUnexpectedStaleHandle,
                      {}}.description()));
  }
  auto retained = (**object).retain_frame(std::move(owner), std::move(frame));
  if (!retained) return report(status, 1, lower(retained.error()));
  report(status, 0, {0, 0, nullptr});
}

void provider_release_frame(std::uint64_t h, EngineBuffer frame_handle, EngineCallStatus* status) {
  std::string frame = lift_string(frame_handle);
  // Success is written before the lookup, so releasing through a stale handle is silently ignored.
  report(status, 0, {0, 0, nullptr});
  if (auto object = handle_map_of<Provider>().get(h)) (**object).release_frame(std::move(frame));
}

void provider_prepare(std::uint64_t h, EngineBuffer request, CallbackCompletionVoid done,
                      std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Provider, void, ImageE>(
      h, done, data, drop,
      [](Provider& o, Provider::R<void> r, std::string q) {
        o.prepare(std::move(q), std::move(r));
      },
      lift_string_argument(request));
}

void provider_cancel(std::uint64_t h, EngineBuffer request_id, CallbackCompletionVoid done,
                     std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Provider, void, ImageE>(
      h, done, data, drop,
      [](Provider& o, Provider::R<void> r, std::string i) { o.cancel(std::move(i), std::move(r)); },
      lift_string_argument(request_id));
}

}  // namespace

const ForeignModelImageProviderVTable* vtable_of_ForeignModelImageProvider() {
  // Filled by position, so the slots must keep the order of the struct's fields. The table is
  // never freed, so its pointer stays valid for the whole process.
  static const auto* table = new ForeignModelImageProviderVTable{
      &free_slot<Provider>,    &clone_slot<Provider>, &provider_retain_frame,
      &provider_release_frame, &provider_prepare,     &provider_cancel};
  return table;
}

}  // namespace pellix::bindings

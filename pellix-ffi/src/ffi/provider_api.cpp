// The inference provider methods of the engine object: the selectable targets, the providers'
// snapshots and executables, their logins, and the API keys of the two providers that take one.
// Snapshots and logins come from the engine as JSON texts already.

#include "ffi/engine_methods.h"
#include "inference/provider_operations.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
using pellix::engine::Engine;
namespace operations = pellix::inference::operations;
namespace wire = pellix::wire;

namespace {

// Used by both the set and the clear call, so the wire enum becomes the engine's own in one place.
// It runs inside their lambdas, after RecordArg has already turned the caller's buffer into an
// enum value.
operations::ApiKeyProvider from_wire(wire::FfiApiKeyProvider provider) {
  return from_wire_enum<operations::ApiKeyProvider>(provider);
}

}  // namespace

extern "C" {

EngineBuffer engine_fn_method_enginehandle_inference_targets(uint64_t self,
                                                             EngineCallStatus* status) {
  // The targets go through json_result, whereas the snapshots below are passed on as finished
  // text.
  return sync_method<EngineBuffer>(self, status,
                                   [](Engine& e) { return json_result(e.inference_targets()); });
}

EngineBuffer engine_fn_method_enginehandle_provider_snapshot(uint64_t self,
                                                             EngineBuffer provider_id,
                                                             EngineCallStatus* status) {
  // text_result takes whatever the engine answers for this one id, so this lambda needs no branch
  // of its own.
  return sync_method<EngineBuffer>(
      self, status, [](Engine& e, std::string& id) { return text_result(e.provider_snapshot(id)); },
      StringArg{provider_id, "provider_id"});
}

EngineBuffer engine_fn_method_enginehandle_provider_snapshots(uint64_t self,
                                                              EngineCallStatus* status) {
  return sync_method<EngineBuffer>(self, status, [](Engine& e) -> CallResult<EngineBuffer> {
    // The text goes straight to lower_string: listing the snapshots has no failure to pass on
    // here, unlike asking for one by id.
    return lower_string(e.provider_snapshots());
  });
}

void engine_fn_method_enginehandle_configure_provider(uint64_t self, EngineBuffer provider_id,
                                                      EngineBuffer executable,
                                                      EngineCallStatus* status) {
  // The arguments after the lambda fill its parameters by position: provider_id becomes id,
  // executable becomes path. Both are strings, so the compiler would not notice a swap.
  sync_method<void>(
      self, status,
      [](Engine& e, std::string& id, std::string& path) {
        return api(e.configure_provider(id, path));
      },
      StringArg{provider_id, "provider_id"}, StringArg{executable, "executable"});
}

void engine_fn_method_enginehandle_configure_codex(uint64_t self, EngineBuffer executable,
                                                   EngineCallStatus* status) {
  // Takes no provider id, because the engine call itself fixes which provider gets the path.
  sync_method<void>(
      self, status, [](Engine& e, std::string& path) { return api(e.configure_codex(path)); },
      StringArg{executable, "executable"});
}

// Returns a future's handle and has no status parameter, so a failure shows only when the future
// is completed. The kind is buffer, so the caller must complete and free it with the buffer
// functions, then free the text it gets.
uint64_t engine_fn_method_enginehandle_begin_provider_login(uint64_t self,
                                                            EngineBuffer provider_id) {
  return task_method(
      FutureKind::buffer, self,
      [](Engine& e, std::string& id) { return operations::begin_provider_login(e.state(), id); },
      kTextLowered, StringArg{provider_id, "provider_id"});
}

uint64_t engine_fn_method_enginehandle_cancel_provider_login(uint64_t self,
                                                             EngineBuffer provider_id,
                                                             EngineBuffer id) {
  // Here id names the login, not the provider. The lambda takes the provider first and the login
  // second, in the order of the StringArgs below.
  return task_method(
      FutureKind::void_, self,
      [](Engine& e, std::string& provider, std::string& login) {
        return operations::cancel_provider_login(e.state(), provider, login);
      },
      kNothingLowered, StringArg{provider_id, "provider_id"}, StringArg{id, "id"});
}

uint64_t engine_fn_method_enginehandle_logout_provider(uint64_t self, EngineBuffer provider_id) {
  // FutureKind::void_ and kNothingLowered belong together: the future completes without a value,
  // so a caller that wants the provider's new state has to ask for it separately.
  return task_method(
      FutureKind::void_, self,
      [](Engine& e, std::string& id) { return operations::logout_provider(e.state(), id); },
      kNothingLowered, StringArg{provider_id, "provider_id"});
}

uint64_t engine_fn_method_enginehandle_refresh_provider(uint64_t self, EngineBuffer provider_id) {
  // Lowered as text in a buffer future, like the login's start, so one call both refreshes and
  // brings back the result.
  return task_method(
      FutureKind::buffer, self,
      [](Engine& e, std::string& id) { return operations::refresh_provider(e.state(), id); },
      kTextLowered, StringArg{provider_id, "provider_id"});
}

uint64_t engine_fn_method_enginehandle_set_provider_api_key(uint64_t self, EngineBuffer provider,
                                                            EngineBuffer key) {
  return future_method(
      FutureKind::void_, self,
      [](Engine& e, wire::FfiApiKeyProvider& which, std::string& value) {
        // The key is moved into the engine call, so value must not be read after this line.
        return void_outcome(e.set_provider_api_key(from_wire(which), std::move(value)));
      },
      RecordArg<wire::FfiApiKeyProvider>{provider, "provider"}, StringArg{key, "key"});
}

uint64_t engine_fn_method_enginehandle_set_go_api_key(uint64_t self, EngineBuffer key) {
  return future_method(
      FutureKind::void_, self,
      [](Engine& e, std::string& value) {
        // The same engine call as the general setter with the provider fixed, so the caller sends
        // only the key and no enum record.
        return void_outcome(
            e.set_provider_api_key(operations::ApiKeyProvider::opencode_go, std::move(value)));
      },
      StringArg{key, "key"});
}

uint64_t engine_fn_method_enginehandle_clear_provider_api_key(uint64_t self,
                                                              EngineBuffer provider) {
  return future_method(
      FutureKind::void_, self,
      [](Engine& e, wire::FfiApiKeyProvider& which) {
        // Clearing is the setter called with nullopt. An empty string would not be the same: it
        // would reach the engine as a key that is present but has no characters.
        return void_outcome(e.set_provider_api_key(from_wire(which), std::nullopt));
      },
      RecordArg<wire::FfiApiKeyProvider>{provider, "provider"});
}

}  // extern "C"

// The API key stores: installed into the two HTTP model services, and called by handle from the
// UI side. An odd handle is the UI side's own store, reached back through its table, whose
// answer returns unchanged; an even one is a store living in the engine, whose failure is the
// one the providers see.

#include "ffi/callback_outcome.h"
#include "ffi/credential_proxy.h"
#include "ffi/engine_methods.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
using pellix::engine::Engine;
namespace operations = pellix::inference::operations;
namespace wire = pellix::wire;

namespace {

// The one message for any failed operation on an engine store, so callers cannot tell from it
// whether a read, a write or a removal failed.
constexpr std::string_view kStoreFailedText = "provider_credential_store_failed";

// Builds a declared error, which the UI side gets as a typed FfiAnalysisError, unlike the plain
// failure text that passed_through can fall back to.
CallError store_failed() {
  return CallError::declared(
      wire::FfiAnalysisError{wire::FfiAnalysisError::Kind::Failed, std::string(kStoreFailedText)});
}

// The UI side's own answer: its declared error as it was, or the failure it was.
CallError passed_through(const CallbackOutcome& outcome) {
  // Only code 1 with no fault text can hold a declared error. If its bytes decode, the error is
  // returned with its kind and message intact. If they do not, control falls through to the plain
  // failure below.
  if (outcome.code == 1 && outcome.fault.empty()) {
    wire::ReadError unread;
    if (auto error = wire::read_value<wire::FfiAnalysisError>(
            outcome.error.data(), outcome.error.size(), wire::Side::kEngine, &unread)) {
      return CallError::declared(*error);
    }
  }
  // Reached with any other code, with a fault text, or with undecodable error bytes. Only the
  // message survives here, and the fixed text stands in when outcome_error finds no error.
  const auto error = outcome_error<wire::FfiAnalysisError>(outcome);
  return CallError::failure(error ? error->message : std::string(kUnexpectedCallbackText));
}

// One by-handle call: `proxied(proxy)` for the UI side's store, `direct(store)` for an engine one.
template <class R, class Proxied, class Direct>
R by_handle(KeyStoreInterface interface, std::uint64_t self, EngineCallStatus* status,
            std::optional<EngineBuffer> key, Proxied proxied, Direct direct) noexcept {
  // The body returns its errors and leaves it to guarded to report them through status. As
  // by_handle is noexcept, an exception that got past guarded would end the process.
  return guarded<R>(status, [&]() -> CallResult<R> {
    // The buffer is taken before anything can fail, so it is taken even when the handle turns out
    // to be stale. Calls without a key use an empty one.
    Taken taken = key ? take_buffer(*key) : Taken(OwnedBytes());
    auto store = key_store_of(interface, self);
    // A handle that yields no store is reported as a bad argument named self, before the key is
    // even converted.
    if (store == nullptr) return std::unexpected(conversion_failure("self", kStaleHandleText));
    // Stays empty for read and remove. For write it is set before either branch runs.
    std::optional<std::string> text;
    if (key) {
      auto converted = as_string(taken, "key");
      if (!converted) return std::unexpected(std::move(converted.error()));
      text = std::move(*converted);
    }
    // The path is chosen by the store's real type, not by testing the handle's number. The proxy
    // pointer borrows from store, which lives until this lambda returns. The text is passed as an
    // lvalue so that the callee can move it out.
    if (auto* proxy = dynamic_cast<KeyStoreProxy*>(store.get())) return proxied(*proxy, text);
    return direct(*store, text);
  });
}

// Reads through whichever store the handle names. In the proxy branch the code is checked first,
// so that a declared error keeps its kind through passed_through.
template <KeyStoreInterface kInterface>
EngineBuffer read_by_handle(uint64_t self, EngineCallStatus* status) {
  return by_handle<EngineBuffer>(
      kInterface, self, status, std::nullopt,
      [](KeyStoreProxy& proxy, auto&) -> CallResult<EngineBuffer> {
        auto outcome = proxy.call(KeyStoreMethod::kRead, std::nullopt);
        if (outcome.code != 0) return std::unexpected(passed_through(outcome));
        // The call succeeded at this point, so an error here comes from reading the answer and is
        // reported as a failure, not as a declared error. An empty optional is a valid answer and
        // is lowered like any other.
        auto key = outcome_value<std::optional<std::string>, wire::FfiAnalysisError>(outcome);
        if (!key) return std::unexpected(CallError::failure(key.error().message));
        return lower(*key);
      },
      [](pellix::inference::ApiKeyCredentialStore& store, auto&) -> CallResult<EngineBuffer> {
        auto key = store.read();
        // Whatever the store reports is replaced by the common error.
        if (!key) return std::unexpected(store_failed());
        return lower(*key);
      });
}

// Passes the key on, so by_handle has converted it to text before either lambda is called.
template <KeyStoreInterface kInterface>
void write_by_handle(uint64_t self, EngineBuffer key, EngineCallStatus* status) {
  by_handle<void>(
      kInterface, self, status, key,
      [](KeyStoreProxy& proxy, std::optional<std::string>& text) -> CallResult<void> {
        auto outcome = proxy.call(KeyStoreMethod::kWrite, std::move(text));
        if (outcome.code != 0) return std::unexpected(passed_through(outcome));
        return {};
      },
      [](pellix::inference::ApiKeyCredentialStore& store,
         std::optional<std::string>& text) -> CallResult<void> {
        // The text is always set here because write passes a key, so the empty-string fallback
        // only serves to unwrap the optional.
        if (!store.write(std::move(text).value_or(std::string()))) {
          return std::unexpected(store_failed());
        }
        return {};
      });
}

// Passes no key and gives back no value, so the caller learns only success or an error.
template <KeyStoreInterface kInterface>
void remove_by_handle(uint64_t self, EngineCallStatus* status) {
  by_handle<void>(
      kInterface, self, status, std::nullopt,
      [](KeyStoreProxy& proxy, auto&) -> CallResult<void> {
        auto outcome = proxy.call(KeyStoreMethod::kRemove, std::nullopt);
        if (outcome.code != 0) return std::unexpected(passed_through(outcome));
        return {};
      },
      [](pellix::inference::ApiKeyCredentialStore& store, auto&) -> CallResult<void> {
        if (!store.remove()) return std::unexpected(store_failed());
        return {};
      });
}

operations::ApiKeyProvider from_wire_provider(wire::FfiApiKeyProvider provider) {
  return from_wire_enum<operations::ApiKeyProvider>(provider);
}

}  // namespace

extern "C" {

// The provider record and the store handle are converted before the lambda runs. The store is
// moved into the engine call, so keys must not be used after it.
void engine_fn_method_enginehandle_configure_api_key_credentials(uint64_t self,
                                                                 EngineBuffer provider,
                                                                 uint64_t store,
                                                                 EngineCallStatus* status) {
  sync_method<void>(
      self, status,
      [](Engine& e, wire::FfiApiKeyProvider& which, HeldKeyStore::Value& keys) {
        return api(e.configure_api_key_credentials(from_wire_provider(which), std::move(keys)));
      },
      RecordArg<wire::FfiApiKeyProvider>{provider, "provider"},
      KeyStoreArg{KeyStoreInterface::kApiKey, store, "store"});
}

// Reaches the same engine call as the method above, with the provider fixed, so there is no
// provider buffer to take. The handle is looked up as a kGo store, not a kApiKey one.
void engine_fn_method_enginehandle_configure_go_credentials(uint64_t self, uint64_t store,
                                                            EngineCallStatus* status) {
  sync_method<void>(
      self, status,
      [](Engine& e, HeldKeyStore::Value& keys) {
        return api(e.configure_api_key_credentials(operations::ApiKeyProvider::opencode_go,
                                                   std::move(keys)));
      },
      KeyStoreArg{KeyStoreInterface::kGo, store, "store"});
}

// The three methods from here differ from the kGo ones further down only in the template argument,
// which decides the interface under which self is looked up.
EngineBuffer engine_fn_method_foreignapikeycredentialstore_read(uint64_t self,
                                                                EngineCallStatus* status) {
  return read_by_handle<KeyStoreInterface::kApiKey>(self, status);
}

void engine_fn_method_foreignapikeycredentialstore_write(uint64_t self, EngineBuffer key,
                                                         EngineCallStatus* status) {
  write_by_handle<KeyStoreInterface::kApiKey>(self, key, status);
}

void engine_fn_method_foreignapikeycredentialstore_remove(uint64_t self, EngineCallStatus* status) {
  remove_by_handle<KeyStoreInterface::kApiKey>(self, status);
}

// Passes kGo, so self must be a handle of that interface.
EngineBuffer engine_fn_method_foreigngocredentialstore_read(uint64_t self,
                                                            EngineCallStatus* status) {
  return read_by_handle<KeyStoreInterface::kGo>(self, status);
}

void engine_fn_method_foreigngocredentialstore_write(uint64_t self, EngineBuffer key,
                                                     EngineCallStatus* status) {
  write_by_handle<KeyStoreInterface::kGo>(self, key, status);
}

void engine_fn_method_foreigngocredentialstore_remove(uint64_t self, EngineCallStatus* status) {
  remove_by_handle<KeyStoreInterface::kGo>(self, status);
}

}  // extern "C"

#include "ffi/credential_proxy.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ffi/callback_outcome.h"
#include "ffi/engine_object.h"

namespace pellix::ffi {
namespace {

using inference::http_api::CredentialStoreFailure;

constexpr std::string_view kMethodNames[] = {"read", "write", "remove"};
constexpr std::string_view kGivenUpText = "the key store did not answer in time";
constexpr std::string_view kStillHangingText = "the key store has not answered an earlier call yet";

std::atomic<std::int64_t>& wait_ms() {
  static std::atomic<std::int64_t> ms{20000};
  return ms;
}

// The slots of either table; both interfaces have one shape.
struct KeyStoreSlots {
  void (*free)(std::uint64_t) = nullptr;
  void (*read)(std::uint64_t, EngineBuffer*, EngineCallStatus*) = nullptr;
  void (*write)(std::uint64_t, EngineBuffer, void*, EngineCallStatus*) = nullptr;
  void (*remove)(std::uint64_t, void*, EngineCallStatus*) = nullptr;
};

template <class Table>
std::optional<KeyStoreSlots> slots_from(const Table* table) {
  if (table == nullptr) return std::nullopt;
  return KeyStoreSlots{table->free, table->read, table->write, table->remove};
}

std::optional<KeyStoreSlots> slots_of(KeyStoreInterface interface) {
  if (interface == KeyStoreInterface::kApiKey) return slots_from(api_key_store_table().load());
  return slots_from(go_store_table().load());
}

std::string_view interface_name(KeyStoreInterface interface) {
  return interface == KeyStoreInterface::kApiKey ? "ForeignApiKeyCredentialStore"
                                                 : "ForeignGoCredentialStore";
}

CallbackOutcome fault(std::string text) {
  CallbackOutcome out;
  out.code = 2;
  out.fault = std::move(text);
  return out;
}

// Takes what the UI side left in the status and the result; every buffer it handed over is
// taken (and so freed with the outcome), whatever the code says.
CallbackOutcome read_status(EngineCallStatus& status, EngineBuffer result, bool has_result) {
  CallbackOutcome out;
  auto error = take_buffer(status.error_buf);
  auto value = has_result ? take_buffer(result) : Taken(OwnedBytes());
  if (status.code == 0) {
    out.code = 0;
    if (!value) return fault("the key store's result buffer is invalid: " + value.error());
    out.value = std::move(*value);
    return out;
  }
  if (status.code != 1 && status.code != 2) {
    return fault("the key store reported the unknown status code " + std::to_string(status.code));
  }
  if (!error) return fault("the key store's error buffer is invalid: " + error.error());
  out.code = status.code;
  out.error = std::move(*error);
  return out;
}

// The shared state of one call between the engine thread that waits and the thread that calls
// the UI side.
struct PendingStoreCall {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;       // guarded by mutex
  bool given_up = false;   // guarded by mutex
  CallbackOutcome answer;  // guarded by mutex
};

}  // namespace

CallbackTableSlot<ForeignApiKeyCredentialStoreVTable>& api_key_store_table() {
  static CallbackTableSlot<ForeignApiKeyCredentialStoreVTable> slot;
  return slot;
}

CallbackTableSlot<ForeignGoCredentialStoreVTable>& go_store_table() {
  static CallbackTableSlot<ForeignGoCredentialStoreVTable> slot;
  return slot;
}

std::chrono::milliseconds key_store_wait() { return std::chrono::milliseconds(wait_ms().load()); }
void set_key_store_wait(std::chrono::milliseconds wait) { wait_ms().store(wait.count()); }

KeyStoreProxy::~KeyStoreProxy() {
  if (const auto slots = slots_of(interface_); slots && slots->free != nullptr) {
    slots->free(handle_);
  }
}

CallbackOutcome KeyStoreProxy::invoke(KeyStoreMethod method, std::optional<std::string> key) const {
  const auto slots = slots_of(interface_);
  const auto name = kMethodNames[static_cast<int>(method)];
  if (!slots) return fault(unregistered_text(interface_name(interface_), name));
  EngineCallStatus status{0, kEmptyBuffer};
  EngineBuffer result = kEmptyBuffer;
  switch (method) {
    case KeyStoreMethod::kRead:
      if (slots->read == nullptr) break;
      slots->read(handle_, &result, &status);
      return read_status(status, result, true);
    case KeyStoreMethod::kWrite:
      if (slots->write == nullptr) break;
      slots->write(handle_, make_buffer(key.value_or(std::string())), nullptr, &status);
      return read_status(status, result, false);
    case KeyStoreMethod::kRemove:
      if (slots->remove == nullptr) break;
      slots->remove(handle_, nullptr, &status);
      return read_status(status, result, false);
  }
  return fault(unregistered_text(interface_name(interface_), name));
}

CallbackOutcome KeyStoreProxy::call(KeyStoreMethod method, std::optional<std::string> key) {
  if (hanging_.load() > 0) return fault(std::string(kStillHangingText));
  auto pending = std::make_shared<PendingStoreCall>();
  try {
    std::thread([self = shared_from_this(), pending, method, key = std::move(key)]() mutable {
      CallbackOutcome answer = self->invoke(method, std::move(key));
      std::unique_lock lock(pending->mutex);
      if (pending->given_up) {
        lock.unlock();
        self->hanging_.fetch_sub(1);
        return;  // the late answer's buffers go with it
      }
      pending->answer = std::move(answer);
      pending->done = true;
      pending->answered.notify_one();
    }).detach();
  } catch (const std::exception& e) {
    return fault(std::string("the key store could not be called: ") + e.what());
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->answered.wait_for(lock, key_store_wait(), [&] { return pending->done; })) {
    pending->given_up = true;
    hanging_.fetch_add(1);
    return fault(std::string(kGivenUpText));
  }
  return std::move(pending->answer);
}

// Whatever the UI side reports, the engine learns only that the store failed: its message may
// name the keyring's state, and never reaches a provider's error text.
std::expected<std::optional<std::string>, CredentialStoreFailure> KeyStoreProxy::read() {
  auto key = outcome_value<std::optional<std::string>, wire::FfiAnalysisError>(
      call(KeyStoreMethod::kRead, std::nullopt));
  if (!key) return std::unexpected(CredentialStoreFailure{});
  return std::move(*key);
}

std::expected<void, CredentialStoreFailure> KeyStoreProxy::write(std::string key) {
  if (call(KeyStoreMethod::kWrite, std::move(key)).code != 0) {
    return std::unexpected(CredentialStoreFailure{});
  }
  return {};
}

std::expected<void, CredentialStoreFailure> KeyStoreProxy::remove() {
  if (call(KeyStoreMethod::kRemove, std::nullopt).code != 0) {
    return std::unexpected(CredentialStoreFailure{});
  }
  return {};
}

ObjectKind object_kind_of(KeyStoreInterface interface) {
  return interface == KeyStoreInterface::kApiKey ? ObjectKind::kApiKeyCredentialStore
                                                 : ObjectKind::kGoCredentialStore;
}

KeyStoreObject::KeyStoreObject(KeyStoreInterface interface,
                               std::shared_ptr<inference::ApiKeyCredentialStore> store)
    : Object(object_kind_of(interface)), store_(std::move(store)) {}

std::shared_ptr<inference::ApiKeyCredentialStore> key_store_of(KeyStoreInterface interface,
                                                               std::uint64_t handle) {
  if (handle % 2 == 1) return std::make_shared<KeyStoreProxy>(interface, handle);
  auto object = consume_as<KeyStoreObject>(handle, object_kind_of(interface));
  if (object == nullptr) return nullptr;
  return object->store();
}

HeldKeyStore hold(KeyStoreArg argument) {
  return {key_store_of(argument.interface, argument.handle), argument.name};
}

CallResult<HeldKeyStore::Value> HeldKeyStore::convert() {
  if (store == nullptr) return std::unexpected(conversion_failure(name, kStaleHandleText));
  return store;
}

}  // namespace pellix::ffi

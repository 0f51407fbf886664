#pragma once

// The engine's proxies of the UI side's API key stores, and the engine-side objects an even
// handle of those interfaces names. The two interfaces have one shape: `read`, `write` and
// `remove`, all synchronous.
//
// A synchronous callback blocks the thread that calls it, and a key store sits on the desktop's
// keyring, which may never answer (a locked keyring waiting on its prompt, a hung session bus).
// So the calls of each store are queued in a lane of their own, served in order by one caller
// thread at a time, and each call waits for its answer only so long: a call that does not answer
// in time fails, one given up before its turn never reaches the UI side, and a late answer is
// freed. The engine's tasks await their calls, so a hung keyring holds the one thread inside its
// call and delays the calls of its own lane, never another store's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "ffi/call_frame.h"
#include "ffi/callback_calls.h"
#include "ffi/handle_table.h"
#include "inference/http_api_provider.h"
#include "pellix_ffi.h"

namespace pellix::ffi {

enum class KeyStoreInterface : std::uint8_t { kApiKey, kGo };
enum class KeyStoreMethod : std::uint8_t { kRead, kWrite, kRemove };

CallbackTableSlot<ForeignApiKeyCredentialStoreVTable>& api_key_store_table();
CallbackTableSlot<ForeignGoCredentialStoreVTable>& go_store_table();

// How long a key store call waits for its answer; tests shorten it.
std::chrono::milliseconds key_store_wait();
void set_key_store_wait(std::chrono::milliseconds wait);

// Calls queued for the caller thread and not begun yet; for tests.
std::size_t queued_key_store_calls();

class KeyStoreProxy final : public inference::ApiKeyCredentialStore,
                            public std::enable_shared_from_this<KeyStoreProxy> {
 public:
  KeyStoreProxy(KeyStoreInterface interface, std::uint64_t handle)
      : interface_(interface), handle_(handle) {}
  ~KeyStoreProxy() override;
  KeyStoreProxy(const KeyStoreProxy&) = delete;
  KeyStoreProxy& operator=(const KeyStoreProxy&) = delete;

  // The UI side's answer as it crossed: code 0 with the read's optional key in `value`, code 1
  // with the lowered FfiAnalysisError, or code 2 with a failure text (also for a broken frame
  // and a call given up). `call` blocks the calling thread until then; `call_async` holds no
  // thread while it waits.
  CallbackOutcome call(KeyStoreMethod method, std::optional<std::string> key);
  asio::awaitable<CallbackOutcome> call_async(KeyStoreMethod method,
                                              std::optional<std::string> key);

  ReadResult read() override;
  ChangeResult write(std::string key) override;
  ChangeResult remove() override;
  // The pool goes unused: the caller thread runs the store call.
  asio::awaitable<ReadResult> read_async(asio::thread_pool& blocking) override;
  asio::awaitable<ChangeResult> write_async(asio::thread_pool& blocking, std::string key) override;
  asio::awaitable<ChangeResult> remove_async(asio::thread_pool& blocking) override;

  // Calls the UI side's slot on this thread and reads its answer.
  CallbackOutcome invoke(KeyStoreMethod method, std::optional<std::string> key) const;
  // The store the proxy calls: its calls are served in order, one at a time.
  std::pair<KeyStoreInterface, std::uint64_t> lane() const { return {interface_, handle_}; }

 private:
  const KeyStoreInterface interface_;
  const std::uint64_t handle_;
};

// A key store that lives in the engine, named by an even handle.
class KeyStoreObject final : public Object {
 public:
  KeyStoreObject(KeyStoreInterface interface,
                 std::shared_ptr<inference::ApiKeyCredentialStore> store);
  const std::shared_ptr<inference::ApiKeyCredentialStore>& store() const { return store_; }

 private:
  std::shared_ptr<inference::ApiKeyCredentialStore> store_;
};

ObjectKind object_kind_of(KeyStoreInterface interface);

// The store a handle names, taking over the handle's reference: an odd handle becomes the proxy
// of the UI side's object, an even one the engine-side store it names. Null for an even handle
// that names no live store of the interface.
std::shared_ptr<inference::ApiKeyCredentialStore> key_store_of(KeyStoreInterface interface,
                                                               std::uint64_t handle);

// A key store argument: its handle is taken over when the call begins, so a call that fails
// before its body still hands a UI handle back through the table.
struct KeyStoreArg {
  KeyStoreInterface interface;
  std::uint64_t handle;
  std::string_view name;
};
struct HeldKeyStore {
  using Value = std::shared_ptr<inference::ApiKeyCredentialStore>;
  Value store;
  std::string_view name;
  CallResult<Value> convert();
};
HeldKeyStore hold(KeyStoreArg argument);

}  // namespace pellix::ffi

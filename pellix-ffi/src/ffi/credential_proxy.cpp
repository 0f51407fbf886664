#include "ffi/credential_proxy.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <expected>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "ffi/callback_outcome.h"
#include "ffi/engine_object.h"
#include "runtime/pending.h"

namespace pellix::ffi {
namespace {

using inference::http_api::CredentialStoreFailure;

constexpr std::string_view kMethodNames[] = {"read", "write", "remove"};
constexpr std::string_view kGivenUpText = "the key store did not answer in time";
constexpr std::string_view kNotCalledText = "the key store could not be called: ";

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

// Calls to one store (one UI handle of one interface) are served in order, one at a time.
using LaneKey = std::pair<KeyStoreInterface, std::uint64_t>;

// One store call between its waiter and a caller thread. Whichever settles it first, the UI
// side's answer or the waiter giving up, decides its outcome; the other's is dropped.
struct StoreCall {
  StoreCall(std::shared_ptr<const KeyStoreProxy> proxy, KeyStoreMethod method,
            std::optional<std::string> key)
      : lane(proxy->lane()), proxy(std::move(proxy)), method(method), key(std::move(key)) {}

  void settle(CallbackOutcome outcome) {
    answer.complete(std::move(outcome));
    // Taken and let go, so a synchronous waiter between its check and its sleep hears this.
    { std::lock_guard lock(mutex); }
    settled.notify_all();
  }

  const LaneKey lane;
  // Keeps the UI side's handle alive until the call was served or withdrawn. The caller thread
  // lets it go before it settles the call.
  std::shared_ptr<const KeyStoreProxy> proxy;
  const KeyStoreMethod method;
  std::optional<std::string> key;  // moved out by the caller thread
  runtime::Pending<CallbackOutcome> answer;
  std::mutex mutex;
  std::condition_variable settled;
  // Where the call sits in its lane's queue; both guarded by the caller's mutex.
  std::list<std::shared_ptr<StoreCall>>::iterator place;
  bool queued = false;
};

thread_local bool t_on_caller_thread = false;

// The threads that call the UI side's stores. Each store has a lane, served by one thread at a
// time, so a store that never answers holds its own lane and the one thread inside it: the calls
// behind it in that lane run out their wait, while every other store (of this engine or another
// one in the process) is served by another thread. A thread whose lane runs dry serves the next
// lane waiting, stays as the one idle thread, or ends.
class StoreCaller {
 public:
  // Never destroyed: its detached threads may still sit in a store call at exit.
  static StoreCaller& instance() {
    static auto* caller = new StoreCaller();
    return *caller;
  }

  // Queues a call; the failure text when no thread could be started for its lane.
  std::expected<void, std::string> enqueue(std::shared_ptr<StoreCall> call) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      Lane& lane = lanes_[call->lane];
      if (!lane.served) {
        // Every lane waiting has a thread waiting for it, so that no lane waits behind another
        // one's call. A thread started is counted as waiting from here.
        if (idle_ <= ready_.size()) {
          try {
            std::thread([this] { serve(); }).detach();
          } catch (const std::exception& e) {
            if (lane.calls.empty()) lanes_.erase(call->lane);
            return std::unexpected(std::string(kNotCalledText) + e.what());
          }
          ++idle_;
        }
        lane.served = true;
        ready_.push_back(call->lane);
        wake = true;
      }
      lane.calls.push_back(call);
      call->place = std::prev(lane.calls.end());
      call->queued = true;
      ++queued_;
    }
    if (wake) work_.notify_one();
    return {};
  }

  // Takes a call out of its lane if it has not begun, so a call given up never reaches the UI
  // side and lets its key and handle go at once.
  void withdraw(StoreCall& call) {
    std::shared_ptr<StoreCall> removed;
    std::lock_guard lock(mutex_);
    if (!call.queued) return;
    call.queued = false;
    --queued_;
    removed = std::move(*call.place);
    lanes_[call.lane].calls.erase(call.place);
  }

  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
  }

 private:
  struct Lane {
    std::list<std::shared_ptr<StoreCall>> calls;
    bool served = false;  // a thread serves it or is about to
  };

  StoreCaller() = default;

  void serve() {
    pthread_setname_np(pthread_self(), "pellix-keys");
    t_on_caller_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return !ready_.empty(); });
      --idle_;
      const LaneKey key = ready_.front();
      ready_.pop_front();
      for (;;) {
        Lane& lane = lanes_[key];
        if (lane.calls.empty()) break;
        std::shared_ptr<StoreCall> call = std::move(lane.calls.front());
        lane.calls.pop_front();
        call->queued = false;
        --queued_;
        lock.unlock();
        auto outcome = run(*call);
        // The last reference to a by-handle call's proxy may go here, releasing its handle:
        // before the answer, so the UI side never sees its handle released after the call
        // returned (or after its process has begun to exit).
        call->proxy.reset();
        call->settle(std::move(outcome));
        call.reset();
        lock.lock();
      }
      lanes_.erase(key);
      // One idle thread is kept for the next call; the others end.
      if (idle_ > ready_.size()) return;
      ++idle_;
    }
  }

  static CallbackOutcome run(StoreCall& call) {
    try {
      return call.proxy->invoke(call.method, std::exchange(call.key, std::nullopt));
    } catch (const std::exception& e) {
      return fault(std::string(kNotCalledText) + e.what());
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::map<LaneKey, Lane> lanes_;   // guarded by mutex_: lanes with calls or a thread
  std::deque<LaneKey> ready_;       // guarded by mutex_: lanes waiting for a thread
  std::size_t idle_ = 0;            // guarded by mutex_: threads waiting for a lane
  std::size_t queued_ = 0;          // guarded by mutex_: calls in the lanes, not begun
};

void give_up(StoreCall& call) {
  StoreCaller::instance().withdraw(call);
  call.settle(fault(std::string(kGivenUpText)));
}

// Gives the call up when its awaiting task ends without the answer: the wait ran out, or the
// runtime was torn down with the task parked.
class GiveUpOnExit {
 public:
  explicit GiveUpOnExit(std::shared_ptr<StoreCall> call) : call_(std::move(call)) {}
  ~GiveUpOnExit() { give_up(*call_); }
  GiveUpOnExit(const GiveUpOnExit&) = delete;
  GiveUpOnExit& operator=(const GiveUpOnExit&) = delete;

 private:
  std::shared_ptr<StoreCall> call_;
};

std::expected<std::optional<std::string>, CredentialStoreFailure> read_key_answer(
    const CallbackOutcome& outcome) {
  auto key = outcome_value<std::optional<std::string>, wire::FfiAnalysisError>(outcome);
  if (!key) return std::unexpected(CredentialStoreFailure{});
  return std::move(*key);
}

std::expected<void, CredentialStoreFailure> change_answer(const CallbackOutcome& outcome) {
  if (outcome.code != 0) return std::unexpected(CredentialStoreFailure{});
  return {};
}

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

std::size_t queued_key_store_calls() { return StoreCaller::instance().queued(); }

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
  // A store that calls a store back from inside its own call is served at once: queued behind
  // itself it could only run out its wait.
  if (t_on_caller_thread) return invoke(method, std::move(key));
  auto call = std::make_shared<StoreCall>(shared_from_this(), method, std::move(key));
  if (auto queued = StoreCaller::instance().enqueue(call); !queued) {
    return fault(std::move(queued.error()));
  }
  {
    std::unique_lock lock(call->mutex);
    call->settled.wait_for(lock, key_store_wait(), [&] { return call->answer.is_done(); });
  }
  give_up(*call);
  return call->answer.take();
}

asio::awaitable<CallbackOutcome> KeyStoreProxy::call_async(KeyStoreMethod method,
                                                           std::optional<std::string> key) {
  auto call = std::make_shared<StoreCall>(shared_from_this(), method, std::move(key));
  if (auto queued = StoreCaller::instance().enqueue(call); !queued) {
    co_return fault(std::move(queued.error()));
  }
  const GiveUpOnExit guard(call);
  asio::steady_timer limit(co_await asio::this_coro::executor, key_store_wait());
  limit.async_wait([call](asio::error_code ec) {
    if (!ec) give_up(*call);
  });
  co_await call->answer.wait();
  limit.cancel();
  co_return call->answer.take();
}

// Whatever the UI side reports, the engine learns only that the store failed: its message may
// name the keyring's state, and never reaches a provider's error text.
KeyStoreProxy::ReadResult KeyStoreProxy::read() {
  return read_key_answer(call(KeyStoreMethod::kRead, std::nullopt));
}

KeyStoreProxy::ChangeResult KeyStoreProxy::write(std::string key) {
  return change_answer(call(KeyStoreMethod::kWrite, std::move(key)));
}

KeyStoreProxy::ChangeResult KeyStoreProxy::remove() {
  return change_answer(call(KeyStoreMethod::kRemove, std::nullopt));
}

asio::awaitable<KeyStoreProxy::ReadResult> KeyStoreProxy::read_async(asio::thread_pool&) {
  co_return read_key_answer(co_await call_async(KeyStoreMethod::kRead, std::nullopt));
}

asio::awaitable<KeyStoreProxy::ChangeResult> KeyStoreProxy::write_async(asio::thread_pool&,
                                                                        std::string key) {
  co_return change_answer(co_await call_async(KeyStoreMethod::kWrite, std::move(key)));
}

asio::awaitable<KeyStoreProxy::ChangeResult> KeyStoreProxy::remove_async(asio::thread_pool&) {
  co_return change_answer(co_await call_async(KeyStoreMethod::kRemove, std::nullopt));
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

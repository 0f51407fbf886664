// The UI side's API key store as the engine calls it through the binding, a store in memory
// behind the callback table:
//   BM_KeyStoreReadByHandle  a read by the UI store's handle through the exported function, the
//                            store answering at once: the hand-over to the thread that calls the
//                            store, the call and the answer back
//   BM_PendingKeyStoreReads  256 such reads, each from a UI thread of its own, waiting on a store
//                            that does not answer until released: counter threads_held (the
//                            most threads the process held beyond the 256 callers)
// Counter calls_per_second on each.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ffi/credential_proxy.h"
#include "ffi/engine_buffers.h"
#include "ffi/testing/process_counts.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace {

using namespace pellix::ffi;
namespace wire = pellix::wire;

void drop(EngineBuffer buffer) {
  EngineCallStatus status{};
  if (buffer.data != nullptr) engine_buffer_free(buffer, &status);
}

// The UI side's store: one key, answered at once unless held.
struct Store {
  static inline std::mutex mutex;
  static inline std::condition_variable released;
  static inline bool held = false;
  static inline std::atomic<int> entered{0};

  static void hold(bool hold) {
    {
      std::lock_guard lock(mutex);
      held = hold;
    }
    if (!hold) released.notify_all();
  }

  static void free_handle(std::uint64_t) {}
  static std::uint64_t clone_handle(std::uint64_t h) { return h; }
  static void read(std::uint64_t, EngineBuffer* result, EngineCallStatus*) {
    ++entered;
    {
      std::unique_lock lock(mutex);
      released.wait(lock, [] { return !held; });
    }
    static const std::vector<std::uint8_t> key =
        wire::write_value(std::optional<std::string>("sk-bench-key-0123456789"));
    *result = make_buffer(std::span<const std::uint8_t>(key));
  }
  static void write(std::uint64_t, EngineBuffer key, void*, EngineCallStatus*) {
    drop(key);
  }
  static void remove(std::uint64_t, void*, EngineCallStatus*) {}
  static void install() {
    static const ForeignApiKeyCredentialStoreVTable table{&free_handle, &clone_handle, &read,
                                                          &write, &remove};
    register_callback_vtable_foreignapikeycredentialstore(&table);
  }
};

void read_by_handle(benchmark::State* state) {
  EngineCallStatus status{};
  const EngineBuffer key = engine_fn_method_foreignapikeycredentialstore_read(1, &status);
  if (status.code != 0 && state != nullptr) state->SkipWithError("the read failed");
  drop(key);
  drop(status.error_buf);
}

void BM_KeyStoreReadByHandle(benchmark::State& state) {
  Store::install();
  for (auto _ : state) read_by_handle(&state);
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeyStoreReadByHandle)->UseRealTime();

void BM_PendingKeyStoreReads(benchmark::State& state) {
  constexpr int kCalls = 256;
  Store::install();
  set_key_store_wait(std::chrono::minutes(5));
  double threads_held = 0;
  for (auto _ : state) {
    Store::hold(true);
    Store::entered = 0;
    const std::size_t before = pellix::ffi::testing::process_threads();
    std::atomic<int> calling{0};
    std::vector<std::thread> callers;
    callers.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&calling] {
        ++calling;
        read_by_handle(nullptr);
      });
    }
    while (calling.load() < kCalls || Store::entered.load() == 0) std::this_thread::yield();
    // The calls settle into their waits; the most threads seen meanwhile is what they hold.
    std::size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
      most = std::max(most, pellix::ffi::testing::process_threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Store::hold(false);
    for (auto& caller : callers) caller.join();
    threads_held = static_cast<double>(most) - static_cast<double>(before) - kCalls;
  }
  state.counters["threads_held"] = threads_held;
  state.counters["calls_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCalls, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PendingKeyStoreReads)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

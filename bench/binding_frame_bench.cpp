// The binding's call frame against the plain calls it stands in for:
//   BM_PlainCopy            a plain function taking 1 KiB and returning a copy of it
//   BM_FrameNoOp            the same through the frame: the UI side lends 1 KiB to
//                           engine_buffer_from_bytes, the frame takes the buffer, runs the no-op
//                           body in its failure guard and lowers a 1 KiB result, the UI side frees
//                           it (aim: within 3x of BM_PlainCopy)
//   BM_ExportedHandleCall   a real exported method with a 1 KiB string argument on a live engine
//                           handle (handle clone, table lookup, engine call), for scale
//   BM_FutureRoundTrip      an asynchronous call: a future whose work runs on a binding worker,
//                           polled, woken, polled again, completed and freed
//   BM_AsioPostRoundTrip    a post to an io_context thread and the answer back, the same shape
//   BM_FutureWakerRoundTrip an asynchronous call the way the engine answers one: polled, its
//                           work posted to an io_context thread that settles it and wakes the
//                           poller through the continuation, polled again, completed and freed
//                           (aim: within 3x of BM_AsioPostRoundTrip)
//   BM_EngineCallRoundTrip  a real asynchronous export on a live engine (retry_save of an id that
//                           names nothing, answered NotFound), polled to its end, completed, freed
//   BM_PendingNextCalls     10,000 subscriptions of a live engine, each with a `next` polled and
//                           waiting: counters threads_held (threads the process gained) and
//                           bytes_per_call (resident memory gained, per waiting call)
// Counter calls_per_second on each.

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/call_frame.h"
#include "ffi/engine_buffers.h"
#include "ffi/engine_future.h"
#include "ffi/testing/process_counts.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace {

using namespace pellix::ffi;

const std::vector<std::uint8_t>& kilobyte() {
  static const std::vector<std::uint8_t> bytes(1024, 0x5A);
  return bytes;
}

[[gnu::noinline]] std::vector<std::uint8_t> plain_copy(const std::uint8_t* data, std::size_t n) {
  return std::vector<std::uint8_t>(data, data + n);
}

void BM_PlainCopy(benchmark::State& state) {
  const auto& in = kilobyte();
  for (auto _ : state) {
    auto out = plain_copy(in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainCopy);

// The body of an exported method that takes one string and returns it.
[[gnu::noinline]] EngineBuffer no_op_export(EngineBuffer argument, EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    Taken bytes = take_buffer(argument);
    if (!bytes) return std::unexpected(conversion_failure("argument", bytes.error()));
    return make_buffer(bytes->span());
  });
}

void BM_FrameNoOp(benchmark::State& state) {
  const auto& in = kilobyte();
  for (auto _ : state) {
    EngineCallStatus status{};
    EngineBuffer argument = engine_buffer_from_bytes(
        EngineBytes{static_cast<std::int32_t>(in.size()), in.data()}, &status);
    EngineBuffer result = no_op_export(argument, &status);
    benchmark::DoNotOptimize(result.data);
    engine_buffer_free(result, &status);
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameNoOp);

struct NoCodec {
  static void free_handle(std::uint64_t) {}
  static std::uint64_t clone_handle(std::uint64_t h) { return h; }
  static const ForeignAudioCodecVTable* table() {
    static const ForeignAudioCodecVTable t{&free_handle, &clone_handle, nullptr, nullptr, nullptr,
                                           nullptr,      nullptr,       nullptr, nullptr};
    return &t;
  }
};

// An engine opened through the constructor's export in a fresh folder; 0 (the benchmark skipped)
// when it did not open.
std::uint64_t open_engine(benchmark::State& state, const std::filesystem::path& dir) {
  register_callback_vtable_foreignaudiocodec(NoCodec::table());
  std::filesystem::remove_all(dir);
  EngineCallStatus status{};
  const std::optional<pellix::wire::CallbackHandle> none;
  const auto lowered = [](const auto& v) {
    const auto bytes = pellix::wire::write_value(v);
    return make_buffer(std::span<const std::uint8_t>(bytes));
  };
  const std::uint64_t engine = engine_fn_constructor_enginehandle_new(
      lowered(pellix::wire::FfiEngineConfig{dir.string(), pellix::wire::FfiAppEnvironment::Dev}),
      1, lowered(none), lowered(none), &status);
  if (status.code == 0) return engine;
  state.SkipWithError("engine did not open");
  return 0;
}

void BM_ExportedHandleCall(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "pellix-binding-bench";
  const std::uint64_t engine = open_engine(state, dir);
  if (engine == 0) return;
  EngineCallStatus status{};
  const auto& in = kilobyte();
  for (auto _ : state) {
    const std::uint64_t self = engine_fn_clone_enginehandle(engine, &status);
    EngineBuffer lease = engine_buffer_from_bytes(
        EngineBytes{static_cast<std::int32_t>(in.size()), in.data()}, &status);
    engine_fn_method_enginehandle_release_media(self, lease, &status);
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  engine_fn_free_enginehandle(engine, &status);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ExportedHandleCall);

struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  int code = -1;
  static void continuation(std::uint64_t data, std::int8_t code) {
    auto* self = reinterpret_cast<Waiter*>(data);
    std::lock_guard lock(self->mutex);
    self->code = code;
    self->changed.notify_one();
  }
  int wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return code >= 0; });
    return std::exchange(code, -1);
  }
};

// Polls a void future until ready, completes it and frees it.
void drive_to_end(Waiter& waiter, std::uint64_t future) {
  do {
    engine_future_poll_void(future, &Waiter::continuation,
                            reinterpret_cast<std::uint64_t>(&waiter));
  } while (waiter.wait() != 0);
  EngineCallStatus status{};
  engine_future_complete_void(future, &status);
  engine_future_free_void(future);
}

void BM_FutureRoundTrip(benchmark::State& state) {
  Waiter waiter;
  for (auto _ : state) {
    const std::uint64_t future =
        start_future(FutureKind::void_, on_worker([](const Resolver&) -> Outcome { return Lowered{}; }));
    drive_to_end(waiter, future);
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FutureRoundTrip)->UseRealTime();

// An io_context run by a thread of its own for as long as it lives.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  ~IoThread() {
    guard.reset();
    runner.join();
  }
};

void BM_AsioPostRoundTrip(benchmark::State& state) {
  IoThread thread;
  auto& io = thread.io;
  Waiter waiter;
  for (auto _ : state) {
    asio::post(io, [&] { Waiter::continuation(reinterpret_cast<std::uint64_t>(&waiter), 0); });
    waiter.wait();
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AsioPostRoundTrip)->UseRealTime();

void BM_FutureWakerRoundTrip(benchmark::State& state) {
  IoThread thread;
  auto& io = thread.io;
  Waiter waiter;
  for (auto _ : state) {
    const std::uint64_t future = start_future(FutureKind::void_, [&io](Resolver resolver) {
      asio::post(io, [resolver] { resolver.resolve(Lowered{}); });
    });
    drive_to_end(waiter, future);
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FutureWakerRoundTrip)->UseRealTime();

void BM_EngineCallRoundTrip(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "pellix-binding-bench-calls";
  const std::uint64_t engine = open_engine(state, dir);
  if (engine == 0) return;
  EngineCallStatus status{};
  Waiter waiter;
  const auto data = reinterpret_cast<std::uint64_t>(&waiter);
  const std::uint8_t id[] = {'n', 'o', 'n', 'e'};
  for (auto _ : state) {
    const std::uint64_t future = engine_fn_method_enginehandle_retry_save(
        engine_fn_clone_enginehandle(engine, &status),
        engine_buffer_from_bytes(EngineBytes{sizeof id, id}, &status));
    do {
      engine_future_poll_buffer(future, &Waiter::continuation, data);
    } while (waiter.wait() != 0);
    engine_buffer_free(engine_future_complete_buffer(future, &status), &status);
    engine_buffer_free(status.error_buf, &status);
    status = EngineCallStatus{};
    engine_future_free_buffer(future);
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  engine_fn_free_enginehandle(engine, &status);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EngineCallRoundTrip)->UseRealTime();

void ignore_continuation(std::uint64_t, std::int8_t) {}

void BM_PendingNextCalls(benchmark::State& state) {
  constexpr std::size_t kCalls = 10'000;
  const auto dir = std::filesystem::temp_directory_path() / "pellix-binding-bench-pending";
  const std::uint64_t engine = open_engine(state, dir);
  if (engine == 0) return;
  EngineCallStatus status{};
  double threads_held = 0;
  double bytes_per_call = 0;
  for (auto _ : state) {
    std::vector<std::uint64_t> subscriptions;
    std::vector<std::uint64_t> futures;
    subscriptions.reserve(kCalls);
    futures.reserve(kCalls);
    const std::size_t threads_before = pellix::ffi::testing::process_threads();
    const std::size_t bytes_before = pellix::ffi::testing::resident_bytes();
    for (std::size_t i = 0; i < kCalls; ++i) {
      subscriptions.push_back(engine_fn_method_enginehandle_subscribe(
          engine_fn_clone_enginehandle(engine, &status), &status));
      futures.push_back(engine_fn_method_enginesubscription_next(
          engine_fn_clone_enginesubscription(subscriptions.back(), &status)));
      engine_future_poll_buffer(futures.back(), &ignore_continuation, 0);
    }
    threads_held = static_cast<double>(pellix::ffi::testing::process_threads() - threads_before);
    bytes_per_call = static_cast<double>(pellix::ffi::testing::resident_bytes() - bytes_before) /
                     static_cast<double>(kCalls);
    for (std::size_t i = 0; i < kCalls; ++i) {
      engine_future_free_buffer(futures[i]);
      engine_fn_free_enginesubscription(subscriptions[i], &status);
    }
  }
  state.counters["threads_held"] = threads_held;
  state.counters["bytes_per_call"] = bytes_per_call;
  engine_fn_free_enginehandle(engine, &status);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PendingNextCalls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// A no-op job through submit, admission, run and settle, against a bare asio::post round trip on
// the same runtime, measured in one run: jobs per second, posts per second and their ratio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace {

using namespace pellix;
using Clock = std::chrono::steady_clock;

// Divides evenly by each driver count registered below (1, 4, 16, 64), so no jobs are lost to
// rounding: 64 drivers take 400 each.
constexpr int kTotal = 25600;  // jobs (or posts) per iteration, spread over the drivers

// Each co_await suspends the coroutine until the executor runs the posted handler, so one driver
// has one post in flight at a time. The arguments are taken by value because the detached
// coroutine outlives the call that made it.
asio::awaitable<void> post_driver(asio::io_context::executor_type executor, int count,
                                  std::shared_ptr<std::atomic<int>> left,
                                  std::shared_ptr<std::promise<void>> done) {
  for (int i = 0; i < count; ++i) co_await asio::post(executor, asio::use_awaitable);
  // Only the driver that brings the count to zero fulfils the promise; setting it twice would
  // throw.
  if (--*left == 0) done->set_value();
}

asio::awaitable<void> job_driver(std::shared_ptr<jobs::JobRegistry> registry, int count,
                                 std::shared_ptr<std::atomic<int>> left,
                                 std::shared_ptr<std::promise<void>> done) {
  for (int i = 0; i < count; ++i) {
    jobs::request::AudioCapture request{"bench", {}, nullptr, nullptr, nullptr};
    // Subscribe before the request is moved into submit, while its cancellation member is still
    // ours to read.
    auto settled = request.cancellation.settled.subscribe();
    auto reply = registry->submit(std::move(request));
    // Abort rather than return early: a driver that left without its decrement would keep
    // seconds_for waiting forever.
    if (!reply) std::abort();
    auto settling = jobs::JobRegistry::run_settled(std::move(*reply), std::move(settled));
    auto result = co_await std::move(settling);
    if (!result) std::abort();
  }
  if (--*left == 0) done->set_value();
}

template <class Spawn>
double seconds_for(runtime::Runtime& runtime, int drivers, Spawn spawn) {
  // The count is full before the first spawn, so a driver that finishes early cannot end the wait
  // while others are still to start.
  auto left = std::make_shared<std::atomic<int>>(drivers);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  const auto start = Clock::now();
  for (int d = 0; d < drivers; ++d) runtime::spawn_detached(runtime.executor(), spawn(left, done));
  // Blocks the benchmark's thread, so the drivers must run on the runtime's own threads. The time
  // measured includes spawning them.
  finished.wait();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_NoOpJobAgainstBarePost(benchmark::State& state) {
  database::ScratchDirectory dir;
  auto noop = [](jobs::JobRequest, jobs::JobContext) -> asio::awaitable<jobs::JobResult> {
    co_return jobs::JobOutput{};
  };
  auto engine = engine::Engine::open(engine::testing::config_for(dir.path() / "library"),
                                     std::make_shared<engine::testing::UnusedAudioCodec>(),
                                     nullptr, nullptr, engine::EngineHooks{noop});
  if (!engine) {
    state.SkipWithError(engine.error().text().c_str());
    return;
  }
  auto& runtime = *engine->runtime();
  auto registry = engine->state()->jobs();
  auto executor = runtime.context().get_executor();
  // Drivers run their jobs one after another, several drivers at once.
  const int drivers = static_cast<int>(state.range(0));
  const int count = kTotal / drivers;
  double post_seconds = 0;
  double job_seconds = 0;
  for (auto _ : state) {
    // The reference captures serve only the call to the lambda; the coroutine gets its own copies.
    post_seconds += seconds_for(runtime, drivers, [&](auto left, auto done) {
      return post_driver(executor, count, left, done);
    });
    job_seconds += seconds_for(runtime, drivers, [&](auto left, auto done) {
      return job_driver(registry, count, left, done);
    });
  }
  // Counts what the drivers really ran, which stays right if the division above ever rounds down.
  const double per_iteration = static_cast<double>(drivers) * count;
  const double total = per_iteration * static_cast<double>(state.iterations());
  state.counters["jobs_per_s"] = total / job_seconds;
  state.counters["posts_per_s"] = total / post_seconds;
  // Time per job over time per post, as both ran equally often: 2 s against 0.5 s gives 4.
  state.counters["job_over_post"] = job_seconds / post_seconds;
  engine->shutdown();
}
// The benchmark's own time covers posts and jobs together; the counters tell them apart.
BENCHMARK(BM_NoOpJobAgainstBarePost)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

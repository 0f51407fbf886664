// The quit's look for captures still awaiting a keep-or-discard answer, in Qt's offscreen
// platform and without a sound server.
//
// BM_QuitUndecidedCaptures/0 and /1: the capture library's settling at quit (the step of the
// quit that reads the library) over an empty library (0) and over 10,000 recordings, 2,000
// screenshots and 500 manual inputs (1), none of them undecided, side by side: from the call to
// its answer, once the window's model is ready. Aim: the large library within 1.5x of the empty
// one.
//
// BM_QuitWholeListRead/0 and /1: the read the settling made before it asked the engine for the
// undecided captures alone: the whole capture list, as the engine client's typed items.
//
// On a shared machine (load about 15 on 8 cores), pinned to one core, medians of five runs of 20
// iterations: the settling reads /0 0.093 ms and /1 0.121 ms; the whole list it read before, /0
// 0.039 ms and /1 82.9 ms.

#include <benchmark/benchmark.h>

#include <chrono>

#include "app_bench_start.h"

namespace {

using namespace pellix;
using Clock = std::chrono::steady_clock;


// Opens the application's model over the empty (0) or the large library and times `step` once
// per iteration; `step` answers whether it succeeded.
template <class Step>
void time_over_library(benchmark::State& state, Step step) {
  bench::offscreen_application("app-quit-bench");
  const bool large = state.range(0) != 0;
  const bench::OpenedLibrary library(large ? bench::kLargeRecordings : 0, large ? bench::kLargeScreenshots : 0,
                                     large ? bench::kLargeManualInputs : 0);
  if (!library.filled) {
    state.SkipWithError("could not fill the library");
    return;
  }
  app::AppModel model(library.settings(), bench::app_dependencies(library.library()));
  model.start();
  const std::size_t recordings = large ? bench::kLargeRecordings : 0;
  if (!bench::spin_until([&] {
        return model.is_ready() && !model.recovering() &&
               model.recording().recordings().size() == recordings;
      })) {
    state.SkipWithError("the library did not open");
    return;
  }
  // The start's own reads end first.
  bench::spin_for(std::chrono::milliseconds(300));
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool done = step(model);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!done) {
      state.SkipWithError("the step failed");
      break;
    }
    state.SetIterationTime(ms / 1000);
  }
  QCoro::waitFor(model.prepare_for_termination());
}

void BM_QuitUndecidedCaptures(benchmark::State& state) {
  time_over_library(state, [](app::AppModel& model) {
    return QCoro::waitFor(model.library().resolve_for_shutdown());
  });
}
BENCHMARK(BM_QuitUndecidedCaptures)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

void BM_QuitWholeListRead(benchmark::State& state) {
  time_over_library(state, [](app::AppModel& model) {
    return model.client()->capture_items().result().has_value();
  });
}
BENCHMARK(BM_QuitWholeListRead)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

}  // namespace

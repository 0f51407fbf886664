// One capture's change in the whole window, over an empty library (0) and over 10,000 recordings,
// 2,000 screenshots and 500 manual inputs (1), side by side, in Qt's offscreen platform without a
// sound server. The window shows the screen section; the captures changed are screenshots the
// bench takes through the engine first, the same in both libraries.
//
// BM_DeleteOneCapture/0 and /1: the sidebar's delete of one screenshot, from the call to the end
// of the library's discard.
// BM_DecideOneCapture/<library>/<keep>: the answer to one screenshot's keep-or-discard question,
// keep (1) or discard (0), from the confirmation to its end.
//
// Each iteration's wall time is the benchmark's time; the counters are the medians over the
// iterations of that wall time (wall_ms) and of the process's CPU time over it and the quarter
// second after, in which the engine's announcements of the change are handled (cpu_ms). Aim: the
// large library within about the empty one's cost.
//
// BM_JobActivityRead/0 and /1: the engine's job activity read once, as the window reads it
// after a change of the jobs, with nothing running.
//
// Pinned to one core of a shared machine (load 13 to 30 on 8 cores), medians of seven, empty ->
// large library. Before, when each change read the recordings, the whole capture list and the
// manual inputs again: delete 55 -> 419 ms wall, 30 -> 514 ms CPU; keep 17 -> 323 ms wall,
// 18 -> 296 ms CPU; discard 23 -> 634 ms wall, 33 -> 614 ms CPU. Reading the changed capture
// alone, with the job activity joined to the engine's own announcement: delete 60 -> 70 ms wall,
// 25 -> 105 ms CPU; keep 15 -> 54 ms wall, 16 -> 83 ms CPU; discard 29 -> 72 ms wall,
// 36 -> 134 ms CPU.
// The job activity then listed every owner of the library at each change of the jobs (the
// removal of a deleted capture's media is one): 0.1 -> 39 ms a read. Reading only the owners it
// names: 0.1 -> 0.13 ms. Side by side (one core, load 7 to 25, medians of five runs of the
// above), large library, the old read -> this one: delete 72 -> 62 ms wall, 106 -> 63 ms CPU;
// keep 60 -> 41 ms wall, 111 -> 42 ms CPU; discard 63 -> 65 ms wall, 156 -> 81 ms CPU (empty:
// 17 to 32 ms wall, 18 to 29 ms CPU either way).
// Each change then still walked the library several times over: the AI worker's pass, woken by
// the change, copied the engine's whole recording table and read every recording to find the
// few with settings of their own; the AI overview of the owner resolved each provider model
// against a fresh copy of the provider's list (the square of the list, slower still in the large
// library's heap); every model change looked the selected item up by walking all items, copied
// the 10,000 recordings to place one, copied the items to pass over the one being discarded and
// made the sidebar walk every item again. The timed changes now also start after the engine's
// sweep of leftover work folders two seconds after the open, which fell into the first ones.
// Side by side (two cores, load 15 to 26, medians of three alternating runs of the above),
// before -> after, empty | large: delete 41 | 108 -> 32 | 27 ms wall, 22 | 92 -> 21 | 21 ms
// CPU; keep 42 | 54 -> 26 | 21 ms wall, 21 | 53 -> 17 | 18 ms CPU; discard 30 | 91 -> 29 | 43 ms
// wall, 37 | 127 -> 27 | 30 ms CPU. What is left of the large library's discard is mostly the
// engine's removal of the media and rows, whose wall time follows the disk.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app_bench_start.h"
#include "bindings/testing/one_pixel_png.h"
#include "median.h"
#include "models/testing/engine_models.h"
#include "process_cpu.h"
#include "views/main_window.h"

namespace {

using namespace pellix;
using Clock = std::chrono::steady_clock;

constexpr int kChangeIterations = 7;
// The engine's announcements of a change arrive after the change's own call has ended.
constexpr auto kChangeSettle = std::chrono::milliseconds(250);

// The window over the empty or the large library, ready, in the screen section, with `count`
// screenshots of the bench's own taken under `behavior` (newest first).
class ChangeBench {
 public:
  ChangeBench(benchmark::State& state, bool large)
      : library_(large ? bench::kLargeRecordings : 0, large ? bench::kLargeScreenshots : 0,
                 large ? bench::kLargeManualInputs : 0) {
    if (!library_.filled) {
      state.SkipWithError("could not fill the library");
      return;
    }
    model_.emplace(library_.settings(), bench::app_dependencies(library_.library()));
    model_->workspace().set_section(app::WorkspaceSection::screen);
    window_.emplace(*model_, app::DisplayLanguage::english);
    window_->show();
    model_->start();
    const std::size_t recordings = large ? bench::kLargeRecordings : 0;
    ready_ = bench::spin_until([&] {
      return model_->is_ready() && !model_->recovering() && model_->library().loaded() &&
             model_->recording().recordings().size() == recordings;
    });
    if (!ready_) state.SkipWithError("the library did not open");
    opened_at_ = Clock::now();
  }
  ~ChangeBench() {
    if (model_ && ready_) QCoro::waitFor(model_->prepare_for_termination());
  }

  bool ready() const { return ready_; }
  app::AppModel& model() { return *model_; }

  // Takes `count` screenshots under `behavior`; their ids, oldest first, once the library lists
  // them all.
  std::vector<std::string> take(int count, bridge::SaveBehavior behavior) {
    model_->library().update_save_behavior(behavior);
    QCoro::waitFor(model_->library().wait_for_behavior_writer());
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      auto shot =
          app::testing::finished_screenshot(*model_->client(), bindings::testing::kOnePixelPng);
      if (!shot) return {};
      ids.push_back(shot->id);
    }
    const bool listed = bench::spin_until([&] {
      for (const auto& id : ids) {
        if (!model_->library().item(id)) return false;
      }
      return true;
    });
    // The announcements of the screenshots are handled before anything is timed, and so is the
    // engine's sweep of leftover work folders two seconds after the open (over the large
    // library a look at each of 10,000 folders, which fell into the first changes timed).
    const auto settled_at = std::max(Clock::now() + std::chrono::milliseconds(500),
                                     opened_at_ + std::chrono::seconds(3));
    bench::spin_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(settled_at - Clock::now()));
    return listed ? ids : std::vector<std::string>{};
  }

 private:
  bench::OpenedLibrary library_;
  std::optional<app::AppModel> model_;
  std::optional<app::MainWindow> window_;
  bool ready_ = false;
  Clock::time_point opened_at_;
};

// Times `work` at each iteration; it answers why it failed, or nothing. The CPU time counted
// includes `settle` after it, in which what it set off is handled.
template <class Work>
void time_iterations(benchmark::State& state, std::chrono::milliseconds settle, Work work) {
  std::vector<double> walls;
  std::vector<double> cpus;
  for (auto _ : state) {
    const double cpu_from = bench::process_cpu_seconds();
    const auto start = Clock::now();
    const char* failure = work();
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (settle.count() > 0) bench::spin_for(settle);
    const double cpu_ms = (bench::process_cpu_seconds() - cpu_from) * 1000;
    if (failure) {
      state.SkipWithError(failure);
      break;
    }
    state.SetIterationTime(wall_ms / 1000);
    walls.push_back(wall_ms);
    cpus.push_back(cpu_ms);
  }
  state.counters["wall_ms"] = bench::median(walls);
  state.counters["cpu_ms"] = bench::median(cpus);
}

// Times `change` (the id -> whether it succeeded) over each id in turn.
template <class Change>
void time_each(benchmark::State& state, const std::vector<std::string>& ids, Change change) {
  std::size_t next = 0;
  time_iterations(state, kChangeSettle, [&]() -> const char* {
    if (next == ids.size()) return "no capture left to change";
    return change(ids[next++]) ? nullptr : "the change failed";
  });
}

// Over the empty or the large library (the first argument), takes the screenshots under
// `behavior` and times `change` (the library, the item) on each in turn.
template <class Change>
void time_changes(benchmark::State& state, bridge::SaveBehavior behavior, Change change) {
  bench::offscreen_application("app-item-change-bench");
  ChangeBench bench(state, state.range(0) != 0);
  if (!bench.ready()) return;
  const std::vector<std::string> ids = bench.take(kChangeIterations, behavior);
  if (ids.empty()) {
    state.SkipWithError("could not take the screenshots");
    return;
  }
  app::CaptureLibraryModel& library = bench.model().library();
  time_each(state, ids, [&](const std::string& id) {
    const bridge::CaptureItem* item = library.item(id);
    if (!item) return false;
    change(library, *item);
    return !library.error();
  });
}

void BM_DeleteOneCapture(benchmark::State& state) {
  time_changes(state, bridge::SaveBehavior::save,
               [](app::CaptureLibraryModel& library, const bridge::CaptureItem& item) {
                 QCoro::waitFor(library.discard(item));
               });
}
BENCHMARK(BM_DeleteOneCapture)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kChangeIterations);

void BM_DecideOneCapture(benchmark::State& state) {
  const bool keep = state.range(1) != 0;
  time_changes(state, bridge::SaveBehavior::ask,
               [keep](app::CaptureLibraryModel& library, const bridge::CaptureItem& item) {
                 library.present_decision(item);
                 library.set_keep_capture(keep);
                 QCoro::waitFor(library.confirm_decision());
               });
}
BENCHMARK(BM_DecideOneCapture)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kChangeIterations);

// BM_JobActivityRead/<library>: the engine's job activity, read as the window reads it at each
// change of the jobs, over the empty or the large library with nothing running: the read every
// change above pays once its jobs change.
void BM_JobActivityRead(benchmark::State& state) {
  bench::offscreen_application("app-item-change-bench");
  ChangeBench bench(state, state.range(0) != 0);
  if (!bench.ready()) return;
  bridge::EngineClient& client = *bench.model().client();
  time_iterations(state, std::chrono::milliseconds(0), [&]() -> const char* {
    auto reading = client.job_activity();
    reading.waitForFinished();
    return reading.result() ? nullptr : "the job activity failed";
  });
}
BENCHMARK(BM_JobActivityRead)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(25);

}  // namespace

// The application over a library of 10,000 saved recordings, in Qt's offscreen platform and
// without a sound server (no device opens).
//
// BM_StartupToUsableWindow10kRecordings: from building the root model and the window to a window
// that is ready and lists all 10,000 recordings in its sidebar, painted once. The library was
// opened once before, as a user's library is at every start but the first. Aim: under 1 s.
//
// BM_ListRepaintAfterEvent10kRecordings: an engine event changes one recording of the 10,000
// (its title): the section takes the new list and the sidebar's list paints again. Aim: under
// 16 ms, one frame.
//
// BM_WorkspaceStartupLibrary/0 and /1: the whole workspace window over an empty library (0)
// and over 10,000 recordings, 2,000 screenshots and 500 manual inputs (1), side by side: from
// building the root model and the window to a window that is ready, lists the library and has
// painted; the time to its first paint is a counter. The model starts as the application starts
// it, once the window has painted. Aim: the large library within 1.5x of the empty one, and under
// 1 s.
//
// BM_IdleAfterStartupLargeLibrary: 10,000 recordings, 2,000 screenshots and 500 manual inputs.
// From building the root model and the window until the process is idle (a half second costing
// under 1% of a core), then the process's CPU over the next 10 s of nothing happening, and its
// resident memory. Aim: idle within 2 s of start-up, then under 1% CPU.
//
// On a busy machine (load 13 to 25 on 8 cores), medians of runs alternating with the build before:
// the capture work loop's first pass found the media removals by reading every item's body and
// held the library meanwhile, so the start's first reads waited about 0.3 s for it; through an
// index, BM_WorkspaceStartupLibrary/1 went 1554 ms -> 1084 ms (/0 170 -> 183 ms, noise). Reads
// mapping the database file: 993 ms -> 776 ms. The recovery after the start building only the
// items it may have work on, with the mapped reads: BM_IdleAfterStartupLargeLibrary's resident
// memory 245 MB -> 199 MB and its time to idle 3.0 s -> 1.4 s (medians of three). The three
// together on a quieter machine (load 3): /1 527 ms -> 460 ms, /0 76 -> 72 ms (medians of five);
// idle after 815 ms -> 512 ms, 234 MB -> 200 MB resident (medians of three).
// Starting the model once the window has painted rather than right after show(), so the engine's
// opening of the library no longer comes before the first paint (load 13 to 17, warm iterations,
// medians of ten over five alternating runs): first paint /1 74 ms -> 27 ms, /0 39 -> 29 ms; the
// time to a window that lists the library did not change (/1 about 610 ms, /0 about 60 ms).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QProcess>
#include <QTreeView>

#include "app_bench_start.h"
#include "median.h"
#include "resident_memory.h"
#include "views/capture_sidebar.h"
#include "views/first_paint.h"
#include "views/main_window.h"

namespace {

using namespace pellix;
using bench::spin_until;
using Clock = std::chrono::steady_clock;


QApplication& application() { return bench::offscreen_application("app-startup-bench"); }

// The window's sidebar, where the recordings are listed, and how many entries it lists.
app::CaptureSidebar* startup_bench_sidebar(app::MainWindow& window) {
  return window.findChild<app::CaptureSidebar*>("captureSidebar");
}
std::size_t startup_bench_listed(app::CaptureSidebar& sidebar) {
  return sidebar.rows().entry_count();
}

// The CPU time of every thread of the process so far.
std::chrono::microseconds process_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

void BM_IdleAfterStartupLargeLibrary(benchmark::State& state) {
  application();
  const bench::OpenedLibrary library(bench::kLargeRecordings, bench::kLargeScreenshots, bench::kLargeManualInputs);
  if (!library.filled) {
    state.SkipWithError("could not fill the library");
    return;
  }
  constexpr auto kLook = std::chrono::milliseconds(100);
  constexpr auto kQuiet = std::chrono::milliseconds(500);
  constexpr auto kIdleWindow = std::chrono::seconds(10);
  for (auto _ : state) {
    const auto start = Clock::now();
    app::AppModel model(library.settings(), bench::app_dependencies(library.library()));
    app::MainWindow window(model, app::DisplayLanguage::english);
    window.show();
    model.start();
    // Idle from the start of the first quiet half second after the model is ready.
    std::optional<Clock::time_point> idle_since;
    auto quiet_from = Clock::now();
    auto cpu_from = process_cpu();
    while (!idle_since && Clock::now() - start < std::chrono::seconds(60)) {
      bench::spin_for(kLook);
      const auto now = Clock::now();
      if (!model.is_ready() || model.recovering()) {
        quiet_from = now;
        cpu_from = process_cpu();
        continue;
      }
      const auto used = process_cpu() - cpu_from;
      if (used * 100 > std::chrono::duration_cast<std::chrono::microseconds>(now - quiet_from)) {
        quiet_from = now;
        cpu_from = process_cpu();
      } else if (now - quiet_from >= kQuiet) {
        idle_since = quiet_from;
      }
    }
    // One that never went idle is reported at the limit, with what it kept costing.
    const double idle_ms =
        std::chrono::duration<double, std::milli>(idle_since.value_or(Clock::now()) - start)
            .count();
    state.counters["went_idle"] = idle_since ? 1 : 0;
    const auto cpu_before = process_cpu();
    const auto wall_before = Clock::now();
    bench::spin_for(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWindow));
    const double cpu_percent = 100.0 * std::chrono::duration<double>(process_cpu() - cpu_before).count() /
                               std::chrono::duration<double>(Clock::now() - wall_before).count();
    state.SetIterationTime(idle_ms / 1000);
    state.counters["idle_after_ms"] = idle_ms;
    state.counters["idle_cpu_percent"] = cpu_percent;
    state.counters["rss_mb"] = bench::resident_mb();
    QCoro::waitFor(model.prepare_for_termination());
  }
}
BENCHMARK(BM_IdleAfterStartupLargeLibrary)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_StartupToUsableWindow10kRecordings(benchmark::State& state) {
  application();
  const bench::OpenedLibrary library(bench::kLargeRecordings, 0, 0);
  if (!library.filled) {
    state.SkipWithError("could not fill the library");
    return;
  }
  double worst_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    app::AppModel model(library.settings(), bench::app_dependencies(library.library()));
    app::MainWindow window(model, app::DisplayLanguage::english);
    window.show();
    model.start();
    app::CaptureSidebar* sidebar = startup_bench_sidebar(window);
    const bool usable = spin_until([&] {
      return model.is_ready() &&
             startup_bench_listed(*sidebar) == static_cast<std::size_t>(bench::kLargeRecordings);
    });
    window.repaint();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!usable) {
      state.SkipWithError("the window did not list the library");
      return;
    }
    state.SetIterationTime(ms / 1000);
    worst_ms = std::max(worst_ms, ms);
    window.close();
    spin_until([&] { return !window.isVisible(); });
  }
  state.counters["worst_ms"] = worst_ms;
}
BENCHMARK(BM_StartupToUsableWindow10kRecordings)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

void BM_ListRepaintAfterEvent10kRecordings(benchmark::State& state) {
  application();
  const bench::OpenedLibrary library(bench::kLargeRecordings, 0, 0);
  if (!library.filled) {
    state.SkipWithError("could not fill the library");
    return;
  }
  app::AppModel model(library.settings(), bench::app_dependencies(library.library()));
  app::MainWindow window(model, app::DisplayLanguage::english);
  window.show();
  model.start();
  app::CaptureSidebar* sidebar = startup_bench_sidebar(window);
  if (!spin_until([&] {
        return model.is_ready() &&
               startup_bench_listed(*sidebar) == static_cast<std::size_t>(bench::kLargeRecordings);
      })) {
    state.SkipWithError("the window did not list the library");
    return;
  }
  bench::spin_for(std::chrono::milliseconds(300));
  std::vector<bridge::RecordingSnapshot> recordings = model.recording().recordings();
  int changes = 0;
  for (auto _ : state) {
    recordings[static_cast<std::size_t>(changes % 20)].title =
        "Renamed " + std::to_string(changes);
    ++changes;
    auto next = recordings;
    const auto start = Clock::now();
    model.recording().set_recordings(std::move(next));
    sidebar->list()->viewport()->repaint();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000);
  }
  QCoro::waitFor(model.prepare_for_termination());
}
BENCHMARK(BM_ListRepaintAfterEvent10kRecordings)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50);

// Notes the first paint of the watched window.
class WorkspaceFirstPaint : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !painted) painted = Clock::now();
    return QObject::eventFilter(watched, event);
  }
  std::optional<Clock::time_point> painted;
};

void BM_WorkspaceStartupLibrary(benchmark::State& state) {
  application();
  const bool large = state.range(0) != 0;
  const std::size_t recordings = large ? bench::kLargeRecordings : 0;
  const bench::OpenedLibrary library(large ? bench::kLargeRecordings : 0, large ? bench::kLargeScreenshots : 0,
                                     large ? bench::kLargeManualInputs : 0);
  if (!library.filled) {
    state.SkipWithError("could not fill the library");
    return;
  }
  double first_paint_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    app::AppModel model(library.settings(), bench::app_dependencies(library.library()));
    model.begin_opening();
    app::MainWindow window(model, app::DisplayLanguage::english);
    WorkspaceFirstPaint paint;
    window.installEventFilter(&paint);
    window.show();
    // As the application starts: once the window has painted.
    app::after_first_paint(window, std::chrono::milliseconds(200), [&model] { model.start(); });
    const bool usable = spin_until([&] {
      return model.is_ready() && model.recording().recordings().size() == recordings &&
             model.library().items().size() >= recordings;
    });
    window.repaint();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!usable || !paint.painted) {
      state.SkipWithError("the window did not show the library");
      return;
    }
    first_paint_ms = std::max(
        first_paint_ms, std::chrono::duration<double, std::milli>(*paint.painted - start).count());
    state.SetIterationTime(ms / 1000);
    window.close();
    spin_until([&] { return !window.isVisible(); });
  }
  state.counters["first_paint_ms"] = first_paint_ms;
}
BENCHMARK(BM_WorkspaceStartupLibrary)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// What one start of the application over a library costs as its user sees it, from building the
// root model and the window (the model starting once the window has painted, as the application
// starts it): the sidebar listing the recording section's first screen of rows (or knowing the
// section is empty) and painted; the start settled, its whole reads done (the model ready, the
// whole capture list, the recordings and the manual inputs listed); and the longest stretch the
// GUI thread was held between the two.
struct SidebarStart {
  double first_screen_ms = 0;
  double settled_ms = 0;
  double longest_hold_ms = 0;
  long faults = 0;  // the pages the process faulted in from the start to settled
};

long process_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// The rows a tall sidebar shows at once.
constexpr std::size_t kFirstScreenRows = 20;
// How often the GUI thread is looked at for being held: a look that comes late by more than this
// was kept from running by the thread's own work.
constexpr auto kHoldLook = std::chrono::milliseconds(2);

// The libraries the first-screen rounds compare, filled once per process: the large one takes
// longer to fill and remove than a round takes to run.
const bench::OpenedLibrary& sidebar_library(bool large) {
  static const bench::OpenedLibrary empty(0, 0, 0);
  static const bench::OpenedLibrary filled(bench::kLargeRecordings, bench::kLargeScreenshots, bench::kLargeManualInputs);
  return large ? filled : empty;
}

// One start over `library`; none when it did not list the library within a minute. The event loop
// waits for the models' and the sidebar's changes as the application's would, rather than spinning:
// a spinning GUI thread takes a core from the engine's opening beside it, which the application's
// never does.
std::optional<SidebarStart> start_sidebar(const std::filesystem::path& folder,
                                          std::size_t recordings, std::size_t inputs) {
  const auto start = Clock::now();
  const long faults_at_start = process_faults();
  app::AppModel model(bench::settings_in(folder),
                      bench::app_dependencies(bench::library_in(folder)));
  model.begin_opening();
  app::MainWindow window(model, app::DisplayLanguage::english);
  window.show();
  app::after_first_paint(window, std::chrono::milliseconds(200), [&model] { model.start(); });
  app::CaptureSidebar* sidebar = startup_bench_sidebar(window);
  const app::CaptureLibraryModel& lib = model.library();
  std::optional<Clock::time_point> first_screen;
  std::optional<Clock::time_point> settled;
  long faults = 0;
  std::chrono::nanoseconds longest_hold{0};
  QEventLoop loop;
  QTimer hold_look;
  hold_look.setTimerType(Qt::PreciseTimer);
  auto looked = Clock::now();
  QObject::connect(&hold_look, &QTimer::timeout, &loop, [&] {
    const auto now = Clock::now();
    longest_hold = std::max(longest_hold, now - looked - kHoldLook);
    looked = now;
  });
  const auto look = [&] {
    if (!first_screen && (lib.loaded() || lib.page_read(app::WorkspaceSection::recording)) &&
        startup_bench_listed(*sidebar) >= std::min(recordings, kFirstScreenRows)) {
      sidebar->list()->viewport()->repaint();
      first_screen = Clock::now();
      looked = *first_screen;
      hold_look.start(kHoldLook);
    }
    if (first_screen && !settled && model.is_ready() && lib.loaded() &&
        startup_bench_listed(*sidebar) == recordings &&
        model.recording().recordings().size() == recordings &&
        model.manual().items().size() == inputs) {
      settled = Clock::now();
      faults = process_faults() - faults_at_start;
      loop.quit();
    }
  };
  // Queued: the sidebar takes each change of the library before the look, as the next paint would
  // show it.
  QObject::connect(&model, &app::ObservedModel::changed, &loop, look, Qt::QueuedConnection);
  QObject::connect(&sidebar->rows(), &QAbstractItemModel::modelReset, &loop, look,
                   Qt::QueuedConnection);
  QObject::connect(&sidebar->rows(), &QAbstractItemModel::rowsInserted, &loop, look,
                   Qt::QueuedConnection);
  QTimer::singleShot(std::chrono::seconds(60), &loop, &QEventLoop::quit);
  QTimer::singleShot(0, &loop, look);
  loop.exec();
  hold_look.stop();
  const bool whole = settled.has_value();
  // The window's quit brings the engine to rest; what its shutdown left to finish in the
  // background (the runtime's threads, the files' last writes) ends before the next start, as it
  // would before a user's next start of the application.
  window.close();
  bench::spin_until([&] { return !window.isVisible(); });
  bench::spin_for(std::chrono::milliseconds(200));
  if (!whole) return std::nullopt;
  const auto ms = [&](Clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at - start).count();
  };
  return SidebarStart{ms(*first_screen), ms(*settled),
                      std::chrono::duration<double, std::milli>(longest_hold).count(), faults};
}

// Each iteration starts over the empty library and over the large one with `start(folder,
// recordings, inputs)`, the order swapped every other iteration so that a change of the shared
// machine's load meets both alike, and hands the pair to `take(empty, large)`; false, the round
// skipped, when a library could not be made or a start did not list it.
template <class Start, class Take>
bool run_start_pairs(benchmark::State& state, Start start, Take take) {
  application();
  const bench::OpenedLibrary& empty = sidebar_library(false);
  const bench::OpenedLibrary& large = sidebar_library(true);
  if (!empty.filled || !large.filled) {
    state.SkipWithError("could not fill the library");
    return false;
  }
  bool large_first = false;
  for (auto _ : state) {
    decltype(start(empty.dir.path(), 0, 0)) starts[2];
    for (const bool is_large : {large_first, !large_first}) {
      starts[is_large] = start(
          (is_large ? large : empty).dir.path(),
          is_large ? static_cast<std::size_t>(bench::kLargeRecordings) : 0,
          is_large ? static_cast<std::size_t>(bench::kLargeManualInputs) : 0);
    }
    large_first = !large_first;
    if (!starts[0] || !starts[1]) {
      state.SkipWithError("the sidebar did not list the library");
      return false;
    }
    take(*starts[0], *starts[1]);
  }
  return true;
}

// The sidebar's first screen over an empty library and over 10,000 recordings, 2,000 screenshots
// and 500 manual inputs, side by side: each iteration starts over both, the order swapped every
// other iteration, so that a change of the shared machine's load meets both alike. Its time is the
// large library's first screen; the counters are the medians of the round (empty_ms, large_ms and
// their ratio; settled_* from the start to all whole reads done; large_hold_ms, the median of each
// large start's longest stretch the GUI thread was held after the first screen, and the longest of
// the round, large_hold_max_ms; pair_ratio, the median of each start pair's own ratio, which a
// change of load between the pairs does not move; load, the machine's load average as the round
// ends). Each repetition is a round. Aim: the large library's first screen within 2x of the empty
// one's.
//
// Before the rounds and alternation, measured as two benchmarks one after the other with the GUI
// thread spinning on processEvents: pinned to cores 2-5 of a shared machine (load 1 to 6), medians
// of seven: the first screen /0 25.1 ms, /1 82.4 ms (3.3x); the whole list, which the sidebar
// waited for before, /0 35.0 ms, /1 360.6 ms (10.3x). The model then began the engine's opening on
// a thread of its own before the window is built, as the application does, so that it runs beside
// the window's building and first paint. Pinned to cores 2-5 of a shared machine (load 10 to 20),
// medians of seven, before and after side by side in four rounds: /1 164 -> 77.5 ms,
// 83.1 -> 105 ms, 133 -> 85.0 ms, 167 -> 128 ms; /0 123 -> 68.9 ms, 50.0 -> 172 ms,
// 88.1 -> 31.1 ms, 68.5 -> 48.3 ms. The ratio swung with the load (1.1x to 2.7x): one benchmark
// ran minutes after the other, and the window's first paint alone took 19 to 135 ms from one start
// to the next.
// Where the large library's first screen goes (timestamps in a scratch build, load 10 to 13): the
// engine's opening, 36 to 75 ms against 10 to 27 ms empty (the recordings' snapshots read 15 to
// 27 ms and cached 5 to 9 ms, the check that every recording has its item 12 to 18 ms, the manual
// inputs' recovery 6 to 10 ms), then the first page, 0.4 to 5 ms; the whole reads come after it.
// The empty library's first screen is the window's first paint. Rounds of this benchmark pinned
// to cores 2-5 of a machine at load 30 to 33, with the start reading the other section's first
// page only after the shown one's (before -> after, two runs of three rounds each, alternating):
// ratio 2.28, 1.15, 2.15, 0.74, 2.15, 2.67 -> 2.35, 2.39, 2.98, 3.36, 2.18, 3.58; first screen
// large 143, 139, 194, 120, 180, 280 -> 186, 207, 195, 240, 152, 168 ms, empty 63, 121, 90,
// 163, 84, 105 -> 79, 87, 65, 72, 70, 47 ms; settled large 712, 565, 786, 642, 1063, 1189 ->
// 895, 835, 794, 805, 531, 590 ms, empty 78 to 176 -> 86 to 132 ms; the GUI thread held at most
// 20 to 32 -> 14 to 34 ms at a stretch after the first screen. No difference shows at that load.
// At a light load (4 to 11, twelve rounds pinned to cores 2-5 of a shared machine): first screen
// large 40.9 to 63.9 ms (median 54.3), empty 25 to 42 ms; ratio 1.19 to 1.94 (median 1.49);
// settled large 318 to 470 ms; the GUI thread held at most 5 to 10 ms at a stretch after the
// first screen (the longest a round's median saw). A trial that left the recordings' snapshots out
// of the engine's open (read beside it on a thread of its own) gave 1.13 to 1.84 (median 1.56) in
// the same rounds, no gain, and was not kept. The longest hold of the GUI thread after the first
// screen over every large start of a round (load 8.7, a build beside it): 61.7, 32.9, 27.2 ms,
// medians 23.5, 22.0, 20.0 ms.
// The engine's open over the large library, looked at again (bench/engine_open_bench.cpp): most
// of its extra time is faulting in pages of the mapped database file, not SQLite's work. The
// check that every recording has its item now walks the items' key once instead of a lookup
// per recording; side by side with the build before, alternating, pinned to cores 2-5, three
// runs of three rounds each (load 3, rising to 12 in the last run): ratio 3.37, 1.81, 1.78,
// 2.21, 1.83, 1.42, 2.44, 1.96, 2.14 (median 1.96) -> 1.79, 1.87, 1.51, 1.93, 2.05, 1.99, 2.36,
// 1.89, 2.18 (median 1.93); large 38 to 93 ms (median 81.9) -> 54 to 101 ms (median 68.1),
// empty 24 to 44 -> 26 to 43 ms: no difference shows. An open that also copied the pages its
// recovery reads rather than mapping them, a quarter quicker in the open's own benchmark, made
// the first screen slower (nine rounds alternating with the build before, load 4 to 15: large
// median 66.5 -> 75.9 ms, ratio 2.09 -> 2.40) and was not kept.
// Looked at once more with each thread's CPU time at every step of a large start (cores 6-9 of a
// machine at load 20 to 40): the open's listing of the 10,000 recordings took as long when it
// was made a second time in the same open (17.5 ms each), so it was CPU, not the first touch of
// the mapped pages (a walk over all 4,684 pages of the 19 MB file costs 0.9 ms here); a third of
// it was the check that each text column read is UTF-8, byte by byte. Behind the open, on the
// blocking pool beside the first page and paint: the sweep of leftover work folders (a look at
// the folder of each of the 10,000 saved recordings) and the AI worker's first pass (about 27 ms
// of reads at that load). The check now passes ASCII a word at a time (the listing 17.5 ->
// 9 ms), the manual inputs' recovery lists their folder once instead of trying one per input
// (1.5 -> 0.45 ms), and the sweep starts two seconds after the open. Side by side with the
// build before, alternating, twelve runs (eighteen rounds each way, load 25 to 48): pair ratio
// 1.35 to 2.21 (median 1.71) -> 1.08 to 2.06 (median 1.51); large 43.1 to 78.6 ms (median
// 65.5) -> 38.0 to 75.6 ms (median 56.2), empty 28.5 to 45.1 (median 33.3) -> 27.5 to 44.6 ms
// (median 32.5); settled large 247 to 335 (median 274) -> 182 to 257 ms (median 228).
// Tried, not kept: holding the AI worker's first pass for 300 ms or until news (pair ratio median
// 1.79 -> 1.48 in six rounds, but a planning test then waited out its 10 s shutdown grace); the
// snapshot cache filled in its own order, placed at its end (no difference).
// The settled start, step by step (timestamps and each thread's CPU time in a scratch build,
// cores 10-13 of a machine at load 12 to 35): from the model's start, the first page 2 ms, the
// other section's page 13 to 19 ms (it passes over the 10,000 recordings' items), the recordings
// 10 to 12 ms, the whole capture list 45 ms in the engine (42 ms of CPU), 4 to 11 ms across the C
// interface and 15 to 23 ms read into the client's items, then the manual inputs 6 to 10 ms, the
// AI side 7 to 8 ms and the recordings taken in 5 to 7 ms. With the stored items' texts passed
// through unwritten, a page telling a row's kind from its body's opening, and the recordings
// looked up in one step when taken in, side by side with the build before in five alternating
// runs of three rounds (load 17 to 39): settled large 300 -> 257 ms, empty 68.6 -> 67.2 ms
// (medians of fifteen rounds; ratio 4.4x -> 3.8x); the first screen did not change (pair ratio
// 1.44 -> 1.46). Tried, not kept: the capture list's items read on four threads once the library
// is let go (the calling thread's CPU 40 -> 27 ms, its time unchanged under that load), and the
// client's read of a long list split and read on four threads (the split alone took 17 ms).
// The start's whole reads (the recordings, the capture list, the manual inputs, the AI side) asked
// for at once and taken in as they come, and the capture list's text read into items off the
// client's thread, in four parts at once (each cut where an item opens, found with one search),
// while the client goes on with the next reads. Step by step (a scratch build, cores 4-7, load
// about 10): from the model's start to its refresh done 166 -> 124 ms (medians of 22 large
// starts), the list's read into items 35 -> 23 ms. Side by side with the build before, six runs
// of three rounds each way alternating, pinned to cores 4-7 (load 1.3 to 3.5): settled large
// 160 to 186 ms (median 171) -> 142 to 147 ms (median 146), empty 37.7 to 46.0 (median 40.3) ->
// 34.3 to 42.4 ms (median 36.5); ratio 4.12 -> 4.01 (medians of the runs' ratios). Most of what
// is left is the engine's walk of the list (about 40 ms, every item read under the library's
// lock) and the list read a second time by the client. Tried, not kept: that walk with the rows
// copied out under the lock and read on four threads once it is let go (capture_list_bench /0
// 29 -> 49 ms).
// That walk then read each stored text once (the item reader judging its UTF-8), found each
// audio item's recording by its id's first bytes as a number, and handed its reply over the C
// interface in the block it grew in place (capture_list_bench /0 39.0 -> 25.8 and 37.8 -> 31.2
// ms in two sets of runs). Side by side with the build before, five runs of three rounds each way
// alternating, pinned to cores 4-7 (load 3 to 9): settled large 150.7 -> 139.7 ms, empty 39.0 ->
// 38.9 ms (medians of fifteen rounds); the settled ratio 3.85 -> 3.56.
// The app's side after the engine has answered, three slices: the capture list's parts made into
// the client's items on the threads that read them (capture_list_bench /2, the read alone, median
// 15.1 -> 11.1 ms); the recordings' snapshots moved out of the binding's records into the
// client's, not copied (the client thread's samples in that call 452 -> 391 over a round under
// perf); the recordings taken in looked up in the library's own index instead of a second one
// made of the items' ids, and the recording model's index of their ids made at the first change
// of one owner instead of at the start (the GUI thread from the recordings' arrival to their
// list's change announced, median of 63 large starts, 5.78 -> 3.28 ms). Side by side with the
// build before, alternating, five runs each, pinned to cores 4-7 (load 3.2 to 4.8): settled
// large 135 to 159 ms (median 148) -> 131 to 149 ms (median 136), empty 33.7 to 42.5 (median
// 37.3) -> 34.2 to 44.5 ms (median 36.1); the settled ratio 3.97 -> 3.77. Looked at and left:
// the library's index of positions made of the positions alone (no copy of the ids) would have
// to be made again after every item added or gone, which a delete of one capture pays for.
// The other section's first page, on the client's thread before the whole reads, then walked an
// index of the kind each item's body is written with instead of passing every recording's item
// (capture_list_bench BM_SidebarFirstPage/0, median 6.64 -> 0.39 ms). Side by side with the
// build before, alternating, twelve runs each, pinned to cores 4-7 (load 1.9 to 13.5): settled
// large 118.7 to 165.8 ms (median 129.3) -> 112.8 to 139.8 ms (median 125.0), empty 33.0 to
// 48.4 (median 38.3) -> 34.4 to 46.0 ms (median 38.4); the settled ratio 3.38 -> 3.25 (the
// large start's spread is about ten milliseconds from run to run; the first screen unchanged).
// The engine's open, four slices (bench/engine_open_bench.cpp tells them): the change feed's ring
// faulted in only as it is used, the listings' texts read once, the recordings to recover and the
// saved ones noted as they are read, the first UUID not setting up OpenSSL's generator. Side by
// side with main's build, alternating, twelve runs each way, cores 4-7 (load 3 to 14): settled
// large 134.0 -> 126.3 ms, empty 39.1 -> 39.0 ms (medians of 36 rounds); the ratio 3.43 -> 3.23.
// The capture list handed over in parts of 1 MiB while the engine writes it, each part read into
// the client's items by one of four readers meanwhile (capture_list_bench: the list's road into
// the client's items 42.1 -> 33.4 ms), and the save behaviour asked for together with the list,
// so that the list no longer waits behind the manual inputs' and the AI side's reads for it. Side
// by side with the build before, alternating, pinned to cores 4-7 of a shared machine (load 3 to
// 25, other builds and benchmarks beside it), 22 runs each way (the first five with the parts
// alone): settled large 116 to 184 ms (median 143.7) -> 114 to 193 ms (median 132.8), empty
// 43.9 -> 41.4 ms (medians); the settled ratio 3.27 -> 3.20 (medians of the runs' ratios). What
// is left of the list's road is the engine's walk, every row read whole under the library's lock.
// The GUI thread's own steps in the start (timestamps in a scratch build, cores 4-7, medians of
// 21 large starts): the installs of the document reader, the visual providers and the model image
// provider, and the analysis side's reads, were each asked for once the one before had answered
// on the GUI thread, which painted the first screen's rows meanwhile, so that the whole refresh
// was asked for 7.4 to 8.3 ms after the engine's open (empty 2.9 to 3.2 ms). All asked for at
// once, and the job activity read right behind the AI overview rather than once the overview was
// taken in: 3.0 ms (empty 1.9 ms), the refresh now asked for before the first screen is painted;
// from the whole list's arrival to the AI side taken in 9.6 -> 6.4 ms. The job status line then
// looked its chevron's icon up only as the chevron turns (0.5 ms at each change of the job
// activity, over both libraries). Side by side with main's build, alternating, seven runs each
// way, pinned to cores 4-7 (load 2 to 5, other helpers' builds and tests beside it): settled
// large 107 to 136 ms (median 121.8) -> 96 to 129 ms (median 113.2), empty 37.9 -> 37.7 ms
// (medians); the settled ratio 3.16 -> 3.05 (medians of the runs' ratios). What is left of the
// GUI thread's share once the list has come (about 15 ms over the large library, 6 over the
// empty one), each step waited for by the next: the sidebar's rows made of the list (2.7 ms in
// four passes), the library's index of ids made at its first lookup (about 1.5 ms) and the
// 10,000 recordings looked up in it (1 ms), the sections' syncs at every change of the models
// they follow (the hidden manual section's alone 2 ms), the selection's reads taken in (3.5 ms)
// and the paints. Tried, not kept: the selected screen's and recording's reads asked for
// together (no difference: the GUI thread, not the client, is the one that waits).
// With those, the capture list's rows judged on two threads while the walk steps the library
// (capture_list_bench /0 29.7 -> 20.0 ms), the start's whole reads let run beside each other on
// the engine client (the recordings beside the list's walk) and the recordings' list encoded from
// the engine's table without a copy of every snapshot, all together side by side with the build
// before, alternating, ten runs each way, pinned to cores 4-7 of a machine whose host took time
// from it (load 0.8 to 5): settled large 97 to 183 ms (median 154) -> 78 to 156 ms (median 103),
// empty 34.8 to 63.2 (median 50.2) -> 31.8 to 58.6 ms (median 38.7); the settled ratio 2.72 to
// 3.19 (median 2.95) -> 2.37 to 2.75 (median 2.57).
// From the engine's open to the list in the client's items (timestamps in a scratch build, cores
// 4-7, medians of 21 large starts): the walk waited 4.4 ms for the recordings' table, held by the
// recordings' read beside it, before its first row; after the walk, the last part's read and the
// parts' join into one list took 3 to 7.6 ms. The parts are now joined by their readers as they
// come, in parts of 512 KiB: that tail 2.9, 4.4, 7.6 -> 1.3, 3.5, 2.3 ms in three alternating
// runs beside main's build (with the second ask tried below in the build too;
// capture_list_bench BM_CaptureList/3, four alternating runs of three rounds: median 23.9 ->
// 19.6 ms). Side by side with main's build, alternating, ten runs each way
// (load 4 to 8, other helpers' builds beside it): settled large 96.6 -> 97.0 ms, empty 35.5 ->
// 39.4 ms (medians; the empty start, which this does not touch, says how far apart two runs lie).
// Tried, not kept: the start's whole list asked for ahead of its refresh (the subscription to the
// engine's events made before any read, the refresh taking the list's answer in as if begun at the
// ask). Asked right behind the first pages, the walk began about 3 ms earlier and no longer waited
// for the recordings' table, but it ran beside the first screen's paint: five runs each way, first
// screen large 40.2 -> 44.0 ms, settled large 96.0 -> 96.5 ms. Asked once the installs had
// answered and the first screen had painted, it began no earlier than the refresh it ran ahead of
// (the installs' answers wait for the GUI thread, which paints meanwhile): eighteen runs each way
// with the parts' join above, settled large 102.2 -> 99.9 ms, the median of the pairs' ratios
// 1.06.
// The GUI thread's share once the list has come, in the same round: the library's index of ids
// made of positions and hashes alone (the recordings taken in 3.5 -> 1.3 ms), the sidebar's rows
// read once from the list, the selected screen's snapshot read once, and the manual section kept
// up to date only while it is shown (from the list's arrival to settled 14.0 -> 11.5 ms, medians
// of over a hundred large starts). The engine's open stepping the recordings' table beside their
// reading, and the two long reads of every recording (the whole list for the UI, and the copy the
// capture list's walk is judged against) sharing the table's lock instead of one waiting for the
// other. All of it together, side by side with the build before, alternating, six runs each way
// pinned to cores 4-7 (load 0.9 to 1.7): settled large 88.9 to 106.4 ms (median 91.8) -> 70.8 to
// 89.1 ms (median 79.9), empty 32.6 to 38.4 (median 36.1) -> 34.4 to 42.8 ms (median 38.6); the
// settled ratio 2.33 to 2.89 (median 2.67) -> 1.90 to 2.35 (median 2.06).
// Six more runs of that build at load 0.7 to 1.5: settled ratio 1.83 to 2.18 (median 1.99); over
// all twelve, median 2.03. Tried, not kept: the GUI thread's heap grown and kept in steps of
// 32 MiB (M_TOP_PAD), which one run's timestamps had shown building the window over the large
// library 8 ms sooner; six runs alternating with the build without it, at the same load: settled
// ratio median 1.99 -> 2.18.
// Where the large start's window build lost its 7.5 ms (timestamps with each thread's CPU time,
// page faults and switches, and the scheduler's switches on cores 4-7 under perf, load about 11,
// 21 starts each way): the GUI thread took no page fault and never blocked while it built the
// window, and its CPU time was the same over both libraries (18.9 and 16.4 ms), so neither the
// heaps' growth on other threads (an mprotect holds the mapping's lock only against faults) nor
// a lock of ours held it. It waited for its core: the opening thread starts on the core of the
// GUI thread that makes it, and in 14 of 21 large starts the kernel of the busy machine left it
// there, the two taking the core in turns of 4 ms while the other three cores were idle more
// than half of the time (the window built in 34.6 ms; in the seven other starts 18.4 ms, over the
// empty library 20.7 ms). The open's stepping thread, made by the opening thread, took turns with
// it the same way. The engine's open now moves its thread once off the core it starts on, and
// the stepping thread leaves the opening thread's core, each given back every core it was
// allowed at once (timestamps, 63 large starts: the window built in 21.0 ms against 20.1 ms
// empty, its build held off its core for more than 5 ms in 30 % of large starts instead of 71 to
// 87 %, the open over at 24.5 ms instead of about 30.5). Side by side with main's build,
// alternating, 19 runs each way pinned to cores 4-7 (load 2.9 to 6.1, other helpers' benchmarks
// on the same cores in the last six): settled large 92.8 -> 81.3 ms, empty 40.4 -> 35.2 ms,
// first screen large 41.0 -> 34.5 ms, empty 32.7 -> 28.3 ms (medians); the empty start gains
// too, as its shorter open took turns with the window's build as well, so the settled ratio did
// not fall (median 2.22 -> 2.35). Tried, not kept: the stepping thread also kept off the core the
// opening thread had left, and a thread the kernel had started elsewhere left where it was (a
// move goes to any allowed core, however busy): no difference (the build held off its core in
// 30 % of large starts either way; seven runs alternating with main's build: settled large 90.8
// -> 96.5 ms); glibc's arenas held at four (six runs alternating with main's build: settled large
// 85.0 -> 95.5 ms, first screen large 34.6 -> 38.9 ms), and its trim and mmap thresholds raised to
// 256 and 32 MiB (one run: settled large 80 -> 93 ms).
// The GUI thread's share once the whole list has come, looked at again (timestamps and perf in a
// scratch build, cores 4-7, medians of 84 to 105 large starts): the list taken in 2.3 to 2.5 ms,
// about 2 of it the sidebar's pass over the 12,500 items, most of that the copy of each row's id
// and title out of items other threads have just written; from the AI side's answer to the
// recordings set 1.9 to 2.1 ms, 1.4 of it the 10,000 recordings looked up one by one in the
// library's index; the selection's reads and the paints and layouts between them 4 to 5.5 ms
// (empty 0.5); between the list's arrival and settled the recording section synced 16 times and
// the window 23 (empty 8 and 10), each sync a few hundredths of a millisecond. The recordings are
// now matched to their items walking the library's list beside theirs, both newest first, an item
// looked up only where the two part: from the AI side's answer to the recordings set, alternating
// with main's build, five runs each way (load 3 to 4), 2.14 -> 1.34 ms (the runs' medians 1.83 to
// 2.18 -> 1.13 to 1.50), from the list's arrival to settled 14.3 -> 13.5 ms. In this benchmark,
// side by side with main's build, six runs each way pinned to cores 4-7 at the same load: settled
// large 95.9 -> 100.8 ms, empty 40.1 -> 42.3 ms (medians), the settled ratio 2.30 -> 2.25; a
// millisecond does not show through a spread of 25 from run to run. Tried, not kept: the
// sidebar's rows counted into their groups first and then made straight into them at full size,
// the rows inserted at the start taken in without being moved a second time
// (capture_sidebar_bench BM_SidebarFirstFill, three alternating runs, 0.49 to 0.65 -> 0.38 to
// 0.56 ms); in the start the list's taking in went 2.41 -> 2.51 ms (105 large starts each way):
// the second walk over the items cost what the moves had.
// Tried, not kept: the start's whole capture list asked for from the open's own thread right where
// the client is made (the subscription to the engine's events made just before it), read on a
// thread of the client's own beside its turns and taken in by the start's refresh as if it had
// asked for it. The walk began 6 ms earlier (timestamps in a scratch build, cores 4-7, medians of
// 42 large starts: 36.5 -> 30.2 ms) but ran beside the window's paint and the start's first calls
// and took their cores: the walk 35.8 -> 42.2 ms, the paint 3.2 -> 4.3 ms, the first screen 34.2
// -> 41.0 ms, the list in the client's items no earlier (74.1 -> 74.2 ms). So that the first page
// did not wait for the walk, the walk stepped the table in stretches of 512 rows below a rowid
// cursor, the library's connection let go between them to whoever waited for it (the start's
// manual inputs and AI side then cut in at every stretch), or it ran on a read-only connection of
// its own beside the library's. Side by side with main's build, alternating, pinned to cores 4-7
// (load 1.5 to 12, other helpers' benchmarks beside it), five or six runs each time: in stretches,
// settled large 91.8 -> 89.9 and 88.1 -> 83.5 ms, first screen large 36.5 -> 40.9 and 38.3 ->
// 43.8 ms; on its own connection, settled large 86.3 -> 85.9 and 90.2 -> 80.5 ms, first screen
// large 35.3 -> 40.1 and 37.9 -> 42.7 ms; that with the list's threads at nice 10, settled large
// 90.2 -> 88.7 and 85.2 -> 81.0 ms (the settled ratio 2.42 -> 2.24 and 2.15 -> 2.04), first screen
// large 37.9 -> 40.5 and 37.7 -> 40.3 ms. The own connection alone, the list asked for where it is
// today: settled large 80.9 -> 80.3 ms; the walk alone (capture_list_bench BM_CaptureList/0, six
// runs each way) median 23.5 -> 20.8 ms, spread 19 to 40. Over four cores the start is bound by
// them while the window paints: what the walk gains by beginning early it loses to what it runs
// beside, and the first screen pays for it.
// The client's read of the capture list's parts then made each record into its item as soon as
// it was read, most parts straight onto the list, and a capture item's settings written as the
// item before wrote them were taken as read then, in the client's read and the engine's judges
// alike (bench/capture_list_bench.cpp). Side by side with main's build, alternating, seven runs
// each way pinned to cores 4-7 (load 5.6 to 20.7, other helpers' builds and benchmarks beside
// it): settled large 75.9 to 111.2 ms (median 92.9) -> 68.1 to 96.3 ms (median 82.4), empty
// 41.8 -> 39.4 ms, first screen large 38.1 -> 36.7 ms, empty 33.4 -> 32.7 ms (medians); the
// settled ratio 2.04 to 2.51 (median 2.25) -> 1.92 to 2.40 (median 2.09).
// The GUI thread's paints of the large start (perf of the GUI thread over 21 large starts, cores
// 8-11): the sidebar's list paints five times up to settled, twice up to the first screen and
// three times more as the other section's page, the whole list and the selection come, each pass
// shaping, eliding and drawing every row shown afresh though the rows stay the same (the
// delegate's paint 195 samples, about 4.6 ms of the GUI thread a start under perf). The delegate
// now keeps each row as painted, keyed by all it is painted from, so that a row is painted again
// only once it shows something else: 195 -> 102 samples, the rest being the first screen's rows,
// the selected row and the group titles. capture_sidebar_bench BM_SidebarEventOneCapture (one
// row changed, the list painted again), four alternating runs of five: median 3.08 -> 1.56 ms. In
// this benchmark, side by side with main's build, alternating, pinned to cores 8-11: at load 7 to
// 21, six runs each way, settled large 100.5 -> 93.9 ms (lower in each pair, by 5 to 15 %),
// empty 45.3 -> 41.7 ms, first screen large 39.4 -> 36.7 ms (medians); at load 6 to 21, eight
// runs each way, settled large 141.4 -> 134.5 ms, empty 60.2 -> 54.1 ms. The empty start, which
// paints no row, moved about as far: the gain is within what two runs of the shared machine
// differ by.
// The large start step by step on a virtual machine of 15 cores whose host takes 5 to 20 % of
// them (timestamps in a scratch build, cores 4-7, medians of 21 large starts at load 1): the
// engine open 2.9 -> 24.4 ms (beside the window's build, which paints at about 25), the first
// screen 30.4, the whole reads asked for at 32.8, the capture list walked 33.1 -> 57.1 (the
// recordings' copy holding the table's lock 2.2 ms after the walk began, the library's rows
// stepped from 35.8), the list in the model 61.4, the selection's reads 64.0 -> 68.5, settled
// 68.7; the empty start settled at 32.7, 5.2 ms after its reads were asked for. The walk, 17 to
// 24 ms alone, holds the rest up, and of its time the walking thread spent a fifth to a half
// telling other threads (capture_list_bench): a wake costs the one who wakes about 0.1 ms on this
// machine, and a condition variable told again before its first waiter has woken makes it wait
// for that waiter to be scheduled. The judges and the list's reading threads are now told only
// while one waits and none is being woken. Side by side with main's build, alternating, pinned
// to cores 4-7 (load 0.3 to 4.6), ten runs each way: settled large 94.1 to 117.9 ms (median 98.7)
// -> 89.6 to 117.0 ms (median 95.4), empty 44.5 -> 45.0 ms, the settled ratio 2.10 to 2.44
// (median 2.37) -> 1.94 to 2.60 (median 2.22). Tried, not kept: the capture list's older half
// walked on a read-only connection and a thread of its own beside the newer half (both under the
// library's connection): in the start each half took about as long as the whole walk had, the
// cores busy with the start's other work, and settled large did not move (four runs each way on
// cores 4-7: 61.0, 98.5, 113.1, 110.3 -> 63.0, 123.8, 115.0, 113.8 ms; on cores 4-11: 108.3,
// 102.4, 106.6, 112.9 -> 106.5, 103.5, 109.1, 113.7 ms); the list's parts read in the engine's
// buffers rather than copied out of them (the copy 1.0 to 2.0 ms a list): the engine's next part
// then grew in fresh pages, which this machine faults in at 2 to 3.6 us a page (12 MiB in 6 to 11
// ms, against 0.55 to 1.25 ms in huge pages), and capture_list_bench /3 went 22.8 to 31.4 -> 33.4
// to 41.5 ms. With glibc's allocator asked for huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1,
// four runs alternating): settled large 93.6, 97.9, 98.9, 99.6 -> 90.6, 90.3, 89.5, 104.1 ms.
void BM_SidebarFirstScreen(benchmark::State& state) {
  std::vector<double> first[2], settled[2], holds, pair_ratios;
  const bool ran = run_start_pairs(
      state, start_sidebar, [&](const SidebarStart& empty, const SidebarStart& large) {
        const SidebarStart* starts[2] = {&empty, &large};
        for (int i = 0; i < 2; ++i) {
          first[i].push_back(starts[i]->first_screen_ms);
          settled[i].push_back(starts[i]->settled_ms);
        }
        holds.push_back(large.longest_hold_ms);
        if (empty.first_screen_ms > 0) {
          pair_ratios.push_back(large.first_screen_ms / empty.first_screen_ms);
        }
        state.SetIterationTime(large.first_screen_ms / 1000);
      });
  if (!ran) return;
  const double empty_ms = bench::median(first[0]);
  const double large_ms = bench::median(first[1]);
  state.counters["empty_ms"] = empty_ms;
  state.counters["large_ms"] = large_ms;
  state.counters["ratio"] = empty_ms > 0 ? large_ms / empty_ms : 0;
  state.counters["settled_empty_ms"] = bench::median(settled[0]);
  state.counters["settled_large_ms"] = bench::median(settled[1]);
  state.counters["large_hold_ms"] = bench::median(holds);
  state.counters["large_hold_max_ms"] =
      holds.empty() ? 0 : *std::max_element(holds.begin(), holds.end());
  // The median of each pair's own ratio: a start pair shares the machine's load of its moment.
  state.counters["pair_ratio"] = bench::median(pair_ratios);
  // The machine is shared: its load over the last minute, as the round ends.
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}
BENCHMARK(BM_SidebarFirstScreen)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7)
    ->Repetitions(3)
    ->ReportAggregatesOnly(false);

// A user's every start is the first of its process: its heap, its arenas and the engine's threads
// are new, and each page they touch is faulted in for the first time, which the rounds above,
// many starts in one process, pay only in part. BM_SidebarStartInFreshProcesses starts the
// benchmark's own program once for each start (alternating between the two libraries, the order
// swapped every other iteration), and that process makes one start (BM_OneStartOfThisProcess,
// registered only there) and writes what it measured. Before it starts, the child shows a label
// once, so that Qt's fonts, style and icon theme are set up as they are for any start after a
// first window of the session; the heap and the threads stay those of a new process. Counters as
// in BM_SidebarFirstScreen (medians of the iterations); settled_pair_ratio is the median of each
// pair's own settled ratio; faults_* the pages the start's process faulted in from its start to
// settled. Aim: the settled ratio within 2x.
// First rounds, pinned to cores 4-7 of a virtual machine whose host takes part of its cores (load
// 0.4 to 7, twelve rounds): settled empty 53.6 to 77.8 ms, large 92.0 to 132.6 ms, the settled
// ratio 1.47 to 2.07 (the pairs' own ratio, median of a round, 1.47 to 1.97), against 2.0 to 2.3
// in the rounds above at the same time. A fresh start over the large library faulted in 16.8k
// to 17.2k pages, the empty one's 3.7k. The capture list's reader then let each part's text go once
// it had read, instead of holding all 11.8 MB of the list's text until its end: eight rounds
// alternating with the build before, faults_large 16.8k-17.2k -> 14.7k-15.0k, settled large lower
// in seven of the eight pairs of rounds (the median of the differences -12 ms), settled_pair_ratio
// median 1.71 -> 1.60. The rounds above, in one process, showed no difference beyond their spread
// (settled ratio medians of four rounds 2.07 -> 2.04): a heap already grown there once is taken
// again either way. Tried, not kept: the parts' texts copied into the room of the parts read before
// them (the binding handing over a view of the engine's buffer): the same faults (14.8k-15.1k)
// and the same times. The playback's video sink, the first of which sets up the platform's media
// framework (20 to 26 ms in a program that makes one and nothing else), then made with the first
// player instead of with the model: in four rounds alternating with the build before, settled
// empty 54.9-66.2 -> 33.0-46.8 ms, large 91.6-109.3 -> 68.3-90.6 ms, faults_empty 3.72k ->
// 2.80k; the settled ratio 1.59-1.79 -> 1.84-2.19 (pair ratio median 1.92), as the part both
// starts share shrank. Both together against the build before them, six rounds each way
// alternating (load 0.7 to 1): settled empty 48.0-76.6 -> 29.3-48.4 ms, large 85.3-131.2 ->
// 58.6-88.7 ms, faults_large 16.8k-17.0k -> 13.8k-14.2k, settled_pair_ratio median 1.71 -> 1.95;
// the rounds above, six each way right after: settled ratio median 2.18 -> 2.08, settled large
// median 90.3 -> 82.5 ms. The engine then told the list's most items with every part, and the
// client made room for them at the first part instead of growing the list part after part (each
// larger block fresh pages): ten rounds alternating with the build before, in a slow stretch of
// the machine (load 1 to 7, settled empty 52 to 70 ms in both builds), faults_large 13.8k-14.2k
// -> 11.3k-11.7k, settled large lower in nine of the ten pairs of rounds (the median of the
// differences -4 ms), settled_pair_ratio median 1.90 -> 1.85; in the rounds above, five each way,
// nothing beyond their spread.
constexpr const char* kOneStartFolder = "PELLIX_BENCH_ONE_START_FOLDER";
constexpr const char* kOneStartCounts = "PELLIX_BENCH_ONE_START_COUNTS";
constexpr std::string_view kOneStartLine = "one-start ";

void BM_OneStartOfThisProcess(benchmark::State& state) {
  std::size_t recordings = 0;
  std::size_t inputs = 0;
  const char* counts = std::getenv(kOneStartCounts);
  if (counts == nullptr || std::sscanf(counts, "%zu %zu", &recordings, &inputs) != 2) {
    state.SkipWithError("no counts of the library");
    return;
  }
  const std::filesystem::path folder = std::getenv(kOneStartFolder);
  application();
  {
    QLabel label(QStringLiteral("Pellix 0123 \u9332\u97f3"));
    label.setWindowIcon(QIcon::fromTheme(QStringLiteral("media-record")));
    (void)label.grab();
  }
  for (auto _ : state) {
    const std::optional<SidebarStart> start = start_sidebar(folder, recordings, inputs);
    if (!start) {
      state.SkipWithError("the sidebar did not list the library");
      return;
    }
    std::printf("%.*s%.4f %.4f %.4f %ld\n", static_cast<int>(kOneStartLine.size()),
                kOneStartLine.data(), start->first_screen_ms, start->settled_ms,
                start->longest_hold_ms, start->faults);
    std::fflush(stdout);
  }
}
const bool kOneStartRegistered = [] {
  if (std::getenv(kOneStartFolder) == nullptr) return false;
  benchmark::RegisterBenchmark("BM_OneStartOfThisProcess", BM_OneStartOfThisProcess)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

// A start in a process of its own, and the pages that process faulted in meanwhile.
struct FreshStart {
  SidebarStart start;
  double faults = 0;
};

// One start over `folder` in a process of its own; none when it did not list the library.
std::optional<FreshStart> start_in_fresh_process(const std::filesystem::path& folder,
                                                 std::size_t recordings, std::size_t inputs) {
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(kOneStartFolder, QString::fromStdString(folder.string()));
  environment.insert(kOneStartCounts, QStringLiteral("%1 %2").arg(recordings).arg(inputs));
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
              {QStringLiteral("--benchmark_filter=^BM_OneStartOfThisProcess/")});
  if (!child.waitForFinished(120'000) || child.exitCode() != 0) return std::nullopt;
  for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
    if (!line.startsWith(QByteArray::fromStdString(std::string(kOneStartLine)))) continue;
    FreshStart fresh;
    if (std::sscanf(line.constData() + kOneStartLine.size(), "%lf %lf %lf %lf",
                    &fresh.start.first_screen_ms, &fresh.start.settled_ms,
                    &fresh.start.longest_hold_ms, &fresh.faults) == 4) {
      return fresh;
    }
  }
  return std::nullopt;
}

void BM_SidebarStartInFreshProcesses(benchmark::State& state) {
  std::vector<double> first[2], settled[2], faults[2], pair_ratios;
  const bool ran = run_start_pairs(
      state, start_in_fresh_process, [&](const FreshStart& empty, const FreshStart& large) {
        const FreshStart* starts[2] = {&empty, &large};
        for (int i = 0; i < 2; ++i) {
          first[i].push_back(starts[i]->start.first_screen_ms);
          settled[i].push_back(starts[i]->start.settled_ms);
          faults[i].push_back(starts[i]->faults);
        }
        pair_ratios.push_back(large.start.settled_ms / empty.start.settled_ms);
        state.SetIterationTime(large.start.settled_ms / 1000);
      });
  if (!ran) return;
  state.counters["faults_empty"] = bench::median(faults[0]);
  state.counters["faults_large"] = bench::median(faults[1]);
  state.counters["empty_ms"] = bench::median(first[0]);
  state.counters["large_ms"] = bench::median(first[1]);
  const double settled_empty = bench::median(settled[0]);
  const double settled_large = bench::median(settled[1]);
  state.counters["settled_empty_ms"] = settled_empty;
  state.counters["settled_large_ms"] = settled_large;
  state.counters["settled_ratio"] = settled_empty > 0 ? settled_large / settled_empty : 0;
  state.counters["settled_pair_ratio"] = bench::median(pair_ratios);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}
BENCHMARK(BM_SidebarStartInFreshProcesses)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);

}  // namespace

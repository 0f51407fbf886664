// The capture sidebar over a library of 10,000 recordings, 2,000 screen captures and 500 manual
// inputs, shown in Qt's offscreen platform.
//
// BM_SidebarEventOneCapture: an engine event changes one capture (its duration, as a running
// capture's does): the library takes the new items, the sidebar announces the one row and the
// list paints again. Aim: under 5 ms.
// BM_SidebarEventEmptyLibrary: the anchor, the same event in a library of that one capture.
// BM_LibraryTakesItemsWithoutSidebar: the library's own share of the event, with no sidebar.
// BM_SidebarFirstFill: the sidebar's rows built over the whole library, as at start-up.
// BM_BareStandardItemModelFill: the anchor, a QStandardItemModel filled with as many titles.

#include <benchmark/benchmark.h>

#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTreeView>

#include "app_bench_start.h"
#include "models/capture_sidebar_model.h"
#include "views/capture_sidebar.h"

namespace {

using namespace pellix;

constexpr int kSidebarRecordings = 10'000;
constexpr int kSidebarScreens = 2'000;
constexpr int kSidebarManualInputs = 500;

QApplication& sidebar_application() {
  return bench::offscreen_application("capture-sidebar-bench");
}

std::vector<bridge::CaptureItem> sidebar_library(int recordings, int screens) {
  std::vector<bridge::CaptureItem> items;
  const auto now = static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch());
  for (int i = 0; i < recordings + screens; ++i) {
    bridge::CaptureItem item;
    item.id = "capture-" + std::to_string(i);
    item.kind = i < recordings
                    ? bridge::CaptureKind::audio
                    : (i % 2 ? bridge::CaptureKind::screen : bridge::CaptureKind::snapshot);
    item.title = "Capture " + std::to_string(i);
    // One every twenty minutes, going back.
    item.created_at_ms = now - static_cast<std::uint64_t>(i) * 1'200'000ULL;
    item.state = bridge::ScreenState::ready;
    item.retention = bridge::RetentionState::saved;
    item.media_retention = bridge::MediaRetentionState::saved;
    item.duration_ns = 60'000'000'000ULL;
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<app::ManualInput> sidebar_manual_inputs(int count) {
  std::vector<app::ManualInput> inputs;
  const auto now = static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch());
  for (int i = 0; i < count; ++i) {
    inputs.push_back({"manual-" + std::to_string(i), "Input " + std::to_string(i),
                      now - static_cast<std::uint64_t>(i) * 3'600'000ULL});
  }
  return inputs;
}

void run_event(benchmark::State& state, int recordings, int screens, int manual, bool sidebar) {
  sidebar_application();
  QTemporaryDir dir;
  app::AppModel model(app::SettingsStore(dir.filePath("settings.json")), {});
  std::vector<bridge::CaptureItem> items = sidebar_library(recordings, screens);
  model.library().apply_items(items);
  model.manual().set_items(sidebar_manual_inputs(manual));
  std::unique_ptr<app::CaptureSidebar> view;
  if (sidebar) {
    view = std::make_unique<app::CaptureSidebar>(model, app::DisplayLanguage::english);
    view->resize(260, 800);
    view->show();
    QApplication::processEvents();
  }
  // The event's capture is in the middle of the list, where a shift of rows would cost most.
  const std::size_t changed = items.size() / 2;
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The items a refresh read: copying them is the engine read's cost, not the sidebar's.
    items[changed].duration_ns = ++round * 1'000'000'000ULL;
    std::vector<bridge::CaptureItem> read = items;
    state.ResumeTiming();
    model.library().apply_items(std::move(read));
    if (view) {
      view->list()->viewport()->repaint();
    }
  }
}

void BM_SidebarEventOneCapture(benchmark::State& state) {
  run_event(state, kSidebarRecordings, kSidebarScreens, kSidebarManualInputs, true);
}
void BM_SidebarEventEmptyLibrary(benchmark::State& state) { run_event(state, 1, 0, 0, true); }
void BM_LibraryTakesItemsWithoutSidebar(benchmark::State& state) {
  run_event(state, kSidebarRecordings, kSidebarScreens, kSidebarManualInputs, false);
}

void BM_SidebarFirstFill(benchmark::State& state) {
  sidebar_application();
  app::CaptureLibraryModel library;
  app::ManualInputModel manual;
  app::WorkspaceModel workspace;
  library.apply_items(sidebar_library(kSidebarRecordings, kSidebarScreens));
  manual.set_items(sidebar_manual_inputs(kSidebarManualInputs));
  for (auto _ : state) {
    app::CaptureSidebarModel rows(library, manual, workspace, app::DisplayLanguage::english);
    benchmark::DoNotOptimize(rows.rowCount());
  }
}

void BM_BareStandardItemModelFill(benchmark::State& state) {
  sidebar_application();
  const auto items = sidebar_library(kSidebarRecordings, kSidebarScreens);
  const auto inputs = sidebar_manual_inputs(kSidebarManualInputs);
  for (auto _ : state) {
    QStandardItemModel rows;
    QStandardItem* root = rows.invisibleRootItem();
    for (const auto& item : items)
      root->appendRow(new QStandardItem(QString::fromStdString(item.title)));
    for (const auto& input : inputs)
      root->appendRow(new QStandardItem(QString::fromStdString(input.title)));
    benchmark::DoNotOptimize(rows.rowCount());
  }
}

BENCHMARK(BM_SidebarEventOneCapture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SidebarEventEmptyLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryTakesItemsWithoutSidebar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SidebarFirstFill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareStandardItemModelFill)->Unit(benchmark::kMillisecond);

}  // namespace

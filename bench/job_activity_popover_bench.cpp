// The job activity popover, open on the analysis group, in Qt's offscreen platform: the cost of
// one engine event that changes one job of the queue (its phase), from the new snapshot in the
// model to the popover painted again.
//
// BM_PopoverEventOneJobChanged/<jobs>: the popover's own path, which touches only the changed
// row. Aim: under 2 ms at 1,000 jobs.
// BM_PopoverEventRebuildAll/<jobs>: the anchor, a popover that rebuilds its list from the whole
// queue on every event (a model reset), measured side by side in the same run.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QListView>

#include "models/job_activity_model.h"
#include "views/job_activity_view.h"

namespace {

using namespace pellix;

QApplication& popover_application() {
  static int argc = 1;
  static char name[] = "job-activity-popover-bench";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static auto* app = new QApplication(argc, argv);
  return *app;
}

bridge::JobActivitySnapshot popover_queue(std::size_t jobs, std::size_t changed_round) {
  bridge::JobActivitySnapshot snapshot;
  bridge::JobActivityGroupSnapshot analysis;
  analysis.group = bridge::JobActivityGroup::analysis;
  for (std::size_t i = 0; i < jobs; ++i) {
    bridge::JobActivityEntry entry;
    entry.id = "job-" + std::to_string(i);
    entry.title = "Recording " + std::to_string(i);
    entry.kind = bridge::JobActivityKind::summary;
    entry.phase = bridge::JobActivityPhase::waiting;
    entry.waiting_reason = bridge::JobActivityWait::capacity;
    analysis.jobs.push_back(std::move(entry));
  }
  // Each round another job runs.
  analysis.jobs[changed_round % jobs].phase = bridge::JobActivityPhase::running;
  analysis.jobs[changed_round % jobs].waiting_reason.reset();
  analysis.running = 1;
  analysis.queued = static_cast<std::uint32_t>(jobs - 1);
  snapshot.groups.push_back(std::move(analysis));
  snapshot.running = 1;
  snapshot.queued = static_cast<std::uint32_t>(jobs - 1);
  return snapshot;
}

// Answers every read with the snapshot it holds.
class PopoverSource : public bridge::JobActivityClient {
 public:
  QFuture<bridge::EngineResult<bridge::JobActivitySnapshot>> job_activity() override {
    return QtFuture::makeReadyFuture(bridge::EngineResult<bridge::JobActivitySnapshot>(next));
  }
  bridge::JobActivitySnapshot next;
};

void run_popover(benchmark::State& state, bool rebuild_all) {
  popover_application();
  const auto jobs = static_cast<std::size_t>(state.range(0));
  PopoverSource source;
  app::JobActivityModel model;
  model.attach(&source);
  source.next = popover_queue(jobs, 0);
  QCoro::waitFor(model.refresh());
  app::JobActivityPanel panel(model, {}, app::DisplayLanguage::english);
  panel.show();
  QApplication::processEvents();
  // The snapshots are made before the clock runs: the engine's read is not the popover's cost.
  std::vector<bridge::JobActivitySnapshot> rounds;
  for (std::size_t i = 1; i <= 64; ++i) rounds.push_back(popover_queue(jobs, i));
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    source.next = rounds[round++ % rounds.size()];
    state.ResumeTiming();
    if (rebuild_all) {
      // The anchor: the list forgets every row and takes the whole queue again.
      panel.rows().apply({});
    }
    QCoro::waitFor(model.refresh());
    // The list lays itself out from the event loop: that belongs to the event's cost.
    QApplication::processEvents();
    panel.job_list()->viewport()->repaint();
  }
}

void BM_PopoverEventOneJobChanged(benchmark::State& state) { run_popover(state, false); }
void BM_PopoverEventRebuildAll(benchmark::State& state) { run_popover(state, true); }

BENCHMARK(BM_PopoverEventOneJobChanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PopoverEventRebuildAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

// A recording's summary tab over a 3-hour transcript of 10,000 segments and a 50 KB Markdown
// summary, through the application's window and the real engine, in Qt's offscreen platform.
//
// BM_SummaryTabFirstPaint50KB: from choosing the Summary tab to the rendered summary painted.
// Aim: under 200 ms.
// BM_TranscriptTabFirstPaint10K: from choosing the Transcript tab to its first page of segments
// painted. Aim: under 200 ms.
// BM_TranscriptNextPage10K: from a click on Next to the following page painted.
// BM_TranscriptScrollFrame10K: one step of the page's scroll bar and the frame it paints; at
// 60 fps a frame has 16 ms.

#include <benchmark/benchmark.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "app_bench_start.h"
#include "records/summary_records.h"
#include "records/transcription_records.h"
#include "views/analysis_text_view.h"
#include "views/main_window.h"

namespace {

using namespace pellix;
using Clock = std::chrono::steady_clock;

constexpr int kSegments = 10'000;
constexpr std::size_t kSummaryBytes = 50 * 1024;

QApplication& pane_application() { return bench::offscreen_application("recording-summary-bench"); }

std::string pane_summary_markdown() {
  std::string markdown = "# Quarterly planning\n\n";
  for (int section = 0; markdown.size() < kSummaryBytes; ++section) {
    markdown += "## Topic " + std::to_string(section) + "\n\n";
    markdown += "**Decision**: the team ships the *release* after the review of week " +
                std::to_string(section) + ".\n\n";
    for (int item = 0; item < 6; ++item) {
      markdown += "- Item " + std::to_string(item) +
                  ": follow up with the owners, write the notes and report back.\n";
    }
    markdown += "\n";
  }
  return markdown;
}

// One saved recording with a finished 3-hour transcript and a stored summary, as the engine
// leaves them.
bool pane_fill_library(const std::filesystem::path& dir) {
  constexpr auto kEnvironment = records::AppEnvironment::dev;
  if (!sample_library::fill_library(dir, 1, kEnvironment)) return false;
  return sample_library::fill_in_one_transaction(dir, kEnvironment, [&](auto& conn) {
    const std::string recording = sample_library::recording_uuid(0);
    records::TranscriptVersion transcript;
    transcript.id = "transcript-bench";
    transcript.run_id = "run-bench";
    transcript.recording_id = recording;
    transcript.language = records::RecognitionLanguage::English;
    transcript.created_at_ms = 1'700'000'000'000;
    transcript.segment_count = kSegments;
    transcript.provider = "apple";
    // The finished run the transcript came from, whose segments the transcript tab pages.
    records::TranscriptionRun run;
    run.id = transcript.run_id;
    run.recording_id = recording;
    run.language = transcript.language;
    run.state = records::AnalysisJobState::Succeeded;
    run.created_at_ms = transcript.created_at_ms;
    if (!conn.execute("INSERT INTO transcription_runs(id,recording_id,body) VALUES(?1,?2,?3)",
                      {run.id, recording, records::write_json(run)})) {
      return false;
    }
    if (!conn.execute("INSERT INTO transcripts(id,recording_id,body) VALUES(?1,?2,?3)",
                      {transcript.id, recording, records::write_json(transcript)})) {
      return false;
    }
    // A segment every 1.08 s over three hours.
    for (int i = 0; i < kSegments; ++i) {
      const std::int64_t start = static_cast<std::int64_t>(i) * 1080;
      if (!conn.execute(
              "INSERT INTO transcript_segments(run_id,source,id,start,end,text) "
              "VALUES(?1,?2,?3,?4,?5,?6)",
              {transcript.run_id, std::int64_t{0}, "segment-" + std::to_string(i), start,
               start + 1000,
               "Segment " + std::to_string(i) +
                   ": we talked about the schedule, the budget and who writes the report."})) {
        return false;
      }
    }
    records::SummaryResult summary;
    summary.id = "summary-bench";
    summary.job_id = "summary-job-bench";
    summary.recording_id = recording;
    summary.transcript_id = transcript.id;
    summary.template_id = "meeting";
    summary.template_name = "Meeting";
    summary.template_version = 1;
    summary.markdown = pane_summary_markdown();
    return conn
        .execute("INSERT INTO summaries(id,recording_id,body) VALUES(?1,?2,?3)",
                 {summary.id, recording, records::write_json(summary)})
        .has_value();
  });
}

// The window on the recording, its audio tab shown.
struct PaneWindow {
  PaneWindow() : model(folder.settings(), bench::app_dependencies(folder.library())) {
    if (!pane_fill_library(folder.library())) return;
    window = std::make_unique<app::MainWindow>(model, app::DisplayLanguage::english);
    window->resize(1280, 900);
    window->show();
    model.start();
    ready = bench::spin_until(
        [&] { return model.is_ready() && model.recording().recordings().size() == 1; });
    if (!ready) return;
    // The transcript's text shows only where the settings keep the source text.
    auto defaults = model.client()->analysis_defaults().result();
    ready = defaults.has_value();
    if (!ready) return;
    defaults->include_source_text = true;
    ready = model.client()->set_analysis_settings(std::nullopt, *defaults).result().has_value();
    if (!ready) return;
    model.workspace().set_selected_recording_id(sample_library::recording_uuid(0));
    ready = bench::spin_until([&] {
      const auto& snapshot = model.analysis().snapshot();
      return snapshot && snapshot->transcript && snapshot->summary;
    });
  }
  ~PaneWindow() {
    window.reset();
    QCoro::waitFor(model.prepare_for_termination());
  }
  app::AnalysisTextView* summary() {
    auto* text = window->findChild<app::AnalysisTextView*>("summaryText");
    return text && text->isVisible() ? text : nullptr;
  }
  // The first segment's text of the shown transcript page; empty while none shows.
  QString first_segment() {
    auto* area = window->findChild<QScrollArea*>("transcriptSegments");
    if (!area || !area->isVisible()) return {};
    auto* text = area->findChild<QLabel*>("segmentText");
    return text ? text->text() : QString();
  }
  // Draws the window now, as the next frame would.
  void paint() { window->repaint(); }

  bench::AppFolder folder;
  app::AppModel model;
  std::unique_ptr<app::MainWindow> window;
  bool ready = false;
};

PaneWindow& pane_window() {
  pane_application();
  static auto* window = new PaneWindow();
  return *window;
}

// The window, ready on the recording; none (the run skipped) when the library did not open.
PaneWindow* pane_ready(benchmark::State& state) {
  PaneWindow& pane = pane_window();
  if (pane.ready) return &pane;
  state.SkipWithError("the library did not open with its transcript and summary");
  return nullptr;
}

// From choosing `tab` (the audio tab shown before, outside the clock) to the first frame that
// shows what `shown` waits for.
template <class Shown>
void pane_first_paint(benchmark::State& state, app::RecordingDetailTab tab, Shown shown) {
  PaneWindow* pane = pane_ready(state);
  if (!pane) return;
  for (auto _ : state) {
    state.PauseTiming();
    pane->model.workspace().set_recording_tab(app::RecordingDetailTab::audio);
    bench::spin_until([&] { return !shown(*pane); });
    state.ResumeTiming();
    pane->model.workspace().set_recording_tab(tab);
    if (!bench::spin_until([&] { return shown(*pane); })) {
      state.SkipWithError("the tab did not show its content");
      return;
    }
    pane->paint();
  }
}

void BM_SummaryTabFirstPaint50KB(benchmark::State& state) {
  pane_first_paint(state, app::RecordingDetailTab::summary, [](PaneWindow& pane) {
    return pane.summary() && pane.summary()->shown_text().size() > 40'000;
  });
}
BENCHMARK(BM_SummaryTabFirstPaint50KB)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_TranscriptTabFirstPaint10K(benchmark::State& state) {
  pane_first_paint(state, app::RecordingDetailTab::transcript,
                   [](PaneWindow& pane) { return !pane.first_segment().isEmpty(); });
}
BENCHMARK(BM_TranscriptTabFirstPaint10K)->Unit(benchmark::kMillisecond)->Iterations(10);

// The transcript tab shown on its first page, outside the clock; none when it did not show.
PaneWindow* pane_on_transcript(benchmark::State& state) {
  PaneWindow* pane = pane_ready(state);
  if (!pane) return nullptr;
  pane->model.workspace().set_recording_tab(app::RecordingDetailTab::transcript);
  if (!bench::spin_until([&] { return !pane->first_segment().isEmpty(); })) {
    state.SkipWithError("the transcript tab did not show its segments");
    return nullptr;
  }
  return pane;
}

void BM_TranscriptNextPage10K(benchmark::State& state) {
  PaneWindow* pane = pane_on_transcript(state);
  if (!pane) return;
  auto* next = pane->window->findChild<QPushButton*>("transcriptNext");
  auto* previous = pane->window->findChild<QPushButton*>("transcriptPrevious");
  for (auto _ : state) {
    state.PauseTiming();
    // Back to the first page, outside the clock.
    if (previous->isEnabled()) {
      const QString shown = pane->first_segment();
      previous->click();
      bench::spin_until([&] { return pane->first_segment() != shown; });
    }
    const QString shown = pane->first_segment();
    state.ResumeTiming();
    next->click();
    if (!bench::spin_until([&] { return pane->first_segment() != shown; })) {
      state.SkipWithError("the next page did not show");
      return;
    }
    pane->paint();
  }
}
BENCHMARK(BM_TranscriptNextPage10K)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_TranscriptScrollFrame10K(benchmark::State& state) {
  PaneWindow* pane = pane_on_transcript(state);
  if (!pane) return;
  QScrollBar* bar =
      pane->window->findChild<QScrollArea*>("transcriptSegments")->verticalScrollBar();
  int direction = 1;
  for (auto _ : state) {
    if (bar->value() >= bar->maximum()) direction = -1;
    if (bar->value() <= bar->minimum()) direction = 1;
    bar->setValue(bar->value() + direction * bar->singleStep() * 3);
    QApplication::processEvents();
    pane->paint();
  }
}
BENCHMARK(BM_TranscriptScrollFrame10K)->Unit(benchmark::kMillisecond);

}  // namespace

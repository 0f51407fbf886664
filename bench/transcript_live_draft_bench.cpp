// A recording's transcript tab while its transcript is being heard: the real window over the real
// engine, in Qt's offscreen platform, with a recognizer that has said a number of final segments
// and then changes its one live draft at the benchmark's call. Each change reaches the view as it
// does in a meeting: the engine's event, the analysis model's reload of the page, the list's
// update, its layout and the painted frame.
//
// BM_LiveDraftUpdate/N: the main thread's CPU time for one change of the draft below N final
// segments, from the change to its frame painted. An update should cost what its changed row
// costs, whatever N: a list that lays out every row at each change grows with the meeting. N = 5
// is a meeting's first minute, 100 (twenty times as many, and the most a page holds) a later
// one, and 600 a meeting of 30 minutes (a final segment every 3 s), whose page shows its first
// 100 below which the draft goes on. The page's first showing, which lays out every row once, is
// left out of the figures. A run fails when the final segments never show, or when the draft's
// row was not updated to the new words and laid out in the list: it would measure an empty
// list, or an update that never came.
//
// BM_UnchangedTranscriptTick/N: the main thread's CPU time for one change of the window's models
// that leaves the transcript as it was, below N final segments and the live draft: a level meter
// moving, as each of the two sources' levels and the elapsed time do ten times a second while a
// meeting records. The window paints what the change made dirty, as it does between frames. Such
// a tick should cost nothing of the list's rows, whatever N; a view that goes over its page or
// builds its rows again at each tick grows with the meeting thirty times a second. A run fails
// when the list does not show its final segments and the draft, or when the change never reached
// the window.

#include <benchmark/benchmark.h>
#include <time.h>

#include <QEventLoop>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "app_bench_start.h"
#include "models/testing/english_speech_only.h"
#include "views/main_window.h"

namespace {

using namespace pellix;

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string final_text(int line) {
  return "Segment " + std::to_string(line) +
         ": we talked about the schedule, the budget and who writes the report for the board, "
         "and agreed to meet again next week with the figures.";
}

// The text of draft `number`: a line that grows as a recognizer's draft does.
std::string draft_text(int number) {
  std::string text = "Draft " + std::to_string(number) + ": and the next thing we";
  for (int word = 0; word < number % 20; ++word) text += " talked about";
  return text;
}

// The device's recognizer on the saved track: its first polls say `finals` final segments, as
// many at a time as the engine takes in one update; each later poll says the draft asked for
// last, once, and the recognition never ends.
class DraftingTranscriber final : public bridge::Transcriber {
 public:
  explicit DraftingTranscriber(int finals) : finals_(finals) {}

  void start(bridge::TranscriptionRequest, bridge::AnalysisDone<void> done) override { done({}); }
  void append(bridge::RecognitionAudio, bridge::AnalysisDone<void> done) override { done({}); }
  void poll(std::string request_id, bridge::AnalysisDone<bridge::RecognitionUpdate> done) override {
    bridge::RecognitionUpdate update;
    {
      std::lock_guard lock(mutex_);
      int& said = said_finals_[request_id];
      const auto start = static_cast<std::uint64_t>(finals_) * 48'000;
      if (said < finals_) {
        for (const int last = std::min(finals_, said + kFinalsPerPoll); said < last; ++said) {
          const auto at = static_cast<std::uint64_t>(said) * 48'000;
          update.events.push_back({sequence_++, at, at + 48'000, final_text(said), true});
        }
      } else if (told_ != asked_) {
        told_ = asked_;
        update.events.push_back({sequence_++, start, start + 48'000, draft_text(told_), false});
      }
    }
    done(std::move(update));
  }
  void finish_input(std::string, bridge::AnalysisDone<void> done) override { done({}); }
  void cancel(std::string, bridge::AnalysisDone<void> done) override { done({}); }

  // Asks for the next draft; returns its number.
  int next_draft() {
    std::lock_guard lock(mutex_);
    return ++asked_;
  }

 private:
  const int finals_;
  std::mutex mutex_;
  // Fewer than the engine's limit of recognition events in one update.
  static constexpr int kFinalsPerPoll = 200;
  std::map<std::string, int> said_finals_;
  std::uint64_t sequence_ = 0;
  int asked_ = 0;
  int told_ = 0;
};

// One saved recording of the microphone, as a meeting's recording leaves it. The recognizer
// reads nothing of its track.
bool fill_meeting(const std::filesystem::path& dir) {
  constexpr auto kEnvironment = records::AppEnvironment::dev;
  return sample_library::fill_in_one_transaction(dir, kEnvironment, [&](auto& conn) {
    records::RecordingSnapshot snapshot;
    snapshot.id = sample_library::recording_uuid(0);
    snapshot.title = "Meeting";
    snapshot.started_at_ms = 1'700'000'000'000;
    snapshot.state = records::RecordingState::Ready;
    snapshot.duration_frames = 48'000 * 60 * 20;
    snapshot.used_sources = {records::AudioSource::Microphone};
    const auto folder = dir / "recordings" / snapshot.id;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "microphone.m4a") << "track";
    snapshot.tracks = {{records::TrackKind::Microphone, (folder / "microphone.m4a").string(),
                        snapshot.duration_frames, 5}};
    snapshot.revision = 3;
    return conn
        .execute("INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,?3,0)",
                 {snapshot.id, records::write_json(snapshot), snapshot.revision})
        .has_value();
  });
}

// The window on one saved recording whose transcription has said its finals, on its transcript
// tab.
struct DraftWindow {
  explicit DraftWindow(int finals)
      : transcriber(std::make_shared<DraftingTranscriber>(finals)),
        model(folder.settings(), dependencies(folder.library(), transcriber)) {
    if (!fill_meeting(folder.library())) return;
    window = std::make_unique<app::MainWindow>(model, app::DisplayLanguage::english);
    window->resize(app::MainWindow::kDefaultSize);
    window->show();
    model.start();
    if (!bench::spin_until(
            [&] { return model.is_ready() && model.recording().recordings().size() == 1; })) {
      return;
    }
    auto defaults = model.client()->analysis_defaults().result();
    if (!defaults) return;
    // The transcript's text shows only where the settings keep the source text.
    defaults->include_source_text = true;
    defaults->language = bridge::RecognitionLanguage::english;
    if (!model.client()->set_analysis_settings(std::nullopt, *defaults).result()) return;
    const std::string id = sample_library::recording_uuid(0);
    model.workspace().set_selected_recording_id(id);
    model.workspace().set_recording_tab(app::RecordingDetailTab::transcript);
    if (!model.client()->transcribe(id, false).result()) return;
    const auto shown_finals = static_cast<qsizetype>(
        std::min<std::uint64_t>(finals, app::AnalysisModel::kTranscriptPageSize));
    ready = bench::spin_until([&] {
      auto* area = window->findChild<QScrollArea*>("transcriptSegments");
      return area && area->isVisible() &&
             area->widget()->findChildren<QWidget*>("transcriptSegment").size() == shown_finals;
    });
  }
  ~DraftWindow() {
    window.reset();
    QCoro::waitFor(model.prepare_for_termination());
  }

  static app::AppStartupDependencies dependencies(
      const std::filesystem::path& library, std::shared_ptr<DraftingTranscriber> transcriber) {
    app::AppStartupDependencies startup = bench::app_dependencies(library);
    startup.make_client = [transcriber](const std::filesystem::path& directory) {
      return bridge::EngineClient::create(directory, platform::media::make_native_audio_codec(),
                                          bridge::AppEnvironment::dev,
                                          bridge::EngineServices{transcriber, nullptr, {}});
    };
    startup.readiness = [](app::AnalysisModel& analysis) -> QCoro::Task<> {
      analysis.services = app::testing::english_speech_only();
      co_await analysis.refresh_readiness();
    };
    return startup;
  }

  // The draft's text label once it shows `text`; none before. Only the list's last draft row
  // is looked at, below the final segments: a search of the whole window would cost the
  // benchmark more with every row, as the view's own work should not.
  QLabel* shown_draft(const QString& text) {
    auto* area = window->findChild<QScrollArea*>("transcriptSegments");
    auto* drafts = area && area->widget() ? area->widget()->findChild<QWidget*>(
                                                "transcriptDrafts", Qt::FindDirectChildrenOnly)
                                          : nullptr;
    QLayout* rows = drafts ? drafts->layout() : nullptr;
    QLayoutItem* last = rows && rows->count() > 0 ? rows->itemAt(rows->count() - 1) : nullptr;
    QWidget* row = last ? last->widget() : nullptr;
    if (!row || row->objectName() != QStringLiteral("transcriptDraft")) return nullptr;
    auto* label = row->findChild<QLabel*>("segmentText");
    return label && label->isVisible() && label->text() == text ? label : nullptr;
  }

  // Changes the draft and waits, without spinning, until the list shows it; returns its label,
  // none when it never showed.
  QLabel* change_draft() {
    const QString text = QString::fromStdString(draft_text(transcriber->next_draft()));
    QEventLoop loop;
    const auto check = [&] {
      if (shown_draft(text)) loop.quit();
    };
    QObject::connect(&model.analysis(), &app::AnalysisModel::changed, &loop, check,
                     Qt::QueuedConnection);
    QTimer::singleShot(std::chrono::seconds(10), &loop, &QEventLoop::quit);
    loop.exec();
    // The list's layout and the frame that shows it. A row that grew asks its column to lay out
    // again only once its own layout is done, and the column the list in turn: each round of
    // posted events takes one step up.
    for (int round = 0; round < 8; ++round) QCoreApplication::sendPostedEvents();
    window->repaint();
    return shown_draft(text);
  }

  bench::AppFolder folder;
  std::shared_ptr<DraftingTranscriber> transcriber;
  app::AppModel model;
  std::unique_ptr<app::MainWindow> window;
  bool ready = false;
};

// The page's first draft on `pane`, which lays out and paints every row once, as the page's first
// showing does: the figures are what comes after it. None, with the run failed, when the final
// segments or the draft never showed.
QLabel* shown_first_draft(benchmark::State& state, DraftWindow& pane) {
  if (!pane.ready) {
    state.SkipWithError("the transcript did not show its final segments");
    return nullptr;
  }
  QLabel* draft = pane.change_draft();
  if (!draft) state.SkipWithError("the first draft never showed in the list");
  return draft;
}

void BM_LiveDraftUpdate(benchmark::State& state) {
  bench::offscreen_application("transcript-live-draft-bench");
  const int finals = static_cast<int>(state.range(0));
  DraftWindow pane(finals);
  if (!shown_first_draft(state, pane)) return;
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    QLabel* draft = pane.change_draft();
    const double spent = thread_cpu_seconds() - start;
    // A label that was never laid out keeps a new widget's size, far short of its lines.
    if (!draft || draft->height() < draft->heightForWidth(draft->width())) {
      state.SkipWithError("the draft's row was not updated and laid out in the list");
      return;
    }
    state.SetIterationTime(spent);
  }
  state.counters["finals"] = finals;
}
BENCHMARK(BM_LiveDraftUpdate)
    ->Arg(5)
    ->Arg(60)
    ->Arg(100)
    ->Arg(600)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_UnchangedTranscriptTick(benchmark::State& state) {
  bench::offscreen_application("transcript-live-draft-bench");
  const int finals = static_cast<int>(state.range(0));
  DraftWindow pane(finals);
  QLabel* draft = shown_first_draft(state, pane);
  if (!draft) return;
  const QString words = draft->text();
  int ticks = 0;
  QObject::connect(&pane.model, &app::AppModel::changed, [&] { ++ticks; });
  for (auto _ : state) {
    const int before = ticks;
    const double start = thread_cpu_seconds();
    emit pane.model.recording().changed();
    for (int round = 0; round < 8; ++round) QCoreApplication::sendPostedEvents();
    const double spent = thread_cpu_seconds() - start;
    if (ticks == before) {
      state.SkipWithError("the change never reached the window");
      return;
    }
    state.SetIterationTime(spent);
  }
  if (!pane.shown_draft(words)) {
    state.SkipWithError("the list no longer shows the draft");
    return;
  }
  state.counters["finals"] = finals;
}
BENCHMARK(BM_UnchangedTranscriptTick)
    ->Arg(5)
    ->Arg(100)
    ->Arg(600)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

}  // namespace

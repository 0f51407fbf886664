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
#include <time.h>

#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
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

// The manual draft's keystroke in the whole window, over an empty library: a draft with a
// 499-page PDF and a 4 MiB text file imported through the application's own document reader (1)
// or with nothing attached (0), its body editor focused, one letter typed per iteration and the
// events it posts handled (the editor's repaint among them). The anchor, BM_BareEditorKeystroke,
// is a bare QPlainTextEdit of the body editor's size holding the same text, taking the same key.
// Counters: gui_cpu_ms (the GUI thread's CPU time per keystroke, median), wall_ms (median). Aim:
// BM_ManualKeystroke/1 within BM_ManualKeystroke/0, both near the bare editor.
// BM_ManualPauseSave/<attached>: what the draft's save after a pause in the typing costs, from
// the save its timer starts to the end of what it sets off (the engine's announcement of the
// change, the reads of the input that follow), a second later. Counters: gui_cpu_ms (the GUI
// thread, where a cost is felt as a stalled keystroke) and cpu_ms (every thread), medians;
// row_reads, the engine client's reads of one row (a recording, a capture, a manual input).
// Side by side (cores 8-9, load 3 to 8, three alternating runs, ranges of their medians), before
// -> after. Each keystroke built a key over every page's text of the attachments to find that
// the rows had not changed: keystroke/1 5.1 to 5.7 -> 0.30 to 0.41 ms GUI CPU (keystroke/0 0.33
// to 0.45 ms either way, the bare editor 0.10 to 0.14 ms). Each save's announcement read the
// input twice (its own read, then the draft's), and each read copied the snapshot off its
// future: pause save/1 85 to 274 ms -> 27 to 32 ms GUI CPU, 1.12 to 1.38 s -> 0.77 to 0.79 s
// CPU, 5 -> 4 row reads (pause save/0 8 to 10 ms GUI CPU either way). The snapshot each read
// brings, megabytes of the attachments' page texts, was read as a JSON tree and then copied out
// of it; read with the records' own reader and moved over (cores 4-7, load 2 to 5): pause
// save/1 844 to 848 ms -> 255 ms CPU, GUI CPU unchanged.
namespace {

constexpr int kKeystrokes = 60;
constexpr int kBigPdfPages = 499;
constexpr std::size_t kBigTextBytes = 4'194'304;

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A PDF written object by object: `pages` US-letter pages of forty Helvetica lines each.
std::string typing_pdf_bytes(int pages) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  const auto object = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    object(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 "
        "R >> >> /Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    std::string text = "BT /F1 11 Tf 72 740 Td 14 TL";
    for (int line = 0; line < 40; ++line) {
      text += " (Page " + std::to_string(i + 1) + " line " + std::to_string(line) +
              " of a long imported quarterly report on planning) '";
    }
    text += " ET";
    object("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char row[24];
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", offset);
    out += row;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Paragraphs of prose up to the text limit of one file.
std::string typing_text_bytes(std::size_t size) {
  std::string paragraph;
  for (int i = 0; i < 18; ++i) {
    paragraph +=
        "The committee reviewed the plan and the budget for the next quarter, and agreed "
        "on the owners of each item. ";
  }
  paragraph += "\n\n";
  std::string text = "Opening words\n\n";
  while (text.size() < size) text += paragraph;
  text.resize(size);
  return text;
}

bool typing_write(const std::filesystem::path& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// The window on the manual section, its draft holding the big files or none, the body focused.
class TypingBench {
 public:
  TypingBench(benchmark::State& state, bool attached)
      : model_(folder_.settings(), bench::app_dependencies(folder_.library())) {
    window_.emplace(model_, app::DisplayLanguage::english);
    window_->resize(1280, 900);
    window_->show();
    model_.start();
    if (!bench::spin_until([&] { return model_.is_ready() && !model_.recovering(); })) {
      state.SkipWithError("the library did not open");
      return;
    }
    model_.workspace().set_section(app::WorkspaceSection::manual);
    body_ = window_->findChild<QPlainTextEdit*>("manualBodyEditor");
    if (!body_ || !bench::spin_until([&] { return body_->isVisible(); })) {
      state.SkipWithError("the manual section did not show");
      return;
    }
    body_->setFocus();
    type_text("Notes on the report");
    app::ManualInputModel& manual = model_.manual();
    if (!bench::spin_until([&] { return settled(); })) {
      state.SkipWithError("the draft was not saved");
      return;
    }
    if (attached) {
      const std::filesystem::path pdf = folder_.dir.path() / "report.pdf";
      const std::filesystem::path text = folder_.dir.path() / "minutes.txt";
      if (!typing_write(pdf, typing_pdf_bytes(kBigPdfPages)) ||
          !typing_write(text, typing_text_bytes(kBigTextBytes))) {
        state.SkipWithError("the files could not be written");
        return;
      }
      QCoro::waitFor(manual.import_files({pdf, text}));
      const auto read = [&] {
        const auto attachments = manual.draft_attachments();
        return attachments.size() == 2 && std::ranges::none_of(attachments, [&](const auto& a) {
                 return a.error || manual.source_text_status(a);
               });
      };
      if (!bench::spin_until([&] { return settled() && read(); })) {
        state.SkipWithError("the files were not imported");
        return;
      }
    }
    // What the open and the import set off is over before anything is timed.
    bench::spin_for(std::chrono::seconds(3));
    ready_ = settled();
    if (!ready_) state.SkipWithError("the draft did not settle");
  }
  ~TypingBench() {
    // Closed first, as a user closes it: the editor loses the focus while the window stands.
    window_->close();
    bench::spin_until([&] { return !window_->isVisible(); });
    window_.reset();
    QCoro::waitFor(model_.prepare_for_termination());
  }

  bool ready() const { return ready_; }
  QPlainTextEdit* body() { return body_; }
  // The body replaced by `text`, as a paste over everything would, the cursor at its end; whether
  // the draft saved it.
  bool fill_body(const QString& text) {
    body_->selectAll();
    body_->insertPlainText(text);
    body_->moveCursor(QTextCursor::End);
    return bench::spin_until([&] { return settled(); }) &&
           manual().session().body() == text.toStdString();
  }
  app::ManualInputModel& manual() { return model_.manual(); }
  const bridge::EngineClient& client() { return *model_.client(); }
  bool settled() {
    const app::ManualInputModel& manual = model_.manual();
    return manual.activity() == app::ManualActivity::idle && !manual.has_unsaved_changes() &&
           !manual.editor_saving() && !manual.session().autosave_pending();
  }

 private:
  void type_text(const QString& text) {
    for (const QChar c : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QApplication::sendEvent(body_, &press);
    }
  }

  bench::AppFolder folder_;
  app::AppModel model_;
  std::optional<app::MainWindow> window_;
  QPlainTextEdit* body_ = nullptr;
  bool ready_ = false;
};

// Types one letter into `editor` per iteration, as a key press and its release, and handles what
// they posted.
void time_keystrokes(benchmark::State& state, QPlainTextEdit* editor) {
  std::vector<double> walls;
  std::vector<double> cpus;
  int typed = 0;
  for (auto _ : state) {
    const QString letter(QChar('a' + typed++ % 26));
    const double cpu_from = thread_cpu_ms();
    const auto start = Clock::now();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, letter);
    QApplication::sendEvent(editor, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, letter);
    QApplication::sendEvent(editor, &release);
    QApplication::processEvents();
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    cpus.push_back(thread_cpu_ms() - cpu_from);
    walls.push_back(wall_ms);
    state.SetIterationTime(wall_ms / 1000);
  }
  state.counters["wall_ms"] = bench::median(walls);
  state.counters["gui_cpu_ms"] = bench::median(cpus);
}

void BM_ManualKeystroke(benchmark::State& state) {
  bench::offscreen_application("app-item-change-bench");
  TypingBench bench(state, state.range(0) != 0);
  if (!bench.ready()) return;
  time_keystrokes(state, bench.body());
}
BENCHMARK(BM_ManualKeystroke)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kKeystrokes);

// Runs the event loop until `done` holds, a minute at most, asleep between events: the GUI
// thread's time counted over it is what the work asked of that thread, not the wait's own.
template <class Done>
bool idle_until(Done done) {
  QTimer tick;
  tick.start(5);
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!done() && Clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return done();
}

// Times the draft's save after a pause in the typing, one letter typed before each.
void time_pause_saves(benchmark::State& state, TypingBench& bench) {
  std::vector<double> gui;
  std::vector<double> all;
  std::vector<double> rows;
  int typed = 0;
  for (auto _ : state) {
    const QString letter(QChar('a' + typed++ % 26));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, letter);
    QApplication::sendEvent(bench.body(), &press);
    QApplication::processEvents();
    app::ManualEditorSession& session = bench.manual().session();
    // The save the timer would start, started now.
    session.cancel_autosave();
    const double gui_from = thread_cpu_ms();
    const double all_from = bench::process_cpu_seconds();
    const std::uint64_t rows_from = bench.client().library_reads().rows;
    const auto start = Clock::now();
    session.save(false);
    if (!idle_until([&] { return bench.settled(); })) {
      state.SkipWithError("the draft was not saved");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    bench::spin_for(std::chrono::seconds(1));
    gui.push_back(thread_cpu_ms() - gui_from);
    all.push_back((bench::process_cpu_seconds() - all_from) * 1000);
    rows.push_back(static_cast<double>(bench.client().library_reads().rows - rows_from));
  }
  state.counters["gui_cpu_ms"] = bench::median(gui);
  state.counters["cpu_ms"] = bench::median(all);
  state.counters["row_reads"] = bench::median(rows);
}

void BM_ManualPauseSave(benchmark::State& state) {
  bench::offscreen_application("app-item-change-bench");
  TypingBench bench(state, state.range(0) != 0);
  if (!bench.ready()) return;
  time_pause_saves(state, bench);
}
BENCHMARK(BM_ManualPauseSave)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);

void BM_BareEditorKeystroke(benchmark::State& state) {
  bench::offscreen_application("app-item-change-bench");
  QPlainTextEdit editor;
  editor.resize(690, 190);
  editor.setPlainText("Notes on the report");
  editor.show();
  editor.setFocus();
  bench::spin_for(std::chrono::milliseconds(200));
  time_keystrokes(state, &editor);
}
BENCHMARK(BM_BareEditorKeystroke)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kKeystrokes);

// BM_LongBodyKeystroke/<manual>/<KiB>: one letter typed at the end of a body of that many KiB of
// prose held by the manual draft's editor (1) or by the bare editor (0), nothing attached; 4095
// KiB leaves the 60 letters typed under the draft's text limit.
void BM_LongBodyKeystroke(benchmark::State& state) {
  bench::offscreen_application("app-item-change-bench");
  const QString text =
      QString::fromStdString(typing_text_bytes(static_cast<std::size_t>(state.range(1)) * 1024));
  if (state.range(0) == 0) {
    QPlainTextEdit editor;
    editor.resize(690, 190);
    editor.setPlainText(text);
    editor.moveCursor(QTextCursor::End);
    editor.show();
    editor.setFocus();
    bench::spin_for(std::chrono::milliseconds(200));
    time_keystrokes(state, &editor);
    return;
  }
  TypingBench bench(state, false);
  if (!bench.ready()) return;
  if (!bench.fill_body(text)) {
    state.SkipWithError("the long body was not saved");
    return;
  }
  bench::spin_for(std::chrono::milliseconds(200));
  time_keystrokes(state, bench.body());
}
// BM_LongBodyPauseSave/<KiB>: BM_ManualPauseSave over the long body of BM_LongBodyKeystroke.
// The saved input that each save hands back, and the list of inputs, were read as JSON trees;
// read with the records' own reader (cores 4-7, load 2 to 5, medians of three): 1024 KiB 250 ->
// 185 ms CPU (GUI 38 -> 24 ms), 4095 KiB 891 -> 752 ms CPU (GUI 94 -> 90 ms). Most of what is
// left is the language guesses of the body's lines and of the whole body at each save.
void BM_LongBodyPauseSave(benchmark::State& state) {
  bench::offscreen_application("app-item-change-bench");
  TypingBench bench(state, false);
  if (!bench.ready()) return;
  if (!bench.fill_body(QString::fromStdString(
          typing_text_bytes(static_cast<std::size_t>(state.range(0)) * 1024)))) {
    state.SkipWithError("the long body was not saved");
    return;
  }
  time_pause_saves(state, bench);
}
BENCHMARK(BM_LongBodyPauseSave)
    ->Arg(1024)
    ->Arg(4095)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);

BENCHMARK(BM_LongBodyKeystroke)
    ->Args({0, 1024})
    ->Args({1, 1024})
    ->Args({0, 4095})
    ->Args({1, 4095})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kKeystrokes);

}  // namespace

// The window at its default and its smallest size, in English and Japanese, over the real
// engine: a saved recording's transcript shows enough lines to read with its paging whole, a
// clicked time stamp stays in view once the player bar takes its room, a live draft's newest
// words stay in view while the reader stays at the list's end, and no line runs under the
// list's scroll bar; the settings pages with a provider chosen need no sideways scrolling,
// down to the sheet's smallest size; the manual editor's analysis settings fit their popover,
// the file dialog of an import speaks the window's language with its column headers whole, and
// the input picker names each recording's track whole; a busy indicator keeps its own height on
// the page it waits on.
// The transcript comes from a scripted recognizer, so the test waits on no speech model.
// Screenshots go to PELLIX_TEST_OUTPUT (default: the temporary folder).

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "app/localization.h"
#include "bindings/testing/one_pixel_png.h"
#include "models/testing/engine_models.h"
#include "models/testing/english_speech_only.h"
#include "pellix_testing/https_test_server.h"
#include "pellix_testing/model_service.h"
#include "platform/media/native_codecs.h"
#include "platform/speech/native_speech.h"
#include "test_main/child_program.h"
#include "views/recording_analysis_view.h"
#include "views/testing/http_engine_client.h"
#include "views/testing/window_test.h"

namespace pellix::app {
namespace {

using testing::spin;
using testing::spin_until;

constexpr int kScriptedLines = 30;

// A long English or Japanese line of the scripted transcript, which wraps at spaces or between
// characters.
std::string scripted_line(int line) {
  return line % 3 == 2
             ? "第" + std::to_string(line + 1) +
                   "行：四半期の報告書は、先週の会議のメモを全員が読み、数字について合意した"
                   "後で、金曜日に取締役会へ提出されます。"
             : "Line " + std::to_string(line + 1) +
                   ": the quarterly report goes to the board on Friday, after the team has "
                   "read the notes from last week's meeting and agreed on the figures.";
}

// The device's recognizer. A saved track's request answers a fixed transcript of long lines,
// spread over the track, in one poll. A live microphone's request hears a line a few words at a
// time (the live system audio stays silent):
// each poll its draft grows (a new draft of the line), and every few polls the line
// ends as a final segment and the next begins.
class ScriptedTranscriber final : public bridge::Transcriber {
 public:
  static constexpr int kPollsPerLiveLine = 8;

  void start(bridge::TranscriptionRequest request, bridge::AnalysisDone<void> done) override {
    {
      std::lock_guard lock(mutex_);
      Request& started = requests_[request.request_id];
      started.frames = request.total_frames;
      started.live = !request.audio_path;
      started.speaks = request.source == bridge::AudioSource::microphone;
    }
    done({});
  }
  void append(bridge::RecognitionAudio audio, bridge::AnalysisDone<void> done) override {
    {
      std::lock_guard lock(mutex_);
      requests_[audio.request_id].frames =
          audio.start_frame + audio.pcm_f32_le.size() / (std::size_t{audio.channels} * 4);
    }
    done({});
  }
  void poll(std::string request_id, bridge::AnalysisDone<bridge::RecognitionUpdate> done) override {
    bridge::RecognitionUpdate update;
    {
      std::lock_guard lock(mutex_);
      Request& request = requests_[request_id];
      update.processed_frames = request.frames;
      if (request.live) {
        if (request.speaks) live_update(request, update);
      } else {
        update.finished = true;
        if (!request.answered) saved_transcript(request.frames, update);
      }
      request.answered = true;
      if (request.input_finished) update.finished = true;
    }
    done(std::move(update));
  }
  void finish_input(std::string request_id, bridge::AnalysisDone<void> done) override {
    {
      std::lock_guard lock(mutex_);
      requests_[request_id].input_finished = true;
    }
    done({});
  }
  void cancel(std::string, bridge::AnalysisDone<void> done) override { done({}); }

  // The final lines the live microphone has said so far.
  int live_lines() const { return live_lines_.load(); }

 private:
  struct Request {
    std::uint64_t frames = 0;
    bool live = false;
    bool speaks = false;
    bool answered = false;
    bool input_finished = false;
    int polls = 0;
    std::uint64_t sequence = 0;
  };

  static void saved_transcript(std::uint64_t frames, bridge::RecognitionUpdate& update) {
    const std::uint64_t step = std::max<std::uint64_t>(1, frames / (kScriptedLines + 1));
    for (int line = 0; line < kScriptedLines; ++line) {
      const auto at = static_cast<std::uint64_t>(line) * step;
      update.events.push_back(
          {static_cast<std::uint64_t>(line), at, at + step, scripted_line(line), true});
    }
  }
  void live_update(Request& request, bridge::RecognitionUpdate& update) {
    const int line = request.polls / kPollsPerLiveLine;
    const int words = request.polls % kPollsPerLiveLine + 1;
    ++request.polls;
    const std::uint64_t start = static_cast<std::uint64_t>(line) * 48'000;
    const std::string text = scripted_line(line);
    const bool ends = words == kPollsPerLiveLine;
    // The first words of the line, up to its end once it is final.
    std::size_t cut = 0;
    for (int word = 0; word < words * 3 && cut != std::string::npos; ++word) {
      cut = text.find(' ', cut + 1);
    }
    update.events.push_back({request.sequence++, start, start + 48'000,
                             ends || cut == std::string::npos ? text : text.substr(0, cut), ends});
    if (ends) live_lines_ = line + 1;
  }

  std::mutex mutex_;
  std::map<std::string, Request> requests_;
  std::atomic<int> live_lines_ = 0;
};

// The part of `widget` the window shows: its rectangle in the window's coordinates, cut by
// every ancestor (a scroll area's viewport among them) and by the window itself.
QRect shown_part(const QWidget* widget) {
  if (!widget || !widget->isVisible()) return {};
  const QWidget* window = widget->window();
  QRect shown(widget->mapTo(window, QPoint(0, 0)), widget->size());
  for (const QWidget* up = widget->parentWidget(); up && up != window; up = up->parentWidget()) {
    shown &= QRect(up->mapTo(window, QPoint(0, 0)), up->size());
  }
  return shown & window->rect();
}

bool wholly_shown(const QWidget* widget) {
  return widget && widget->isVisible() &&
         shown_part(widget) == QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

template <class T>
T* shown_child(const QWidget& root, const char* name) {
  for (T* widget : root.findChildren<T*>(name)) {
    if (widget->isVisible()) return widget;
  }
  return nullptr;
}

class WindowFitTest : public testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    // Every saved recording is transcribed, in English.
    testing::transcribe_in_english(dir_.filePath("library").toStdString(),
                                   bridge::TranscriptionTiming::after_save);
  }
  void TearDown() override { install_toolkit_translations(DisplayLanguage::english); }

  AppStartupDependencies dependencies() {
    AppStartupDependencies startup = WindowTest::dependencies();
    // OpenCode Go is connected, with the models of the local service.
    const bridge::HttpServices http_services{http_.base() + "/zen/go/v1",
                                             http_.base() + "/provider/v1", http_.ca_pem()};
    startup.make_client = [transcriber = transcriber_,
                           http_services](const std::filesystem::path& directory) {
      bridge::EngineServices services{transcriber, platform::speech::make_native_summarizer(), {}};
      services.http_services = http_services;
      return testing::http_engine_client(directory, services, "sk-window-0003");
    };
    startup.readiness = [](AnalysisModel& analysis) -> QCoro::Task<> {
      analysis.services = testing::english_speech_only();
      co_await analysis.refresh_readiness();
    };
    return startup;
  }

  // A recording of a few seconds, kept, with its scripted transcript listed on its tab.
  std::string transcribed_recording(MainWindow& window, AppModel& model) {
    // Both sources, as a meeting is recorded: each has its row above the list.
    choose(find<QComboBox>(window, "recordingModePicker"), "both");
    auto* record = find<QPushButton>(window, "workspaceCaptureButton");
    EXPECT_TRUE(spin_until([&] { return record->isEnabled(); }));
    record->click();
    EXPECT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
    const std::string id = model.recording().recording_id().value_or("");
    record_audio(model, id, 3);
    record->click();
    EXPECT_TRUE(spin_until([&] { return question(window) != nullptr; }));
    if (QDialog* sheet = question(window)) {
      sheet->findChild<QPushButton*>("captureRetentionSave")->click();
    }
    model.workspace().set_selected_recording_id(id);
    model.workspace().set_recording_tab(RecordingDetailTab::transcript);
    EXPECT_TRUE(spin_until(
        [&] { return window.findChildren<QWidget*>("transcriptSegment").size() >= kScriptedLines; },
        std::chrono::seconds(60)));
    return id;
  }

  // The height of a line of the transcript as it is drawn: the tallest first line of the
  // segments shown. A Japanese line takes its glyphs, and its height, from the CJK font that
  // stands in for the label's own, so the label's font alone does not tell it.
  static double line_height(QWidget& window) {
    double tallest = 0;
    for (QLabel* text : window.findChildren<QLabel*>("segmentText")) {
      if (!text->isVisible() || text->text().isEmpty()) continue;
      QTextLayout layout(text->text(), text->font());
      layout.beginLayout();
      QTextLine line = layout.createLine();
      line.setLineWidth(text->width());
      layout.endLayout();
      tallest = std::max(tallest, line.height());
    }
    return tallest;
  }

  // The transcript lines a reader sees at once: the part of the list the window shows over the
  // height of a line of its text.
  static double visible_lines(QWidget& window) {
    auto* area = shown_child<QScrollArea>(window, "transcriptSegments");
    const double line = line_height(window);
    if (!area || line <= 0) return 0;
    return shown_part(area->viewport()).height() / line;
  }

  // The transcript lines that come closer to the list's right edge than a scroll bar's width:
  // a style may draw its bar over the list.
  static QStringList lines_under_the_scroll_bar(QWidget& window) {
    QStringList under;
    auto* area = shown_child<QScrollArea>(window, "transcriptSegments");
    if (!area) return {"no list"};
    const int bar = area->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, area);
    for (QLabel* text : window.findChildren<QLabel*>("segmentText")) {
      const int right = text->mapTo(area->viewport(), QPoint(text->width(), 0)).x();
      if (right > area->viewport()->width() - bar) {
        under << QStringLiteral("%1 ends at %2 of %3 px")
                     .arg(text->text().left(8))
                     .arg(right)
                     .arg(area->viewport()->width());
      }
    }
    if (area->horizontalScrollBar()->maximum() > 0) under << "the list scrolls sideways";
    return under;
  }

  // Shows `window` at `size` in its language and lets the layout settle.
  static void show_at(MainWindow& window, QSize size) {
    window.resize(size);
    window.show();
    spin(std::chrono::milliseconds(300));
  }

  // Starts the application on an English window and makes the transcribed recording.
  void start_with_transcript(AppModel& model) {
    MainWindow window(model, DisplayLanguage::english);
    show_started(window, model);
    transcribed_recording(window, model);
    window.hide();
  }

  // Runs `body` over a window in each language at `size`, the application started with the
  // first; a window that ends its turn is hidden, for closing one would quit.
  template <class Body>
  void in_each_language(AppModel& model, QSize size, Body body) {
    for (const auto& [language, code] : kLanguages) {
      SCOPED_TRACE(code);
      const QFont font = QApplication::font();
      if (japanese_desktop_ && language == DisplayLanguage::japanese) {
        QFont japanese = font;
        japanese.setFamilies({QStringLiteral("Noto Sans CJK JP")});
        QApplication::setFont(japanese);
      }
      MainWindow window(model, language);
      if (!model.is_ready()) show_started(window, model);
      show_at(window, size);
      body(window, language, QString::fromLatin1(code));
      window.hide();
      QApplication::setFont(font);
      if (HasFatalFailure()) return;
    }
  }

  static constexpr std::pair<DisplayLanguage, const char*> kLanguages[] = {
      {DisplayLanguage::english, "en"}, {DisplayLanguage::japanese, "ja"}};

  // Whether the Japanese window is drawn in the font a Japanese desktop gives every text
  // (fontconfig's choice for the Japanese locale), taller than the Latin one.
  bool japanese_desktop_ = false;
  std::shared_ptr<ScriptedTranscriber> transcriber_ = std::make_shared<ScriptedTranscriber>();
  inference::testing::HttpsTestServer http_{[](const inference::testing::ReceivedRequest& request,
                                               inference::testing::TestConnection& connection) {
    inference::testing::answer_model_service(request, connection, {"# Notes\n"});
  }};
};

// A saved recording's transcript of both sources shows at least eight lines at the default size
// and four at the smallest, counted in its tallest (Japanese) lines, with Previous and Next whole
// inside the window, in both languages, the Japanese window in a Japanese desktop's font.
TEST_F(WindowFitTest, TheTranscriptShowsEnoughLinesAndItsPagingAtEverySizeInBothLanguages) {
  japanese_desktop_ = true;
  AppModel model(settings(), dependencies());
  start_with_transcript(model);
  if (HasFatalFailure()) return;
  struct Case {
    QSize size;
    const char* name;
    double lines;
  };
  const Case kCases[] = {{MainWindow::kDefaultSize, "default", 8},
                         {QSize(900, 650), "smallest", 4}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    in_each_language(model, c.size, [&](MainWindow& window, DisplayLanguage, const QString& code) {
      ASSERT_TRUE(spin_until([&] { return shown_child<QLabel>(window, "segmentText"); }));
      // The list has its room once the window has laid out, later on a busy machine.
      spin_until([&] { return visible_lines(window) >= c.lines; });
      spin(std::chrono::milliseconds(200));
      screenshot(window, QStringLiteral("transcript-%1-%2").arg(c.name, code));
      const double lines = visible_lines(window);
      std::cout << code.toStdString() << " " << c.name << ": " << lines << " lines of "
                << line_height(window) << " px\n";
      EXPECT_GE(lines, c.lines);
      EXPECT_TRUE(wholly_shown(find<QPushButton>(window, "transcriptPrevious")));
      EXPECT_TRUE(wholly_shown(find<QPushButton>(window, "transcriptNext")));
      EXPECT_EQ(lines_under_the_scroll_bar(window).join("; ").toStdString(), "");
    });
  }
  EXPECT_TRUE(testing::terminates(model));
}

// A time stamp plays from there; the player bar that appears takes room from the list, and the
// clicked row stays in view with its stamp, whether it was at the list's foot or near its top,
// at the smallest and the default size. No line of the list reaches under its scroll bar.
TEST_F(WindowFitTest, AClickedStampStaysInViewAndNoLineRunsUnderTheScrollBar) {
  japanese_desktop_ = true;
  AppModel model(settings(), dependencies());
  start_with_transcript(model);
  if (HasFatalFailure()) return;
  enum class Place { foot, top };
  struct Case {
    QSize size;
    Place place;
    const char* name;
  };
  const Case kCases[] = {{QSize(900, 650), Place::foot, "smallest-foot"},
                         {QSize(900, 650), Place::top, "smallest-top"},
                         {MainWindow::kDefaultSize, Place::top, "default-top"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    in_each_language(model, c.size, [&](MainWindow& window, DisplayLanguage, const QString& code) {
      ASSERT_TRUE(spin_until([&] { return shown_child<QLabel>(window, "segmentText"); }));
      auto* area = shown_child<QScrollArea>(window, "transcriptSegments");
      ASSERT_TRUE(area);
      // The bar shows once the rows have laid out their wrapped lines.
      ASSERT_TRUE(spin_until([&] { return area->verticalScrollBar()->isVisible(); }));
      EXPECT_EQ(lines_under_the_scroll_bar(window).join("; ").toStdString(), "");

      // The row next to last, or one in the middle of the list, once its stamp plays: the list
      // may still be given the recording's playable media after its rows first show.
      const auto clicked_row = [&]() -> QWidget* {
        const QList<QWidget*> rows = window.findChildren<QWidget*>("transcriptSegment");
        if (rows.size() < 2) return nullptr;
        return c.place == Place::foot ? rows[rows.size() - 2] : rows[rows.size() / 2];
      };
      ASSERT_TRUE(spin_until([&] {
        QWidget* row = clicked_row();
        auto* stamp = row ? row->findChild<QPushButton*>("segmentTime") : nullptr;
        return stamp && stamp->isEnabled();
      }));
      const QPointer<QWidget> row = clicked_row();
      const QPointer<QPushButton> stamp = row->findChild<QPushButton*>("segmentTime");
      // The media turning unplayable and playable again (a recording running, then none)
      // turns the stamps off and on and keeps the rows, with whatever the reader selected.
      {
        auto* view = window.findChild<RecordingAnalysisView*>();
        ASSERT_TRUE(view);
        const auto& recordings = model.recording().recordings();
        const auto shown = std::find_if(recordings.begin(), recordings.end(), [&](const auto& r) {
          return r.id == model.workspace().selected_recording_id();
        });
        ASSERT_NE(shown, recordings.end());
        view->sync(&*shown, RecordingDetailTab::transcript, true, true);
        ASSERT_TRUE(row && stamp) << "the list made its rows anew";
        EXPECT_FALSE(stamp->isEnabled());
        view->sync(&*shown, RecordingDetailTab::transcript, true, false);
        ASSERT_TRUE(row && stamp) << "the list made its rows anew";
        EXPECT_TRUE(stamp->isEnabled());
      }
      // Scrolled to the row at the foot of the list, or to the row's top at the list's top,
      // once the rows have laid out their wrapped lines.
      ASSERT_TRUE(spin_until([&] {
        if (!row) return false;
        if (c.place == Place::foot) {
          area->ensureWidgetVisible(row, 0, 0);
          return wholly_shown(row);
        }
        area->verticalScrollBar()->setValue(row->y());
        return area->verticalScrollBar()->value() == row->y() && wholly_shown(stamp);
      }));
      auto* bar = find<QWidget>(window, "sharedPlaybackBar");
      ASSERT_FALSE(bar->isVisible());
      stamp->click();
      ASSERT_TRUE(spin_until([&] { return bar->isVisible(); }));
      // Its stamp whole, and as much of the row as the list has room for, once the list has
      // laid out again around the bar (later than the bar shows on a busy machine); and so
      // again a moment later, after whatever the bar's own layout moved meanwhile.
      const auto row_in_view = [&] {
        return row && stamp && wholly_shown(stamp) &&
               shown_part(row).height() >=
                   std::min(row->height(), shown_part(area->viewport()).height());
      };
      EXPECT_TRUE(spin_until(row_in_view));
      spin(std::chrono::milliseconds(300));
      screenshot(window, QStringLiteral("stamp-clicked-%1-%2").arg(c.name, code));
      EXPECT_TRUE(spin_until(row_in_view));
      ASSERT_TRUE(row && stamp) << "the clicked row was made anew";
      EXPECT_TRUE(wholly_shown(stamp));
      EXPECT_GE(shown_part(row).height(),
                std::min(row->height(), shown_part(area->viewport()).height()))
          << "shown " << shown_part(row).height() << " of " << row->height() << " px";
      EXPECT_EQ(lines_under_the_scroll_bar(window).join("; ").toStdString(), "");
      ASSERT_TRUE(testing::finishes(model.playback().stop(), "the playback's stop"));
      ASSERT_TRUE(spin_until([&] { return !bar->isVisible(); }));
    });
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(testing::terminates(model));
}

// During a recording transcribed live, the list keeps the newest words of the growing draft in
// view while the reader stays at its end, at the default and the smallest size, in both
// languages; scrolled away, it stays where the reader put it; back at the end, it follows again.
TEST_F(WindowFitTest, TheLiveDraftKeepsItsNewestWordsInViewUntilTheReaderScrollsAway) {
  testing::transcribe_in_english(dir_.filePath("library").toStdString(),
                                 bridge::TranscriptionTiming::live);
  if (HasFatalFailure()) return;
  AppModel model(settings(), dependencies());
  {
    MainWindow window(model, DisplayLanguage::english);
    show_started(window, model);
    choose(find<QComboBox>(window, "recordingModePicker"), "microphone");
    auto* record = find<QPushButton>(window, "workspaceCaptureButton");
    ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
    record->click();
    ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
    model.workspace().set_selected_recording_id(*model.recording().recording_id());
    model.workspace().set_recording_tab(RecordingDetailTab::transcript);
    window.hide();
  }
  // Lets `more` lines end while the window goes on.
  const auto lines_end = [&](int more) {
    const int until = transcriber_->live_lines() + more;
    return spin_until([&] { return transcriber_->live_lines() >= until; },
                      std::chrono::seconds(60));
  };
  const QSize kSizes[] = {MainWindow::kDefaultSize, QSize(900, 650)};
  for (const QSize& size : kSizes) {
    SCOPED_TRACE(size.height());
    in_each_language(model, size, [&](MainWindow& window, DisplayLanguage, const QString& code) {
      ASSERT_TRUE(
          spin_until([&] { return shown_child<QScrollArea>(window, "transcriptSegments"); }));
      auto* area = shown_child<QScrollArea>(window, "transcriptSegments");
      QScrollBar* bar = area->verticalScrollBar();
      // The text of the list's last row: the newest words.
      const auto newest = [&]() -> QLabel* {
        QLabel* last = nullptr;
        for (QLabel* text : area->widget()->findChildren<QLabel*>("segmentText")) {
          if (!text->isVisible()) continue;
          if (!last || text->mapTo(area->widget(), QPoint(0, 0)).y() >
                           last->mapTo(area->widget(), QPoint(0, 0)).y()) {
            last = text;
          }
        }
        return last;
      };
      const auto newest_in_view = [&] {
        QLabel* text = newest();
        return text && text->parentWidget()->objectName() == "transcriptDraft" &&
               wholly_shown(text);
      };
      // More than the list holds, then line after line the draft's newest words in view.
      ASSERT_TRUE(spin_until([&] { return bar->maximum() > 0; }, std::chrono::seconds(60)));
      for (int line = 0; line < 3; ++line) {
        ASSERT_TRUE(lines_end(1));
        EXPECT_TRUE(spin_until(newest_in_view, std::chrono::seconds(3)))
            << "at " << bar->value() << " of " << bar->maximum();
      }
      screenshot(window, QStringLiteral("live-draft-%1-%2").arg(size.height()).arg(code));
      // The reader scrolls to the start: the list stays there while the words go on.
      bar->triggerAction(QAbstractSlider::SliderToMinimum);
      ASSERT_TRUE(lines_end(2));
      spin(std::chrono::milliseconds(200));
      EXPECT_EQ(bar->value(), 0);
      EXPECT_FALSE(newest_in_view());
      // Back at the end, the list follows again.
      bar->triggerAction(QAbstractSlider::SliderToMaximum);
      for (int line = 0; line < 2; ++line) {
        ASSERT_TRUE(lines_end(1));
        EXPECT_TRUE(spin_until(newest_in_view, std::chrono::seconds(3)))
            << "at " << bar->value() << " of " << bar->maximum();
      }
    });
    if (HasFatalFailure()) return;
  }
  // Stopped and kept, as the quit would ask.
  MainWindow window(model, DisplayLanguage::english);
  show_at(window, MainWindow::kDefaultSize);
  find<QPushButton>(window, "workspaceCaptureButton")->click();
  ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }, std::chrono::seconds(60)));
  question(window)->findChild<QPushButton*>("captureRetentionSave")->click();
  EXPECT_TRUE(testing::terminates(model));
}

// The widgets under `root` that the window shows, each with the part it shows cut short, by
// name: a combo whose arrow is cut, a label cut mid-word.
QStringList cut_children(const QWidget& root) {
  QStringList cut;
  for (QWidget* widget : root.findChildren<QWidget*>()) {
    if (!widget->isVisible() || widget->size().isEmpty()) continue;
    if (!qobject_cast<QComboBox*>(widget) && !qobject_cast<QLabel*>(widget) &&
        !qobject_cast<QAbstractButton*>(widget)) {
      continue;
    }
    QString what = widget->objectName();
    if (auto* label = qobject_cast<QLabel*>(widget)) what += " \"" + label->text().left(30) + "\"";
    // Cut at a side; one scrolled out of a page's height is not.
    const QRect shown = shown_part(widget);
    if (shown.height() > 0 && shown.width() < widget->width()) {
      cut << QStringLiteral("%1 shown %2 of %3 px")
                 .arg(what)
                 .arg(shown.width())
                 .arg(widget->width());
      continue;
    }
    // A label shorter or narrower than its text needs at its width.
    auto* label = qobject_cast<QLabel*>(widget);
    if (!label || label->text().isEmpty()) continue;
    const int needed_height = label->hasHeightForWidth() ? label->heightForWidth(label->width())
                                                         : label->sizeHint().height();
    const int needed_width = label->wordWrap() ? 0 : label->minimumSizeHint().width();
    if (label->height() < needed_height || label->width() < needed_width) {
      cut << QStringLiteral("%1 is %2x%3, needs %4x%5")
                 .arg(what)
                 .arg(label->width())
                 .arg(label->height())
                 .arg(needed_width)
                 .arg(needed_height);
    }
  }
  return cut;
}

// The Recognition and Summary pages with OpenCode Go chosen in each of their pickers, over the
// window at its default and its smallest size, in the sheet as it opens and narrowed to its own
// smallest size: no page scrolls sideways, the page list shows every name whole, and every combo
// and text of the page lies whole inside it.
TEST_F(WindowFitTest, TheRecognitionAndSummaryPagesFitWithAProviderChosenInBothLanguages) {
  AppModel model(settings(), dependencies());
  const std::pair<QSize, const char*> kSizes[] = {{MainWindow::kDefaultSize, "default"},
                                                  {QSize(900, 650), "smallest"}};
  for (const auto& [size, size_name] : kSizes) {
    SCOPED_TRACE(size_name);
    in_each_language(model, size, [&](MainWindow& window, DisplayLanguage, const QString& code) {
      const std::pair<SettingsPage, const char*> kPages[] = {
          {SettingsPage::recognition, "recognitionSettingsPage"},
          {SettingsPage::summary, "summarySettingsPage"}};
      for (const auto& [page, name] : kPages) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(model.open_settings(page, std::nullopt));
        QDialog* sheet = nullptr;
        ASSERT_TRUE(
            spin_until([&] { return (sheet = shown_child<QDialog>(window, "settingsSheet")); }));
        QScrollArea* scroll = nullptr;
        ASSERT_TRUE(spin_until([&] { return (scroll = shown_child<QScrollArea>(*sheet, name)); }));
        for (QComboBox* providers : scroll->findChildren<QComboBox*>("inferenceProvider")) {
          ASSERT_TRUE(spin_until([&] {
            const int at = providers->findData("opencode-go");
            return at >= 0 && providers->model()
                                  ->flags(providers->model()->index(at, 0))
                                  .testFlag(Qt::ItemIsEnabled);
          }));
          choose(providers, "opencode-go");
        }
        const QSize opened = sheet->size();
        for (const bool narrowed : {false, true}) {
          SCOPED_TRACE(narrowed ? "the sheet at its smallest" : "the sheet as it opens");
          if (narrowed) sheet->resize(sheet->minimumSizeHint());
          spin(std::chrono::milliseconds(300));
          screenshot(*sheet, QStringLiteral("%1-%2-%3%4")
                                 .arg(name, code, QString::fromLatin1(size_name),
                                      narrowed ? QStringLiteral("-narrowed") : QString()));
          EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
          EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
          EXPECT_EQ(cut_children(*scroll->widget()).join("; ").toStdString(), "");
          auto* list = find<QListWidget>(*sheet, "settingsPageList");
          EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
          for (int row = 0; row < list->count(); ++row) {
            EXPECT_LE(list->sizeHintForIndex(list->model()->index(row, 0)).width(),
                      list->viewport()->width())
                << list->item(row)->text().toStdString();
          }
        }
        sheet->resize(opened);
      }
      find<QPushButton>(window, "settingsCloseButton")->click();
      ASSERT_TRUE(spin_until([&] { return !shown_child<QDialog>(window, "settingsSheet"); }));
    });
    if (HasFatalFailure()) break;
  }
  EXPECT_TRUE(testing::terminates(model));
}

// The manual editor's analysis settings, for both operations and a connected provider, lie
// whole inside their popover in both languages.
TEST_F(WindowFitTest, TheManualAnalysisSettingsFitTheirPopoverInBothLanguages) {
  AppModel model(settings(), dependencies());
  in_each_language(
      model, MainWindow::kDefaultSize,
      [&](MainWindow& window, DisplayLanguage, const QString& code) {
        model.workspace().set_section(WorkspaceSection::manual);
        ManualComposerSettings chosen = model.manual().settings();
        chosen.operation = ManualOperation::both;
        model.manual().set_settings(chosen);
        auto* button = find<QToolButton>(window, "manualSettingsButton");
        ASSERT_TRUE(spin_until([&] { return button->isVisible() && button->isEnabled(); }));
        button->click();
        QFrame* frame = nullptr;
        ASSERT_TRUE(spin_until(
            [&] { return (frame = shown_child<QFrame>(window, "manualSettingsPopoverFrame")); }));
        for (QComboBox* providers : frame->findChildren<QComboBox*>("inferenceProvider")) {
          ASSERT_TRUE(spin_until([&] { return providers->findData("opencode-go") >= 0; }));
          choose(providers, "opencode-go");
        }
        spin(std::chrono::milliseconds(300));
        frame->grab().save(
            QDir(output_).filePath(QStringLiteral("window-manual-settings-%1.png").arg(code)));
        EXPECT_EQ(cut_children(*frame).join("; ").toStdString(), "");
        frame->close();
      });
  EXPECT_TRUE(testing::terminates(model));
}

// The input picker names the chosen track whole after the window moved from a recording with
// a short track name to one with a longer name, in both languages at the smallest size.
TEST_F(WindowFitTest, TheInputPickerNamesEachRecordingsTrackWholeInBothLanguages) {
  AppModel model(settings(), dependencies());
  std::string microphone_only;
  std::string system_only;
  {
    MainWindow window(model, DisplayLanguage::english);
    show_started(window, model);
    auto* modes = find<QComboBox>(window, "recordingModePicker");
    choose(modes, "microphone");
    microphone_only = record_and_keep(window, model);
    choose(modes, "system");
    system_only = record_and_keep(window, model);
    window.hide();
  }
  for (const auto& [language, code] : kLanguages) {
    SCOPED_TRACE(code);
    model.workspace().set_selected_recording_id(microphone_only);
    model.workspace().set_recording_tab(RecordingDetailTab::audio);
    MainWindow window(model, language);
    show_at(window, QSize(900, 650));
    QComboBox* picker = nullptr;
    ASSERT_TRUE(spin_until([&] {
      picker = shown_child<QComboBox>(window, "trackPicker");
      return picker && picker->currentData().toString() == "microphone";
    }));
    model.workspace().set_selected_recording_id(system_only);
    model.workspace().set_recording_track(bridge::TrackKind::system_audio);
    ASSERT_TRUE(spin_until([&] { return picker->currentData().toString() == "systemAudio"; }));
    spin(std::chrono::milliseconds(300));
    screenshot(window, QStringLiteral("track-picker-%1").arg(QString::fromLatin1(code)));
    QStyleOptionComboBox option;
    option.initFrom(picker);
    option.currentText = picker->currentText();
    const QRect field = picker->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                        QStyle::SC_ComboBoxEditField, picker);
    EXPECT_LE(picker->fontMetrics().horizontalAdvance(picker->currentText()), field.width())
        << picker->currentText().toStdString();
    EXPECT_TRUE(wholly_shown(picker));
    window.hide();
  }
  EXPECT_TRUE(testing::terminates(model));
}

// A busy indicator keeps its own height on the page it waits on: one stretched over a page costs
// tens of milliseconds a frame of its animation and holds the window while a capture's detail or
// preview is read. Each stacked page that holds one is turned to as the view turns to it while
// it waits.
TEST_F(WindowFitTest, ABusyIndicatorKeepsItsOwnHeightOnThePageItWaitsOn) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  model.library().update_save_behavior(bridge::SaveBehavior::save);
  testing::run(model.library().wait_for_behavior_writer());
  const auto shot = testing::finished_screenshot(*model.client(), bindings::testing::kOnePixelPng);
  ASSERT_TRUE(shot);
  model.workspace().set_section(WorkspaceSection::screen);
  model.workspace().set_selected_screen_id(shot->id);
  show_at(window, MainWindow::kDefaultSize);
  ASSERT_TRUE(spin_until([&] { return shown_child<QWidget>(window, "screenTabs") != nullptr; }));
  QStringList stretched;
  int looked = 0;
  for (QProgressBar* bar : window.findChildren<QProgressBar*>()) {
    if (bar->minimum() != 0 || bar->maximum() != 0) continue;
    QWidget* page = bar;
    while (page->parentWidget() && !qobject_cast<QStackedWidget*>(page->parentWidget())) {
      page = page->parentWidget();
    }
    auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget());
    if (!stack || !stack->isVisible()) continue;
    QWidget* before = stack->currentWidget();
    stack->setCurrentWidget(page);
    spin(std::chrono::milliseconds(50));
    ++looked;
    if (bar->height() > 2 * bar->sizeHint().height()) {
      stretched << QStringLiteral("%1 in %2: %3 px high")
                       .arg(bar->objectName(), stack->objectName())
                       .arg(bar->height());
    }
    stack->setCurrentWidget(before);
  }
  EXPECT_GE(looked, 2);
  EXPECT_EQ(stretched.join("; ").toStdString(), "");
  EXPECT_TRUE(testing::terminates(model));
}

// The import's file dialog, Qt's own, speaks the window's language (a folder's kind among its
// texts) and shows its column headers whole.
TEST_F(WindowFitTest, TheImportsFileDialogSpeaksTheWindowsLanguageWithItsHeadersWhole) {
  AppModel model(settings(), dependencies());
  // A folder of the dialog's listing, which opens where the program runs.
  QDir(dir_.path()).mkdir("notes");
  const QString working = QDir::currentPath();
  QDir::setCurrent(dir_.path());
  in_each_language(
      model, MainWindow::kDefaultSize,
      [&](MainWindow& window, DisplayLanguage language, const QString& code) {
        // As the application does at its start.
        ASSERT_TRUE(install_toolkit_translations(language));
        model.workspace().set_section(WorkspaceSection::manual);
        auto* add = find<QPushButton>(window, "manualAddFilesButton");
        ASSERT_TRUE(spin_until([&] { return add->isVisible() && add->isEnabled(); }));
        QString folder_kind;
        QStringList headers_cut;
        QStringList headers;
        bool seen = false;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
          for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(top);
            if (!dialog || !dialog->isVisible()) continue;
            auto* tree = dialog->findChild<QTreeView*>("treeView");
            if (!tree || !tree->model()) continue;
            const QModelIndex root = tree->rootIndex();
            for (int row = 0; row < tree->model()->rowCount(root); ++row) {
              if (tree->model()->index(row, 0, root).data().toString() == "notes") {
                folder_kind = tree->model()->index(row, 2, root).data().toString();
              }
            }
            if (folder_kind.isEmpty()) return;
            spin(std::chrono::milliseconds(200));
            QHeaderView* header = tree->header();
            const int margin =
                header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
            for (int section = 0; section < header->count(); ++section) {
              if (header->isSectionHidden(section)) continue;
              const QString text = tree->model()->headerData(section, Qt::Horizontal).toString();
              headers << text;
              const int needed = header->fontMetrics().horizontalAdvance(text) + 2 * margin;
              if (header->sectionSize(section) < needed) {
                headers_cut << QStringLiteral("%1 %2 of %3 px")
                                   .arg(text)
                                   .arg(header->sectionSize(section))
                                   .arg(needed);
              }
            }
            dialog->grab().save(
                QDir(output_).filePath(QStringLiteral("window-import-dialog-%1.png").arg(code)));
            seen = true;
            dialog->reject();
          }
        });
        look.start(200);
        add->click();
        ASSERT_TRUE(spin_until([&] { return seen; }));
        look.stop();
        std::cout << code.toStdString() << ": folder \"" << folder_kind.toStdString()
                  << "\", headers " << headers.join(", ").toStdString() << "\n";
        EXPECT_EQ(folder_kind == "Folder", language == DisplayLanguage::english);
        EXPECT_EQ(headers.contains("Name"), language == DisplayLanguage::english);
        EXPECT_EQ(headers_cut.join("; ").toStdString(), "");
      });
  QDir::setCurrent(working);
  EXPECT_TRUE(testing::terminates(model));
}

}  // namespace
}  // namespace pellix::app

// The window of a first start on the test's display scaled by the factor given first, its
// settings in the file given second: prints its frame's size, the screen's free room and the
// window's smallest size, then waits to be killed. A scale is set before the application starts,
// so it is measured in a process of its own.
namespace pellix::child_programs::scaled_window_child {

int run(int argc, char** argv) {
  if (argc != 3) return 2;
  qputenv("QT_SCALE_FACTOR", argv[1]);
  int no_arguments = 1;
  QApplication application(no_arguments, argv);
  app::AppStartupDependencies startup;
  startup.directory = [] { return std::filesystem::path("/nonexistent"); };
  startup.make_client = [](const std::filesystem::path&)
      -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
    return std::unexpected(bridge::EngineFailure::failed("not in this program"));
  };
  app::AppModel model(app::SettingsStore(QString::fromUtf8(argv[2])), std::move(startup));
  app::MainWindow window(model, app::DisplayLanguage::english);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 3;
  const QSize frame = window.frameGeometry().size();
  const QSize room = window.screen()->availableGeometry().size();
  std::printf("%d %d %d %d %d %d\n", frame.width(), frame.height(), room.width(), room.height(),
              window.minimumWidth(), window.minimumHeight());
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace pellix::child_programs::scaled_window_child
PELLIX_CHILD_PROGRAM(scaled_window_child)

namespace pellix::app {
namespace {

TEST(ScaledScreenTest, TheFirstWindowAndItsSmallestSizeFitAScreenScaledByOneAndAHalf) {
  testing::application();
  if (qgetenv("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "no test display";
  QTemporaryDir dir;
  // The test binary runs the child program registered under the name it is started by.
  const std::filesystem::path child = dir.filePath("scaled_window_child").toStdString();
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), child);
  const std::string line = testing::first_line_then_kill(
      child.string(), {"1.5", dir.filePath("settings.json").toStdString()});
  int frame_width = 0, frame_height = 0, room_width = 0, room_height = 0;
  int smallest_width = 0, smallest_height = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %d %d %d", &frame_width, &frame_height, &room_width,
                        &room_height, &smallest_width, &smallest_height),
            6)
      << line;
  // The display's 1280x900 is 853x600 at this scale: less than the design's sizes.
  ASSERT_LT(room_height, MainWindow::kDefaultSize.height()) << line;
  EXPECT_LE(frame_width, room_width) << line;
  EXPECT_LE(frame_height, room_height) << line;
  EXPECT_LE(smallest_width, room_width) << line;
  EXPECT_LE(smallest_height, room_height) << line;
  // Where the screen has the room, the window keeps the design's first size.
  EXPECT_EQ(MainWindow::fitted_size(MainWindow::kDefaultSize, QSize(1920, 1050), QSize(8, 30)),
            MainWindow::kDefaultSize);
}

}  // namespace
}  // namespace pellix::app

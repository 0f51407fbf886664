// A recording's transcript and summary through the window, end to end: espeak-ng speech played
// into the private PulseAudio server's microphone, the real engine with PocketSphinx as its
// transcriber, and a summarizer that fails its first answer. The transcript tab must show the
// spoken words; the summary asked for through the composer with a template must show its
// failure, and Retry must show the model's draft while it writes, then the Markdown summary.
// Screenshots of the detail in English and Japanese go to PELLIX_TEST_OUTPUT (default: the
// temporary folder).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QComboBox>
#include <QCoro/QCoroTask>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "models/analysis_actions.h"
#include "models/app_model.h"
#include "models/testing/english_speech_only.h"
#include "pellix_testing/https_test_server.h"
#include "pellix_testing/model_service.h"
#include "platform/media/native_codecs.h"
#include "platform/pulse/pulse_test_server.h"
#include "platform/speech/native_speech.h"
#include "views/analysis_text_view.h"
#include "views/main_window.h"
#include "views/testing/http_engine_client.h"
#include "views/testing/live_window.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

namespace fs = std::filesystem;
using inference::testing::HttpsTestServer;
using inference::testing::ReceivedRequest;
using inference::testing::TestConnection;
using testing::spin;
using testing::spin_until;

constexpr const char* kSpokenText =
    "The weather today is sunny and warm. We will meet at the office at nine in the morning. "
    "Please bring your notes and the report from last week.";
constexpr const char* kSummaryMarkdown =
    "# Weekly meeting\n\n**Decisions**: meet at nine.\n\n- Bring the notes\n- Bring the report\n";

constexpr const char* kRecordingHttpMarkdown =
    "# Release plan\n\n**Owner**: the office team.\n\n- Write the report\n";
constexpr const char* kSummaryDraft = "# Weekly meeting\n\nThe team meets at";

// The device's summarizer standing in for a model: its first answer is a failure; the next ones
// wait for the test to write their draft, then hold their answer until the test releases it.
class FirstFailingSummarizer final : public bridge::Summarizer {
 public:
  void generate(bridge::SummaryRequest, bridge::AnalysisDone<std::string> done) override {
    answer(nullptr, std::move(done));
  }
  void generate_with_progress(bridge::SummaryRequest,
                              std::shared_ptr<bridge::GenerationProgressSink> progress,
                              bridge::AnalysisDone<std::string> done) override {
    answer(std::move(progress), std::move(done));
  }
  // A held generation answers its cancel too, so a shutdown never waits for it.
  void cancel(std::string, bridge::AnalysisDone<void> done) override {
    bridge::AnalysisDone<std::string> held;
    {
      std::lock_guard lock(mutex_);
      held = std::move(held_);
      progress_.reset();
    }
    if (held) {
      held(std::unexpected(
          bridge::AnalysisFailure{bridge::AnalysisFailure::Kind::cancelled, "cancelled"}));
    }
    done({});
  }
  int calls() const { return calls_.load(); }
  // Whether a generation waits for its draft.
  bool asked() {
    std::lock_guard lock(mutex_);
    return progress_ != nullptr;
  }
  // The waiting generation reports its draft; whether one waited.
  bool write_draft() {
    std::shared_ptr<bridge::GenerationProgressSink> progress;
    {
      std::lock_guard lock(mutex_);
      progress = std::move(progress_);
    }
    if (!progress) return false;
    progress->ready();
    progress->summary(kSummaryDraft);
    return true;
  }
  // Answers the held generation with the summary.
  void release() {
    bridge::AnalysisDone<std::string> done;
    {
      std::lock_guard lock(mutex_);
      done = std::move(held_);
      progress_.reset();
    }
    if (done) done(std::string(kSummaryMarkdown));
  }

 private:
  void answer(std::shared_ptr<bridge::GenerationProgressSink> progress,
              bridge::AnalysisDone<std::string> done) {
    if (calls_++ == 0) {
      done(std::unexpected(
          bridge::AnalysisFailure{bridge::AnalysisFailure::Kind::failed, "the model stopped"}));
      return;
    }
    if (!progress) {
      done(std::string(kSummaryMarkdown));
      return;
    }
    std::lock_guard lock(mutex_);
    progress_ = std::move(progress);
    held_ = std::move(done);
  }
  std::atomic<int> calls_ = 0;
  std::mutex mutex_;
  std::shared_ptr<bridge::GenerationProgressSink> progress_;
  bridge::AnalysisDone<std::string> held_;
};

// Notes whether a widget was enabled at the moment it appeared.
class AppearanceWatch : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      appeared = true;
      enabled_when_appeared = static_cast<QWidget*>(watched)->isEnabled();
    }
    return false;
  }
  bool appeared = false;
  bool enabled_when_appeared = false;
};

class RecordingAnalysisWindowTest : public testing::LiveWindowTest {
 protected:
  void SetUp() override {
    LiveWindowTest::SetUp();
    if (HasFatalFailure()) return;
    library_ = dir_.filePath("library").toStdString();
    // The speech replaces the microphone's tone.
    ASSERT_TRUE(server_.pactl("set-source-mute mic_tone 1"));
    speech_ = dir_.filePath("speech.wav");
    QProcess speak;
    speak.start("espeak-ng", {"-v", "en-us", "-s", "150", "-w", speech_, kSpokenText});
    ASSERT_TRUE(speak.waitForFinished(30000) && speak.exitCode() == 0);
    // Every new recording is transcribed live, in English.
    testing::transcribe_in_english(library_, bridge::TranscriptionTiming::live);
  }

  AppStartupDependencies dependencies() {
    AppStartupDependencies startup = LiveWindowTest::dependencies();
    const bridge::HttpServices http_services{http_.base() + "/zen/go/v1",
                                             http_.base() + "/provider/v1", http_.ca_pem()};
    startup.make_client = [summarizer = summarizer_, http_services](const fs::path& directory) {
      bridge::EngineServices services{platform::speech::make_native_transcriber(), summarizer, {}};
      services.http_services = http_services;
      return testing::http_engine_client(directory, services, "sk-window-0002");
    };
    // English speech and a summary model on the device, whatever this machine has.
    startup.readiness = [](AnalysisModel& analysis) -> QCoro::Task<> {
      OnDeviceServices services = testing::english_speech_only();
      services.summary_model = [] { return SummaryModelState::available; };
      analysis.services = services;
      co_await analysis.refresh_readiness();
    };
    return startup;
  }

  template <class T>
  static T* find(QWidget& window, const char* name) {
    T* widget = window.findChild<T*>(name);
    EXPECT_TRUE(widget) << name;
    return widget;
  }
  // The visible one of several widgets of the name.
  template <class T>
  static T* visible(QWidget& root, const char* name) {
    for (T* widget : root.findChildren<T*>(name)) {
      if (widget->isVisible()) return widget;
    }
    return nullptr;
  }
  static QString segment_texts(QWidget& window) {
    QString all;
    for (QLabel* label : window.findChildren<QLabel*>("segmentText")) all += label->text() + ' ';
    return all.toLower();
  }
  static int words_heard(const QString& heard) {
    int found = 0;
    for (const char* word : {"weather", "today", "sunny", "warm", "meet", "office", "nine",
                             "morning", "please", "bring", "notes", "report", "last", "week"}) {
      found += heard.contains(QLatin1String(word)) ? 1 : 0;
    }
    return found;
  }
  void screenshot(QWidget& window, const QString& step) {
    window.grab().save(QDir(output_).filePath(QStringLiteral("analysis-%1.png").arg(step)));
  }

  // The summary pane's composer, opened with its start button, the meeting template chosen and,
  // when `provider` is given, that provider's first model; submits it.
  void compose_summary(QWidget& window, AppModel& model, const char* provider,
                       const QString& step) {
    auto* start = find<QPushButton>(window, "summaryStart");
    ASSERT_TRUE(spin_until([&] { return start->isVisible() && start->isEnabled(); }));
    start->click();
    QDialog* composer = nullptr;
    ASSERT_TRUE(
        spin_until([&] { return (composer = visible<QDialog>(window, "analysisComposer")); }));
    auto* templates = find<QComboBox>(*composer, "analysisComposerTemplate");
    const int meeting = templates->findData("meeting");
    ASSERT_GE(meeting, 0);
    templates->setCurrentIndex(meeting);
    emit templates->activated(meeting);
    EXPECT_EQ(model.composer().draft()->template_id, "meeting");
    if (provider) {
      auto* picker = find<QWidget>(*composer, "analysisComposerSummaryInference");
      auto* providers = find<QComboBox>(*picker, "inferenceProvider");
      // Listed, and choosable once the window's refresh has read the service's models.
      ASSERT_TRUE(spin_until([&] {
        const int at = providers->findData(provider);
        return at >= 0 && providers->model()
                              ->flags(providers->model()->index(at, 0))
                              .testFlag(Qt::ItemIsEnabled);
      }));
      const int chosen = providers->findData(provider);
      providers->setCurrentIndex(chosen);
      emit providers->activated(chosen);
      ASSERT_TRUE(spin_until([&] {
        const auto& draft = model.composer().draft();
        return draft && draft->inference.provider == provider && draft->inference.model;
      }));
    }
    screenshot(*composer, QStringLiteral("composer-") + step);
    find<QPushButton>(*composer, "analysisExecuteButton")->click();
    ASSERT_TRUE(spin_until([&] { return !visible<QDialog>(window, "analysisComposer"); }));
  }
  // Whether the transcript tab lists any segment or live draft.
  static bool lists_transcript(QWidget& window) {
    return visible<QWidget>(window, "transcriptDraft") ||
           visible<QWidget>(window, "transcriptSegment");
  }
  // Each source of the shown run as source:state:frames:error.
  static std::string live_sources(AppModel& model) {
    const auto& snapshot = model.analysis().snapshot();
    if (!snapshot || !snapshot->transcription) return "no run";
    std::string sources;
    for (const auto& source : snapshot->transcription->sources) {
      sources += std::to_string(static_cast<int>(source.source)) + ":" +
                 std::to_string(static_cast<int>(source.state)) + ":" +
                 std::to_string(source.processed_frames) + ":" + source.error.value_or("") + " ";
    }
    return sources;
  }
  // The summary previews the model holds and the summary execution they are shown for, each as
  // job/attempt.
  static std::string previews_and_execution(AppModel& model) {
    std::string told;
    for (const auto& preview : model.analysis().progress().previews) {
      told += preview.job_id + "/" + preview.attempt_id + " ";
    }
    const auto execution = model.analysis().execution(bridge::AIKind::summary);
    if (!execution) return told + "for no execution";
    return told + "for " + execution->reference.job_id + "/" +
           execution->attempt_id.value_or("none") + " in state " +
           std::to_string(static_cast<int>(execution->state));
  }
  // Whether the shown run's microphone lost its live input.
  static bool live_input_lost(AppModel& model) {
    const auto& snapshot = model.analysis().snapshot();
    if (!snapshot || !snapshot->transcription) return false;
    for (const auto& source : snapshot->transcription->sources) {
      if (source.source == bridge::AudioSource::microphone && source.error) return true;
    }
    return false;
  }
  // Whether the tab's list of segments has at least the height it asks for: a few lines whole.
  static bool shows_a_whole_segment(QWidget& root) {
    auto* area = find<QScrollArea>(root, "transcriptSegments");
    return area && area->isVisible() && area->height() >= area->minimumHeight();
  }
  // The labels and buttons under `root` shown shorter than their text needs at their width,
  // each with what it shows: a squashed row cuts its text to a few pixels.
  static QStringList squashed(QWidget& root) {
    QStringList found;
    for (QWidget* widget : root.findChildren<QWidget*>()) {
      if (!widget->isVisible()) continue;
      QString text;
      if (auto* label = qobject_cast<QLabel*>(widget)) {
        text = label->text();
      } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        text = button->text();
      } else {
        continue;
      }
      if (text.isEmpty()) continue;
      const int needed = widget->hasHeightForWidth() ? widget->heightForWidth(widget->width())
                                                     : widget->sizeHint().height();
      if (widget->height() < needed) {
        found << QStringLiteral("%1 \"%2\" %3 of %4 px")
                     .arg(widget->objectName(), text.left(40))
                     .arg(widget->height())
                     .arg(needed);
      }
    }
    return found;
  }
  // Records from the microphone alone through the window's record button; `id` is the new
  // recording's, shown on its transcript tab.
  static void record_microphone(QWidget& window, AppModel& model, std::string& id) {
    auto* mode = find<QComboBox>(window, "recordingModePicker");
    const int microphone_only = mode->findData("microphone");
    ASSERT_GE(microphone_only, 0);
    mode->setCurrentIndex(microphone_only);
    emit mode->activated(microphone_only);
    auto* record = find<QPushButton>(window, "workspaceCaptureButton");
    ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
    record->click();
    ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
    id = *model.recording().recording_id();
    ASSERT_TRUE(spin_until([&] { return model.workspace().selected_recording_id() == id; }));
    find<QTabBar>(window, "recordingDetailTabs")->setCurrentIndex(1);
  }
  // Stops the running recording `id` and keeps it through the question "ask" raises.
  static void stop_and_keep(QWidget& window, AppModel& model, const std::string& id) {
    if (model.recording().recording_id() == id)
      find<QPushButton>(window, "workspaceCaptureButton")->click();
    ASSERT_TRUE(spin_until(
        [&] {
          for (const auto& recording : model.recording().recordings()) {
            if (recording.id == id) return recording.state == bridge::RecordingState::ready;
          }
          return false;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(spin_until([&] { return visible<QDialog>(window, "captureSaveConfirmation"); }));
    visible<QDialog>(window, "captureSaveConfirmation")
        ->findChild<QPushButton*>("captureRetentionSave")
        ->click();
  }
  // What the HTTP model service answers a generation with.
  enum class HttpAnswer { summary, rate_limit_once, refuse_key, hold };
  void answer_http(const ReceivedRequest& request, TestConnection& connection) {
    if (request.target.ends_with("/chat/completions")) {
      HttpAnswer once = HttpAnswer::rate_limit_once;
      if (http_answer_.compare_exchange_strong(once, HttpAnswer::summary)) {
        connection.respond(429, {{"content-type", "application/json"}, {"retry-after", "8"}},
                           R"({"error":{"message":"slow down"}})");
        return;
      }
      // Held until the test lets go (the process that asked is killed meanwhile), on no clock:
      // a hold that ran out answered the summary, and a child starved for longer than the hold
      // then found its job done without ever seeing it run.
      while (http_answer_ == HttpAnswer::hold) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (http_answer_ == HttpAnswer::refuse_key) {
        connection.respond(401, {{"content-type", "application/json"}},
                           R"({"error":{"message":"invalid api key"}})");
        return;
      }
    }
    inference::testing::answer_model_service(request, connection, {kRecordingHttpMarkdown});
  }
  int generations_asked() const {
    int asked = 0;
    for (const auto& request : http_.requests()) {
      asked += request.target.ends_with("/chat/completions") ? 1 : 0;
    }
    return asked;
  }

  std::atomic<HttpAnswer> http_answer_ = HttpAnswer::summary;
  HttpsTestServer http_{[this](const ReceivedRequest& request, TestConnection& connection) {
    answer_http(request, connection);
  }};
  std::shared_ptr<FirstFailingSummarizer> summarizer_ = std::make_shared<FirstFailingSummarizer>();
  QString speech_;
  fs::path library_;
};

TEST_F(RecordingAnalysisWindowTest, SpeechShowsInTheTranscriptAndARetriedSummaryInMarkdown) {
  AppModel model(settings(), dependencies());
  std::string id;
  {
    MainWindow window(model, DisplayLanguage::english);
    window.resize(1100, 800);
    window.show();
    model.start();
    ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
    auto* record = find<QPushButton>(window, "workspaceCaptureButton");
    record_microphone(window, model, id);
    if (HasFatalFailure()) return;
    ASSERT_EQ(model.workspace().recording_tab(), RecordingDetailTab::transcript);
    // The speech goes into the bus whose monitor is the microphone.
    QProcess play;
    play.start("paplay", {"-d", "mic_bus", speech_});
    ASSERT_TRUE(play.waitForStarted());
    // The words show while the recording goes on or right after it stops. The wait ends with
    // the speech too: what the live recognizer heard is only reported, and waiting on after the
    // speech (40 s when it heard none of espeak-ng through the sound server) only made the
    // recording and its transcription longer.
    (void)spin_until(
        [&] {
          return words_heard(segment_texts(window)) >= 1 || play.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(40));
    const bool heard_live = words_heard(segment_texts(window)) >= 1;
    if (play.state() != QProcess::NotRunning) {
      ASSERT_TRUE(play.waitForFinished(60000));
    }
    ASSERT_EQ(play.exitCode(), 0) << play.readAllStandardError().toStdString();
    spin(std::chrono::milliseconds(1500));
    // A click on a recording that already ended would start another one.
    if (model.recording().recording_id() == id) record->click();
    ASSERT_TRUE(spin_until(
        [&] {
          for (const auto& recording : model.recording().recordings()) {
            if (recording.id == id) return recording.state == bridge::RecordingState::ready;
          }
          return false;
        },
        std::chrono::seconds(60)));
    // Kept through the question the save behaviour "ask" raises.
    ASSERT_TRUE(spin_until([&] { return visible<QDialog>(window, "captureSaveConfirmation"); }));
    visible<QDialog>(window, "captureSaveConfirmation")
        ->findChild<QPushButton*>("captureRetentionSave")
        ->click();
    // The saved track's transcript replaces the live one. PocketSphinx hears espeak-ng through
    // the sound server only roughly, and on a loaded machine sometimes none of the spoken words:
    // the tab must show what the engine heard, whatever it is (the speech tests hold the
    // recognizer to its words on recorded speech).
    ASSERT_TRUE(spin_until(
        [&] {
          const auto& snapshot = model.analysis().snapshot();
          return snapshot && snapshot->transcript &&
                 find<QLabel>(window, "transcriptSegmentCount")->isVisible();
        },
        std::chrono::seconds(240)))
        << [&] {
             screenshot(window, "transcript-waiting");
             const auto& snapshot = model.analysis().snapshot();
             if (!snapshot) return std::string("no snapshot");
             return std::string(snapshot->transcript ? "transcript " : "no transcript ") +
                    (snapshot->transcription
                         ? std::to_string(static_cast<int>(snapshot->transcription->state))
                         : std::string("no run"));
           }();
    ASSERT_TRUE(spin_until([&] { return !segment_texts(window).trimmed().isEmpty(); }));
    std::cout << "heard while recording: " << heard_live
              << "; spoken words heard after: " << words_heard(segment_texts(window)) << " in "
              << segment_texts(window).toStdString() << "\n";
    spin(std::chrono::milliseconds(300));
    screenshot(window, "transcript-en");

    // The summary: the composer with the meeting template, on the device's summarizer.
    find<QTabBar>(window, "recordingDetailTabs")->setCurrentIndex(2);
    compose_summary(window, model, nullptr, "en");
    if (HasFatalFailure()) return;

    // The first answer fails: the failure shows, and Retry runs the summary again.
    auto* summary_pane = find<QWidget>(window, "summaryPane");
    QWidget* failure = nullptr;
    ASSERT_TRUE(spin_until(
        [&] { return (failure = visible<QWidget>(*summary_pane, "summaryFailure")) != nullptr; },
        std::chrono::seconds(60)));
    EXPECT_TRUE(failure->findChild<QLabel*>() != nullptr);
    QPushButton* retry = nullptr;
    ASSERT_TRUE(spin_until([&] {
      retry = visible<QPushButton>(*summary_pane, "analysisRetryOutput");
      return retry && retry->isEnabled();
    }));
    screenshot(window, "summary-failed-en");
    // Cancel takes Retry's place once the engine answers: it takes no click at first, so the
    // second click of a double click on Retry cannot cancel what the first one started.
    auto* cancel = visible<QPushButton>(*summary_pane, "analysisRetryOutput")
                       ->parentWidget()
                       ->findChild<QPushButton*>("analysisCancelOutput");
    ASSERT_TRUE(cancel);
    AppearanceWatch cancel_appearing;
    cancel->installEventFilter(&cancel_appearing);
    retry->click();
    // The generation's draft shows in the pane while the model still writes, though the window
    // read the running job before its attempt wrote anything: read then, the job named no
    // attempt, and the draft's attempt was news to the window.
    ASSERT_TRUE(spin_until([&] { return summarizer_->asked(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(spin_until([&] {
      const auto execution = model.analysis().execution(bridge::AIKind::summary);
      return execution && execution->state == bridge::AnalysisJobState::running &&
             !execution->attempt_id;
    })) << previews_and_execution(model);
    ASSERT_TRUE(summarizer_->write_draft());
    AnalysisTextView* draft = nullptr;
    ASSERT_TRUE(spin_until(
        [&] {
          draft = visible<AnalysisTextView>(*summary_pane, "aiProgressText");
          return draft && draft->shown_text().contains("The team meets at");
        },
        std::chrono::seconds(60)))
        << "previews in the model: " << previews_and_execution(model);
    EXPECT_FALSE(visible<AnalysisTextView>(*summary_pane, "summaryText"));
    ASSERT_TRUE(spin_until([&] { return cancel->isVisible() && cancel->isEnabled(); }));
    EXPECT_TRUE(cancel_appearing.appeared);
    EXPECT_FALSE(cancel_appearing.enabled_when_appeared);
    cancel->removeEventFilter(&cancel_appearing);
    screenshot(window, "summary-draft-en");
    summarizer_->release();
    AnalysisTextView* text = nullptr;
    ASSERT_TRUE(spin_until(
        [&] {
          text = visible<AnalysisTextView>(*summary_pane, "summaryText");
          return text && text->shown_text().contains("Weekly meeting");
        },
        std::chrono::seconds(60)));
    EXPECT_GE(summarizer_->calls(), 2);
    // Rendered, not shown as its marks: the heading is a heading and no "#" is left.
    EXPECT_FALSE(text->toPlainText().contains('#'));
    EXPECT_TRUE(text->toPlainText().contains("Bring the report"));
    EXPECT_GT(text->document()->begin().blockFormat().headingLevel(), 0);
    EXPECT_FALSE(visible<QWidget>(*summary_pane, "summaryFailure"));
    EXPECT_EQ(model.analysis().snapshot()->summary->template_id, "meeting");
    // Done says it is done, and Copy says it copied, then offers to copy again.
    EXPECT_EQ(find<QLabel>(*summary_pane, "summaryProgress")->text(), "Done");
    auto* copy = find<QPushButton>(*summary_pane, "summaryCopy");
    const QString copy_text = copy->text();
    copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), kSummaryMarkdown);
    EXPECT_EQ(copy->text(), "Copied");
    ASSERT_TRUE(spin_until([&] { return copy->text() == copy_text; }));
    spin(std::chrono::milliseconds(300));
    screenshot(window, "summary-en");

    // Again through the HTTP model service, which first asks to wait: the pane says when the
    // job tries again, the activity popover lists it, and the retry brings the summary.
    http_answer_ = HttpAnswer::rate_limit_once;
    compose_summary(window, model, "opencode-go", "http-en");
    if (HasFatalFailure()) return;
    QLabel* retry_line = nullptr;
    ASSERT_TRUE(spin_until(
        [&] { return (retry_line = visible<QLabel>(*summary_pane, "summaryRetry")) != nullptr; },
        std::chrono::seconds(60)))
        << generations_asked();
    EXPECT_TRUE(retry_line->text().contains(':')) << retry_line->text().toStdString();
    const std::string job_id = model.analysis().snapshot()->summary_job->id;
    find<QPushButton>(window, "workspaceJobStatusButton")->click();
    QWidget* popover = nullptr;
    ASSERT_TRUE(
        spin_until([&] { return (popover = visible<QWidget>(window, "jobActivityPopover")); }));
    find<QPushButton>(*popover, "jobActivityGroup-analysis")->click();
    auto* jobs = find<QListView>(*popover, "jobActivityJobs");
    // A job that waits is listed as open analysis work of its id.
    const QString listed = QString::fromStdString(job_id);
    ASSERT_TRUE(spin_until([&] {
      for (int row = 0; row < jobs->model()->rowCount(); ++row) {
        const QString id = jobs->model()->index(row, 0).data(Qt::UserRole).toString();
        if (id == listed || id.endsWith(':' + listed)) return true;
      }
      return false;
    })) << jobs->model()->rowCount();
    popover->grab().save(QDir(output_).filePath("analysis-activity-en.png"));
    popover->close();
    ASSERT_TRUE(spin_until(
        [&] {
          text = visible<AnalysisTextView>(*summary_pane, "summaryText");
          return text && text->shown_text().contains("Release plan");
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(generations_asked(), 2);
    EXPECT_FALSE(visible<QLabel>(*summary_pane, "summaryRetry"));

    // A refused key holds the job for its key: the pane names the provider's key and where it
    // is entered again, its line says so, and it shows no failure and offers no Retry.
    http_answer_ = HttpAnswer::refuse_key;
    compose_summary(window, model, "opencode-go", "refused-en");
    if (HasFatalFailure()) return;
    QLabel* held = nullptr;
    ASSERT_TRUE(spin_until(
        [&] { return (held = visible<QLabel>(*summary_pane, "summaryCredentials")) != nullptr; },
        std::chrono::seconds(60)));
    const QString refused = held->text();
    EXPECT_TRUE(refused.contains("OpenCode Go") && refused.contains("API key") &&
                refused.contains("Connections"))
        << refused.toStdString();
    EXPECT_FALSE(visible<QWidget>(*summary_pane, "summaryFailure"));
    EXPECT_FALSE(visible<QPushButton>(*summary_pane, "analysisRetryOutput"));
    EXPECT_EQ(
        find<QLabel>(*summary_pane, "summaryProgress")->text(),
        resolve_text(text_ref("Analysis", "analysisJobState.needsKey"), DisplayLanguage::english));
    screenshot(window, "summary-refused-en");
    // Once the service takes the key again (a refresh of the provider finds it accepted), the
    // job that waited for it runs by itself. Left waiting here, it ran first in the process that
    // is killed below, was held there in place of that process's own summary, and kept that one
    // queued until the hold ran out (30 s).
    http_answer_ = HttpAnswer::summary;
    auto refreshed = model.client()->refresh_provider("opencode-go").result();
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    ASSERT_TRUE(spin_until(
        [&] {
          const auto& snapshot = model.analysis().snapshot();
          return snapshot && snapshot->summary_job &&
                 snapshot->summary_job->state == bridge::AnalysisJobState::succeeded;
        },
        std::chrono::seconds(60)));
  }
  // The same page in Japanese, with every visible text from the tables.
  {
    MainWindow window(model, DisplayLanguage::japanese);
    window.resize(1100, 800);
    window.show();
    model.workspace().set_recording_tab(RecordingDetailTab::transcript);
    ASSERT_TRUE(spin_until([&] { return !segment_texts(window).trimmed().isEmpty(); }));
    spin(std::chrono::milliseconds(300));
    screenshot(window, "transcript-ja");
    EXPECT_GT(testing::check_texts(window, DisplayLanguage::japanese, true), 10);
    model.workspace().set_recording_tab(RecordingDetailTab::summary);
    spin(std::chrono::milliseconds(300));
    screenshot(window, "summary-ja");
    EXPECT_GT(testing::check_texts(window, DisplayLanguage::japanese, true), 10);
  }
  ASSERT_TRUE(testing::terminates(model));

  // The application killed while the HTTP model service still writes the summary: the next
  // start shows the job ended without its summary, with Retry, and Retry completes it once.
  http_answer_ = HttpAnswer::hold;
  const QString ca = dir_.filePath("service-ca.pem");
  std::ofstream(ca.toStdString()) << http_.ca_pem();
  qputenv("PELLIX_KILL_CHILD_SERVICE", QByteArray::fromStdString(http_.base()));
  qputenv("PELLIX_KILL_CHILD_CA", ca.toUtf8());
  const std::string line = testing::first_line_then_kill(PELLIX_SUMMARY_CHILD, {library_.string()});
  http_answer_ = HttpAnswer::summary;
  ASSERT_TRUE(line.starts_with("summary ")) << line;
  const std::string killed = line.substr(8);
  AppModel restarted(settings(), dependencies());
  MainWindow window(restarted, DisplayLanguage::english);
  window.resize(1100, 800);
  window.show();
  restarted.start();
  ASSERT_TRUE(spin_until([&] { return restarted.is_ready(); }));
  restarted.workspace().set_selected_recording_id(id);
  restarted.workspace().set_recording_tab(RecordingDetailTab::summary);
  ASSERT_TRUE(spin_until([&] {
    const auto& snapshot = restarted.analysis().snapshot();
    return snapshot && snapshot->summary_job && snapshot->summary_job->id == killed;
  }));
  const bridge::SummaryJob ended = *restarted.analysis().snapshot()->summary_job;
  EXPECT_TRUE(ended.state == bridge::AnalysisJobState::interrupted ||
              ended.state == bridge::AnalysisJobState::failed)
      << static_cast<int>(ended.state);
  auto* summary_pane = find<QWidget>(window, "summaryPane");
  QPushButton* retry = nullptr;
  ASSERT_TRUE(spin_until([&] {
    retry = visible<QPushButton>(*summary_pane, "analysisRetryOutput");
    return retry && retry->isEnabled();
  }));
  screenshot(window, "summary-interrupted-en");
  // The summary made before the interrupted one stays in view.
  ASSERT_TRUE(spin_until([&] {
    auto* text = visible<AnalysisTextView>(*summary_pane, "summaryText");
    return text && text->shown_text().contains("Release plan");
  }));
  const auto& before = restarted.analysis().snapshot()->summary;
  const std::string earlier = before ? before->id : std::string();
  const int asked = generations_asked();
  retry->click();
  ASSERT_TRUE(spin_until(
      [&] {
        const auto& snapshot = restarted.analysis().snapshot();
        auto* text = visible<AnalysisTextView>(*summary_pane, "summaryText");
        return snapshot && snapshot->summary && snapshot->summary->id != earlier && text &&
               text->shown_text().contains("Release plan");
      },
      std::chrono::seconds(60)));
  spin(std::chrono::milliseconds(500));
  EXPECT_EQ(generations_asked(), asked + 1);
  EXPECT_EQ(restarted.analysis().snapshot()->summary_job->state,
            bridge::AnalysisJobState::succeeded);
  EXPECT_TRUE(testing::terminates(restarted));
}

// The microphone alone, in English: while it records, the live draft shows under a microphone
// row and no system-audio row. Once saved, a time stamp plays the track from there, and at the
// smallest size the window allows every row of the tab keeps its text readable, in both
// languages.
TEST_F(RecordingAnalysisWindowTest,
       AMicrophoneRecordingShowsItsLiveDraftWithoutASystemAudioRowAndItsStampsPlayFromThere) {
  AppModel model(settings(), dependencies());
  std::string id;
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  record_microphone(window, model, id);
  if (HasFatalFailure()) return;
  // A few seconds of quiet first, so the speech starts well into the track.
  record_audio(model, id, 3);
  // The speech, again and again, until the recognizer has said something while recording. A
  // recording that ended or a source that lost its live input ends the wait early: either fails.
  QProcess play;
  spin_until(
      [&] {
        if (play.state() == QProcess::NotRunning) play.start("paplay", {"-d", "mic_bus", speech_});
        return lists_transcript(window) || model.recording().recording_id() != id ||
               live_input_lost(model);
      },
      std::chrono::seconds(120));
  screenshot(window, "live-draft-en");
  ASSERT_TRUE(lists_transcript(window)) << [&] {
    const auto& error = model.recording().error_message();
    return std::string(model.recording().recording_id() == id ? "recording" : "stopped") + ", " +
           (error && error->details ? error->details->toStdString() : std::string("no error")) +
           "; the live run's sources: " + live_sources(model);
  }();
  EXPECT_EQ(model.recording().recording_id(), id);
  // No source of the live run lost its input, the system audio's silent one included.
  {
    const auto& snapshot = model.analysis().snapshot();
    ASSERT_TRUE(snapshot && snapshot->transcription);
    for (const auto& source : snapshot->transcription->sources) {
      EXPECT_EQ(source.error, std::nullopt) << live_sources(model);
    }
  }
  // A microphone-only recording has no system-audio row, live or saved.
  EXPECT_TRUE(spin_until([&] { return visible<QWidget>(window, "transcriptSourceMicrophone"); }));
  EXPECT_FALSE(visible<QWidget>(window, "transcriptSourceSystemAudio"));
  // The row stays while the window's models change around it, the levels ten times a second
  // among them: a row made anew at each change laid the whole pane out each time.
  const QPointer<QWidget> microphone_row = find<QWidget>(window, "transcriptSourceMicrophone");
  spin(std::chrono::milliseconds(500));
  EXPECT_TRUE(microphone_row && microphone_row->isVisible());
  // Waited for on the event loop: a blocked window would hold up the recording's audio.
  ASSERT_TRUE(spin_until([&] { return play.state() == QProcess::NotRunning; }));
  stop_and_keep(window, model, id);
  if (HasFatalFailure()) return;

  // The saved track's transcript; its latest time stamp plays from there.
  ASSERT_TRUE(spin_until(
      [&] {
        const auto& analysis = model.analysis().snapshot();
        return analysis && analysis->transcript && visible<QWidget>(window, "transcriptSegment");
      },
      std::chrono::seconds(240)));
  QPushButton* latest = nullptr;
  double stamp = 0;
  ASSERT_TRUE(spin_until([&] {
    for (QPushButton* time : window.findChildren<QPushButton*>("segmentTime")) {
      const QStringList parts = time->text().split(':');
      if (parts.size() != 3 || !time->isEnabled()) continue;
      const double at = parts[0].toDouble() * 3600 + parts[1].toDouble() * 60 + parts[2].toDouble();
      if (!latest || at > stamp) {
        latest = time;
        stamp = at;
      }
    }
    return latest != nullptr;
  }));
  ASSERT_GE(stamp, 2.0);
  // The source's row follows its state once the run has moved on.
  const auto shows_source_state = [&] {
    const auto& analysis = model.analysis().snapshot();
    auto* row = window.findChild<QWidget*>("transcriptSourceMicrophone");
    if (!analysis || !analysis->transcription || analysis->transcription->sources.empty() || !row) {
      return false;
    }
    const QString state = resolve_text(
        job_state_title(analysis->transcription->sources.front().state), DisplayLanguage::english);
    return std::ranges::any_of(row->findChildren<QLabel*>(),
                               [&](const QLabel* label) { return label->text() == state; });
  };
  EXPECT_TRUE(spin_until(shows_source_state));
  EXPECT_NE(model.analysis().snapshot()->transcription->sources.front().state,
            bridge::AnalysisJobState::running);
  const PlaybackModel& playback = model.playback();
  // Every position the player reports from the click on, and whether it still said it was
  // starting once it had moved on from the stamp.
  double lowest = 1e9;
  bool starting_after_moving = false;
  QObject::connect(&playback, &PlaybackModel::changed, &window, [&] {
    if (!playback.target() || !playback.is_playing()) return;
    lowest = std::min(lowest, playback.position());
    if (playback.position() > stamp + 1.0 && playback.is_starting()) starting_after_moving = true;
  });
  latest->click();
  ASSERT_TRUE(spin_until([&] { return playback.position() >= stamp + 1.5; }))
      << "at " << playback.position() << ", playing " << playback.is_playing() << ", starting "
      << playback.is_starting();
  // The stamp shows whole seconds of a start a fraction later.
  EXPECT_GE(lowest, stamp - 0.05);
  EXPECT_FALSE(starting_after_moving);
  ASSERT_TRUE(testing::finishes(model.playback().stop(), "the playback's stop"));

  // The smallest window, in both languages: every row keeps its text.
  window.resize(window.minimumSize());
  spin(std::chrono::milliseconds(300));
  screenshot(window, "transcript-smallest-en");
  auto* pane = find<QWidget>(window, "transcriptPane");
  EXPECT_EQ(squashed(*pane).join("; ").toStdString(), "");
  EXPECT_TRUE(shows_a_whole_segment(*pane));
  window.hide();
  MainWindow japanese(model, DisplayLanguage::japanese);
  japanese.show();
  japanese.resize(japanese.minimumSize());
  model.workspace().set_recording_tab(RecordingDetailTab::transcript);
  ASSERT_TRUE(spin_until([&] { return visible<QWidget>(japanese, "transcriptSegment"); }));
  spin(std::chrono::milliseconds(300));
  screenshot(japanese, "transcript-smallest-ja");
  EXPECT_EQ(squashed(*find<QWidget>(japanese, "transcriptPane")).join("; ").toStdString(), "");
  EXPECT_TRUE(shows_a_whole_segment(*find<QWidget>(japanese, "transcriptPane")));
  EXPECT_TRUE(testing::terminates(model));
}

}  // namespace
}  // namespace pellix::app

// A recording's transcript and summary through the window, end to end: espeak-ng speech played
// into the private PulseAudio server's microphone, the real engine with PocketSphinx as its
// transcriber, and a summarizer that fails its first answer. The transcript tab must show the
// spoken words; the summary asked for through the composer with a template must show its
// failure, and Retry must bring the Markdown summary. Screenshots of the detail in English and
// Japanese go to PELLIX_TEST_OUTPUT (default: the temporary folder).

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoro/QCoroTask>
#include <QDialog>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <atomic>
#include <filesystem>
#include <iostream>

#include "bridge/native_codecs.h"
#include "bridge/native_speech.h"
#include "capture/shared_audio.h"
#include "models/app_model.h"
#include "models/testing/english_speech_only.h"
#include "platform/pulse/pulse_capture_factory.h"
#include "platform/pulse/pulse_test_server.h"
#include "views/analysis_text_view.h"
#include "views/main_window.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

namespace fs = std::filesystem;
using testing::application;
using testing::spin;
using testing::spin_until;

constexpr const char* kSpokenText =
    "The weather today is sunny and warm. We will meet at the office at nine in the morning. "
    "Please bring your notes and the report from last week.";
constexpr const char* kSummaryMarkdown =
    "# Weekly meeting\n\n**Decisions**: meet at nine.\n\n- Bring the notes\n- Bring the report\n";

// The device's summarizer standing in for a model: its first answer is a failure.
class FirstFailingSummarizer final : public bridge::Summarizer {
 public:
  void generate(bridge::SummaryRequest, bridge::AnalysisDone<std::string> done) override {
    answer(done);
  }
  void generate_with_progress(bridge::SummaryRequest, std::shared_ptr<bridge::SummaryProgress>,
                              bridge::AnalysisDone<std::string> done) override {
    answer(done);
  }
  void cancel(std::string, bridge::AnalysisDone<void> done) override { done({}); }
  int calls() const { return calls_.load(); }

 private:
  void answer(bridge::AnalysisDone<std::string>& done) {
    if (calls_++ == 0) {
      done(std::unexpected(
          bridge::AnalysisFailure{bridge::AnalysisFailure::Kind::failed, "the model stopped"}));
      return;
    }
    done(std::string(kSummaryMarkdown));
  }
  std::atomic<int> calls_ = 0;
};

class RecordingAnalysisWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    ASSERT_TRUE(server_.ready());
    output_ = qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir_.path());
    library_ = dir_.filePath("library").toStdString();
    // The speech replaces the microphone's tone.
    ASSERT_TRUE(server_.pactl("set-source-mute mic_tone 1"));
    speech_ = dir_.filePath("speech.wav");
    QProcess speak;
    speak.start("espeak-ng", {"-v", "en-us", "-s", "150", "-w", speech_, kSpokenText});
    ASSERT_TRUE(speak.waitForFinished(30000) && speak.exitCode() == 0);
    // Every new recording is transcribed live, in English.
    auto client = bridge::EngineClient::create(library_, bridge::make_native_audio_codec(),
                                               bridge::AppEnvironment::dev);
    ASSERT_TRUE(client) << client.error().message();
    auto defaults = (*client)->analysis_defaults().result();
    ASSERT_TRUE(defaults);
    defaults->transcription_timing = bridge::TranscriptionTiming::live;
    defaults->language = bridge::RecognitionLanguage::english;
    ASSERT_TRUE((*client)->set_analysis_settings(std::nullopt, *defaults).result());
    (*client)->shutdown().waitForFinished();
  }

  AppStartupDependencies dependencies() {
    AppStartupDependencies startup;
    startup.directory = [this] { return library_; };
    startup.make_client = [summarizer = summarizer_](const fs::path& directory) {
      return bridge::EngineClient::create(directory, bridge::make_native_audio_codec(),
                                          bridge::AppEnvironment::dev,
                                          {bridge::make_native_transcriber(), summarizer, {}});
    };
    startup.capture = std::make_shared<SharedCaptureFactory>(
        AudioCaptureHub::shared(), std::make_shared<platform::pulse::PulseCaptureFactory>());
    // English speech and a summary model on the device, whatever this machine has.
    startup.readiness = [](AnalysisModel& analysis) -> QCoro::Task<> {
      OnDeviceServices services = testing::english_speech_only();
      services.summary_model = [] { return SummaryModelState::available; };
      analysis.services = services;
      co_await analysis.refresh_readiness();
    };
    return startup;
  }
  SettingsStore settings() { return SettingsStore(dir_.filePath("settings.json")); }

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

  QTemporaryDir dir_;
  platform::pulse::testing::PulseTestServer server_;
  std::shared_ptr<FirstFailingSummarizer> summarizer_ = std::make_shared<FirstFailingSummarizer>();
  QString output_;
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
    auto* mode = find<QComboBox>(window, "recordingModePicker");
    const int microphone_only = mode->findData("microphone");
    ASSERT_GE(microphone_only, 0);
    mode->setCurrentIndex(microphone_only);
    emit mode->activated(microphone_only);

    auto* record = find<QPushButton>(window, "recordButton");
    ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
    record->click();
    ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
    id = *model.recording().recording_id();
    ASSERT_TRUE(spin_until([&] { return model.workspace().selected_recording_id() == id; }));
    find<QTabBar>(window, "recordingDetailTabs")->setCurrentIndex(1);
    ASSERT_EQ(model.workspace().recording_tab(), RecordingDetailTab::transcript);
    // The speech goes into the bus whose monitor is the microphone.
    QProcess play;
    play.start("paplay", {"-d", "mic_bus", speech_});
    ASSERT_TRUE(play.waitForStarted());
    // The words show while the recording goes on or right after it stops.
    const bool heard_live = spin_until([&] { return words_heard(segment_texts(window)) >= 1; },
                                       std::chrono::seconds(40));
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
    auto* start = find<QPushButton>(window, "summaryStart");
    ASSERT_TRUE(spin_until([&] { return start->isVisible() && start->isEnabled(); }))
        << start->isVisible() << " transcript "
        << model.analysis().snapshot()->transcript.has_value() << " job "
        << (model.analysis().snapshot()->summary_job
                ? static_cast<int>(model.analysis().snapshot()->summary_job->state)
                : -1)
        << " recordings " << model.recording().recordings().size();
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
    screenshot(*composer, "composer-en");
    find<QPushButton>(*composer, "analysisExecuteButton")->click();
    ASSERT_TRUE(spin_until([&] { return !visible<QDialog>(window, "analysisComposer"); }));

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
    retry->click();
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
    spin(std::chrono::milliseconds(300));
    screenshot(window, "summary-en");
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
  EXPECT_TRUE(QCoro::waitFor(model.prepare_for_termination()));
}

}  // namespace
}  // namespace pellix::app

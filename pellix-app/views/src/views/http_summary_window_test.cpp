// A summary of a manual text input through an HTTP model service, in the real window over the
// real engine: the service is a local HTTPS server whose CA alone the engine is told to trust,
// the key comes from a store the test hands over, the summary is asked for with the section's
// own controls and its Markdown reaches the results pane. A server whose certificate chains to
// another CA is never asked: a summary chosen on it does not start, and the page says why.

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QCoro/QCoroTask>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/string_tables.h"
#include "models/app_model.h"
#include "pellix_testing/https_test_server.h"
#include "pellix_testing/model_service.h"
#include "platform/documents/document_test_support.h"
#include "views/analysis_text_view.h"
#include "views/main_window.h"
#include "views/manual_section.h"
#include "views/testing/http_engine_client.h"
#include "views/testing/sidebar_delete.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

namespace fs = std::filesystem;
namespace docs = platform::documents::testing;
using inference::testing::HttpsTestServer;
using inference::testing::ReceivedRequest;
using inference::testing::TestConnection;
using testing::application;
using testing::spin_until;

constexpr const char* kHttpSummaryMarkdown =
    "# Weekly meeting\n\n**Decisions**: meet at nine.\n\n- Bring the notes\n- Bring the report";

void http_summary_service(const ReceivedRequest& request, TestConnection& connection) {
  inference::testing::answer_model_service(request, connection, {kHttpSummaryMarkdown});
}

class HttpSummaryWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    output_ = qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir_.path());
  }
  void TearDown() override { close(); }
  void close() {
    if (window_) {
      window_->close();
      EXPECT_TRUE(spin_until([&] { return !window_->isVisible(); }));
    }
    window_.reset();
    model_.reset();
  }

  // Opens the window over an engine whose services are `server`'s, trusting `anchors` alone.
  void open(const HttpsTestServer& server, const std::string& anchors, const QString& folder,
            DisplayLanguage language = DisplayLanguage::english) {
    AppStartupDependencies startup;
    const fs::path library = dir_.filePath(folder).toStdString();
    startup.directory = [library] { return library; };
    bridge::HttpServices services{server.base() + "/zen/go/v1", server.base() + "/provider/v1",
                                  anchors};
    startup.make_client = [services](const fs::path& directory) {
      bridge::EngineServices engine_services;
      engine_services.http_services = services;
      return testing::http_engine_client(directory, engine_services, "sk-window-0001");
    };
    model_ = std::make_unique<AppModel>(SettingsStore(dir_.filePath(folder + ".json")),
                                        std::move(startup));
    window_ = std::make_unique<MainWindow>(*model_, language);
    window_->resize(1100, 800);
    window_->show();
    model_->start();
    ASSERT_TRUE(spin_until([&] { return model_->is_ready(); }));
    model_->workspace().set_section(WorkspaceSection::manual);
    ASSERT_TRUE(spin_until([&] {
      auto* section = window_->findChild<ManualSection*>("manualSection");
      return section != nullptr && section->isVisible();
    }));
  }
  // The window refreshes the providers as it starts; a refresh asked meanwhile joins that one.
  auto refresh_go() { return model_->client()->refresh_provider("opencode-go").result(); }
  // The section set to translate a text written in `language` with OpenCode Go's model.
  void translate_with_go(bridge::RecognitionLanguage language) {
    ManualInputModel& manual = model_->manual();
    ManualComposerSettings settings = manual.settings();
    settings.operation = ManualOperation::translation;
    settings.language = language;
    settings.translation_inference = {"opencode-go", std::string("glm-5.1"), std::nullopt,
                                      bridge::InferenceSpeed::standard};
    manual.set_settings(settings);
  }
  // The text a translation request gave the model to translate.
  static std::string source_text_of(const ReceivedRequest& request) {
    const auto body = nlohmann::json::parse(request.body);
    const auto& user = body["messages"].back()["content"][0]["text"];
    return nlohmann::json::parse(user.get<std::string>())["source_text"];
  }
  template <class T>
  T* find(const char* name) {
    return testing::find_child<T>(window_.get(), name);
  }
  // Types the text, picks "Summary" in the section and runs it with OpenCode Go's `model`.
  void start_summary(const QString& text, const std::string& model = "glm-5.1") {
    ManualInputModel& manual = model_->manual();
    ManualComposerSettings settings = manual.settings();
    settings.language = bridge::RecognitionLanguage::english;
    settings.summary_inference = {"opencode-go", model, std::nullopt,
                                  bridge::InferenceSpeed::standard};
    manual.set_settings(settings);
    auto* operation = find<QComboBox>("manualOperationPicker");
    operation->setCurrentIndex(1);
    emit operation->activated(1);
    EXPECT_EQ(manual.settings().operation, ManualOperation::summary);
    QTest::keyClicks(find<QPlainTextEdit>("manualBodyEditor"), text);
    auto* run = find<QPushButton>("manualExecuteButton");
    EXPECT_TRUE(spin_until([&] { return run->isEnabled(); }));
    run->click();
    EXPECT_TRUE(spin_until([&] { return manual.history().id.has_value(); }));
  }
  // The same, and the results pane's text once the job has ended.
  QString summarize(const QString& text, const std::string& model = "glm-5.1") {
    start_summary(text, model);
    ManualInputModel& manual = model_->manual();
    // The job has settled once its summary is kept or it no longer runs.
    using State = bridge::AnalysisJobState;
    bool kept = false;
    EXPECT_TRUE(spin_until(
        [&] {
          const auto& snapshot = manual.history().snapshot;
          if (!snapshot) return false;
          for (const auto& result : snapshot->results) {
            if (result.kind == bridge::AIKind::summary) return kept = true;
          }
          for (const auto& progress : snapshot->jobs) {
            if (progress.job.kind != bridge::AIKind::summary) continue;
            summary_state_ = progress.job.state;
            const State state = progress.job.state;
            if (state != State::queued && state != State::running && state != State::catching_up) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60)));
    // A kept result shows in its own block; until then the pane says how the job stands. A job
    // that ended without one never gets that block: the wait for it ends once the pane has left
    // the queued and running states (waiting out the whole limit made the failure's test 30 s).
    const auto in_progress = [](const QString& status) {
      for (const char* key : {"manual.stateQueued", "manual.stateRunning"}) {
        if (status.startsWith(resolve_text(text_ref("Manual", key), DisplayLanguage::english))) {
          return true;
        }
      }
      return false;
    };
    AnalysisTextView* body = nullptr;
    auto* status = find<QPlainTextEdit>("manualResultText");
    (void)spin_until([&] {
      body = window_->findChild<AnalysisTextView*>("manualResultBody");
      if (body != nullptr && !body->shown_text().isEmpty()) return true;
      return !kept && status->isVisible() && !status->toPlainText().isEmpty() &&
             !in_progress(status->toPlainText());
    });
    if (body) return body->shown_text();
    return status->toPlainText();
  }
  void screenshot(const QString& step) {
    window_->grab().save(QDir(output_).filePath(QStringLiteral("http-summary-%1.png").arg(step)));
  }

  QTemporaryDir dir_;
  QString output_;
  std::optional<bridge::AnalysisJobState> summary_state_;
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(HttpSummaryWindowTest, AManualInputsSummaryComesFromTheTrustedLocalServiceInMarkdown) {
  HttpsTestServer server(http_summary_service);
  open(server, server.ca_pem(), "trusted");
  auto refreshed = refresh_go();
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  const QString shown = summarize("We meet at nine. Bring the notes and the report.");
  EXPECT_EQ(shown, QString::fromUtf8(kHttpSummaryMarkdown));
  // The result's block says what made it: the service's model, read for this result alone.
  ASSERT_TRUE(spin_until([&] {
    auto* conditions = window_->findChild<QWidget*>("manualResultConditions");
    if (!conditions) return false;
    for (auto* label : conditions->findChildren<QLabel*>()) {
      if (label->text() == "glm-5.1") return true;
    }
    return false;
  }));
  ASSERT_TRUE(model_->manual().history().snapshot);
  ASSERT_EQ(model_->manual().history().snapshot->results.size(), 1u);
  EXPECT_TRUE(model_->manual().history().conditions.contains(
      model_->manual().history().snapshot->results[0].id));
  screenshot("trusted");
  // The request carried the key from the store and the text typed in the window.
  bool asked = false;
  for (const auto& request : server.requests()) {
    if (!request.target.ends_with("/zen/go/v1/chat/completions")) continue;
    asked = true;
    EXPECT_EQ(request.header("authorization"), "Bearer sk-window-0001");
    EXPECT_NE(request.body.find("Bring the notes"), std::string::npos);
  }
  EXPECT_TRUE(asked);
}

// A service whose certificate chains to another CA is never reached: its refresh fails, and a
// summary chosen on it does not start, with the page saying beside Run that it is not connected.
TEST_F(HttpSummaryWindowTest, AServiceWhoseCertificateChainsToAnotherCaRunsNoSummary) {
  HttpsTestServer server(http_summary_service);
  HttpsTestServer stranger(http_summary_service);
  open(server, stranger.ca_pem(), "stranger");
  auto refused = refresh_go();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("provider_certificate_refused"), std::string::npos)
      << refused.error().message();
  ManualInputModel& manual = model_->manual();
  ManualComposerSettings settings = manual.settings();
  settings.operation = ManualOperation::summary;
  settings.language = bridge::RecognitionLanguage::english;
  settings.summary_inference = {"opencode-go", std::string("glm-5.1"), std::nullopt,
                                bridge::InferenceSpeed::standard};
  manual.set_settings(settings);
  QTest::keyClicks(find<QPlainTextEdit>("manualBodyEditor"), "We meet at nine.");
  auto* blocked = find<QLabel>("manualRunBlocked");
  ASSERT_TRUE(spin_until([&] { return blocked->isVisible(); }));
  EXPECT_EQ(blocked->text(),
            resolve_text(text_ref("Settings", "analysisComposer.providerNotConnected",
                                  {QStringLiteral("OpenCode Go")}),
                         DisplayLanguage::english));
  auto* run = find<QPushButton>("manualExecuteButton");
  EXPECT_FALSE(run->isEnabled());
  run->click();
  testing::spin(std::chrono::milliseconds(200));
  EXPECT_FALSE(manual.history().id.has_value());
  // The handshake failed: the server never read a request.
  EXPECT_TRUE(server.requests().empty());
  screenshot("stranger");
}

// A service that refuses the key (HTTP 401) holds the summary for its key, which is one state
// everywhere: the results pane and the job's row say that OpenCode Go needs its key and where it
// is entered, neither "Failed" nor "Waiting"; the footer counts it as needing setup, not as
// waiting; only Cancel is offered. Once the service takes the key again the job runs by itself.
TEST_F(HttpSummaryWindowTest, ARefusedKeyHoldsTheSummaryForItsKeyNeitherFailedNorWaiting) {
  std::atomic<bool> refuse = true;
  HttpsTestServer server([&](const ReceivedRequest& request, TestConnection& connection) {
    if (refuse && request.target.ends_with("/chat/completions")) {
      connection.respond(401, {{"content-type", "application/json"}},
                         R"({"error":{"message":"invalid api key"}})");
      return;
    }
    http_summary_service(request, connection);
  });
  open(server, server.ca_pem(), "refused");
  auto refreshed = refresh_go();
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  const QString shown = summarize("We meet at nine.");
  ASSERT_EQ(summary_state_, bridge::AnalysisJobState::awaiting_setup) << shown.toStdString();
  const auto english = [](const TextRef& ref) {
    return resolve_text(ref, DisplayLanguage::english);
  };
  const QString notice =
      english(text_ref("Inference", "provider.apiKeyRejectedIn", {"OpenCode Go"}));
  const QString needs_key = english(text_ref("Analysis", "analysisJobState.needsKey"));
  EXPECT_TRUE(shown.contains(notice) && shown.startsWith(needs_key)) << shown.toStdString();
  for (const char* key : {"manual.stateFailed", "manual.stateWaiting"}) {
    EXPECT_FALSE(shown.contains(english(text_ref("Manual", key)))) << shown.toStdString();
  }
  EXPECT_FALSE(shown.contains("provider_authentication_required")) << shown.toStdString();
  // The job's row: the same notice, and Cancel without Retry.
  const std::string job_id = [&] {
    for (const auto& progress : model_->manual().history().snapshot->jobs) {
      if (progress.job.kind == bridge::AIKind::summary) return progress.job.id;
    }
    return std::string();
  }();
  QWidget* row = nullptr;
  ASSERT_TRUE(spin_until([&] {
    row = window_->findChild<QWidget*>(QString::fromStdString("manualJob-" + job_id));
    return row != nullptr && row->isVisible();
  }));
  auto* held = row->findChild<QLabel*>("manualJobCredentials");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->text(), notice);
  EXPECT_TRUE(row->findChild<QLabel*>("manualJobProgress")->text().endsWith(needs_key));
  auto* cancel = row->findChild<QPushButton*>("analysisCancelOutput");
  auto* retry = row->findChild<QPushButton*>("analysisRetryOutput");
  ASSERT_TRUE(cancel && retry);
  EXPECT_TRUE(cancel->isVisible());
  EXPECT_FALSE(retry->isVisible());
  // The footer counts it apart from the waiting.
  auto* footer = find<QLabel>("workspaceJobStatusText");
  const QString setup = english(text_ref("Screen", "aiStatus.footerSetup", {"1"}));
  EXPECT_TRUE(spin_until([&] { return footer->text() == setup; })) << footer->text().toStdString();
  screenshot("refused");

  // The service takes the key again: a refresh finds it accepted and the job runs by itself.
  refuse = false;
  auto accepted = refresh_go();
  ASSERT_TRUE(accepted) << accepted.error().message();
  AnalysisTextView* body = nullptr;
  EXPECT_TRUE(spin_until(
      [&] {
        body = window_->findChild<AnalysisTextView*>("manualResultBody");
        return body != nullptr && body->shown_text() == QString::fromUtf8(kHttpSummaryMarkdown);
      },
      std::chrono::seconds(60)));
}

// A summary that failed on one model and is retried on another: once the retry has settled, its
// result stands alone, without the failure it replaced; a text input has no pages to count, so
// no row says "0 / 0 pages".
TEST_F(HttpSummaryWindowTest, ASettledRetryOnAnotherModelReplacesTheFailureItRetried) {
  HttpsTestServer server([&](const ReceivedRequest& request, TestConnection& connection) {
    if (request.target.ends_with("/models")) {
      connection.respond(200, {{"content-type", "application/json"}},
                         R"({"data":[{"id":"glm-5.1"},{"id":"glm-5"}]})");
      return;
    }
    if (request.target.ends_with("/chat/completions") &&
        nlohmann::json::parse(request.body).value("model", "") == "glm-5") {
      connection.respond(500, {{"content-type", "application/json"}}, "{}");
      return;
    }
    http_summary_service(request, connection);
  });
  open(server, server.ca_pem(), "retried");
  auto refreshed = refresh_go();
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  summarize("We meet at nine.", "glm-5");
  ASSERT_EQ(summary_state_, bridge::AnalysisJobState::failed);
  const std::string failed_id = model_->manual().history().snapshot->jobs.front().job.id;
  QWidget* row = nullptr;
  ASSERT_TRUE(spin_until([&] {
    row = window_->findChild<QWidget*>(QString::fromStdString("manualJob-" + failed_id));
    return row != nullptr && row->isVisible();
  }));
  EXPECT_EQ(row->findChild<QLabel*>("manualJobProgress")->text(),
            resolve_text(text_ref("Manual", "manual.stateFailed"), DisplayLanguage::english));

  ManualInputModel& manual = model_->manual();
  ManualComposerSettings settings = manual.settings();
  settings.summary_inference = {"opencode-go", std::string("glm-5.1"), std::nullopt,
                                bridge::InferenceSpeed::standard};
  manual.set_settings(settings);
  auto* retry = row->findChild<QPushButton*>("analysisRetryOutput");
  ASSERT_TRUE(retry);
  ASSERT_TRUE(spin_until([&] { return retry->isVisible() && retry->isEnabled(); }));
  retry->click();
  ASSERT_TRUE(spin_until(
      [&] {
        auto* body = window_->findChild<AnalysisTextView*>("manualResultBody");
        return body != nullptr && body->shown_text() == QString::fromUtf8(kHttpSummaryMarkdown);
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(spin_until([&] {
    const auto* shown =
        window_->findChild<QWidget*>(QString::fromStdString("manualJob-" + failed_id));
    return shown == nullptr || !shown->isVisible();
  })) << "the failure the retry replaced is still shown";
  EXPECT_FALSE(find<QWidget>("manualJobRows")->isVisible());
  screenshot("retried");
}

// A service that keeps limiting the rate: the job waits for it, and its row and the results pane
// say so once, as a wait, in the window's language; the provider's reason adds nothing to it.
TEST_F(HttpSummaryWindowTest, ARateLimitedSummarySaysOnceThatItWaitsForTheProvider) {
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    SCOPED_TRACE(language == DisplayLanguage::english ? "English" : "Japanese");
    HttpsTestServer server([&](const ReceivedRequest& request, TestConnection& connection) {
      if (request.target.ends_with("/chat/completions")) {
        connection.respond(429, {{"content-type", "application/json"}, {"retry-after", "600"}},
                           R"({"error":{"message":"slow down"}})");
        return;
      }
      http_summary_service(request, connection);
    });
    open(server, server.ca_pem(),
         language == DisplayLanguage::english ? "limited-en" : "limited-ja", language);
    auto refreshed = refresh_go();
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    start_summary("We meet at nine.");
    const QString waiting = resolve_text(text_ref("Manual", "manual.stateWaiting"), language);
    auto* status = find<QPlainTextEdit>("manualResultText");
    ASSERT_TRUE(spin_until([&] { return status->toPlainText().startsWith(waiting); },
                           std::chrono::seconds(60)))
        << status->toPlainText().toStdString();
    EXPECT_EQ(status->toPlainText(), waiting);
    const auto& jobs = model_->manual().history().snapshot->jobs;
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.front().job.state, bridge::AnalysisJobState::waiting_for_provider);
    auto* row =
        window_->findChild<QWidget*>(QString::fromStdString("manualJob-" + jobs.front().job.id));
    ASSERT_TRUE(row);
    int said = 0;
    for (const auto* label : row->findChildren<QLabel*>()) said += label->text().count(waiting);
    EXPECT_EQ(said, 1);
    screenshot(language == DisplayLanguage::english ? "limited-en" : "limited-ja");
    close();
  }
}

// A service that answers every request with its context limit exceeded: the summary fails once
// the text cannot be cut smaller, and the pane says the input is too long for the model, in the
// window's words rather than the engine's.
TEST_F(HttpSummaryWindowTest, AnInputTooLongForTheModelIsSaidInTheWindowsWords) {
  HttpsTestServer server([&](const ReceivedRequest& request, TestConnection& connection) {
    if (request.target.ends_with("/chat/completions")) {
      connection.respond(400, {{"content-type", "application/json"}},
                         R"({"error":{"code":"context_length_exceeded","message":"too long"}})");
      return;
    }
    http_summary_service(request, connection);
  });
  open(server, server.ca_pem(), "too-long");
  auto refreshed = refresh_go();
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  const QString shown = summarize("We meet at nine.");
  EXPECT_EQ(summary_state_, bridge::AnalysisJobState::failed) << shown.toStdString();
  const QString too_long =
      resolve_text(text_ref("AI", "analysisFailure.contextLimit"), DisplayLanguage::english);
  EXPECT_TRUE(shown.contains(too_long)) << shown.toStdString();
  screenshot("too-long");
}

// A long text whose translation outgrows what one result may hold: the translation fails once
// the parts answered pass the limit, or before any part is asked for when the text holds more
// than any translation of it could fit, and either way the pane says the input is too long, in
// the window's own language rather than with the engine's code.
TEST_F(HttpSummaryWindowTest, ATranslationTooLongToKeepIsSaidInTheWindowsLanguage) {
  // Every part comes back as 70,000 bytes: the second passes the 128,000 a result may hold.
  auto asked = std::make_shared<std::atomic<int>>(0);
  HttpsTestServer server([asked](const ReceivedRequest& request, TestConnection& connection) {
    if (request.target.ends_with("/chat/completions")) ++*asked;
    inference::testing::answer_model_service(request, connection, {std::string(70000, 'x')});
  });
  struct Case {
    int sentences;
    bool parts_asked;
  };
  // 1,500 sentences are asked for part by part until the answers outgrow a result; 7,000 (some
  // 268,000 visible characters) are more than any translation of them could fit.
  const Case kCases[] = {{1500, true}, {7000, false}};
  for (const Case& c : kCases) {
    QString text;
    for (int i = 0; i < c.sentences; ++i) {
      text += QStringLiteral("Sentence %1 of the long text says a few words.\n").arg(i);
    }
    for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
      const QString folder = QStringLiteral("long-%1-%2")
                                 .arg(c.sentences)
                                 .arg(language == DisplayLanguage::english ? "en" : "ja");
      SCOPED_TRACE(folder.toStdString());
      asked->store(0);
      open(server, server.ca_pem(), folder, language);
      auto refreshed = refresh_go();
      ASSERT_TRUE(refreshed) << refreshed.error().message();
      translate_with_go(bridge::RecognitionLanguage::japanese);
      find<QPlainTextEdit>("manualBodyEditor")->setPlainText(text);
      auto* run = find<QPushButton>("manualExecuteButton");
      ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }));
      run->click();
      const QString too_long =
          resolve_text(text_ref("AI", "analysisFailure.contextLimit"), language);
      auto* status = find<QPlainTextEdit>("manualResultText");
      EXPECT_TRUE(spin_until([&] { return status->toPlainText().contains(too_long); },
                             std::chrono::seconds(60)))
          << status->toPlainText().toStdString();
      EXPECT_FALSE(status->toPlainText().contains("translation_output_too_large"));
      if (c.parts_asked) {
        EXPECT_GE(asked->load(), 2);
      } else {
        EXPECT_EQ(asked->load(), 0);
      }
      screenshot(folder);
      close();
    }
  }
}

// A text of lines (a table, a list) reaches the model with its lines as they were typed: the
// editor keeps each line with its own line break, and the request adds none between them, so the
// model is not shown a blank line after every row to copy into the translation.
TEST_F(HttpSummaryWindowTest, ATranslatedTextReachesTheModelWithItsLinesAsTyped) {
  HttpsTestServer server(http_summary_service);
  open(server, server.ca_pem(), "lines");
  auto refreshed = refresh_go();
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  translate_with_go(bridge::RecognitionLanguage::english);
  const std::string typed = "| 曜日 | 予定 |\n|---|---|\n| 月 | 出荷 |\n\n- 一つ目\n- 二つ目\n";
  find<QPlainTextEdit>("manualBodyEditor")->setPlainText(QString::fromStdString(typed));
  auto* run = find<QPushButton>("manualExecuteButton");
  ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }));
  run->click();
  std::vector<std::string> sent;
  ASSERT_TRUE(spin_until(
      [&] {
        sent.clear();
        for (const auto& request : server.requests()) {
          if (!request.target.ends_with("/chat/completions")) continue;
          sent.push_back(source_text_of(request));
        }
        return !sent.empty();
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front(), typed);
}

// A text too long for one request is translated in parts, and a model trims the line breaks that
// end its answer: the paragraphs the parts were cut between stay apart in the translation, as
// every paragraph within a part does, none merged into the next at a seam.
TEST_F(HttpSummaryWindowTest, ALongTextKeepsItsParagraphsWhereItWasCutIntoParts) {
  std::atomic<int> parts = 0;
  HttpsTestServer server([&](const ReceivedRequest& request, TestConnection& connection) {
    if (!request.target.ends_with("/chat/completions")) {
      http_summary_service(request, connection);
      return;
    }
    ++parts;
    // The model's translation is the source itself, without the line breaks that end it.
    std::string text = source_text_of(request);
    while (text.ends_with('\n')) text.pop_back();
    inference::testing::answer_model_service(request, connection, {text});
  });
  open(server, server.ca_pem(), "paragraphs");
  auto refreshed = refresh_go();
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  translate_with_go(bridge::RecognitionLanguage::japanese);
  ManualInputModel& manual = model_->manual();
  std::string typed;
  for (int i = 0; i < 1500; ++i) {
    if (i > 0) typed += i % 10 == 0 ? "\n\n" : " ";
    typed += "Sentence " + std::to_string(i) + " of the long text says a few words.";
  }
  find<QPlainTextEdit>("manualBodyEditor")->setPlainText(QString::fromStdString(typed));
  auto* run = find<QPushButton>("manualExecuteButton");
  ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }));
  run->click();
  std::optional<std::string> translated;
  ASSERT_TRUE(spin_until(
      [&] {
        const auto& snapshot = manual.history().snapshot;
        if (!snapshot) return false;
        for (const auto& result : snapshot->results) {
          if (result.kind == bridge::AIKind::translation) translated = result.text;
        }
        return translated.has_value();
      },
      std::chrono::seconds(60)));
  EXPECT_GT(parts.load(), 1);
  EXPECT_EQ(*translated, "## 入力\n\n" + typed);
}

// A summary still streaming when the application quits is interrupted: at the next start its
// pane says so in the window's words, not with the engine's code.
TEST_F(HttpSummaryWindowTest, ASummaryAQuitInterruptedSaysSoAtTheNextStart) {
  std::atomic<bool> asked = false;
  HttpsTestServer server([&](const ReceivedRequest& request, TestConnection& connection) {
    if (request.target.ends_with("/chat/completions")) {
      connection.begin_chunked(200, {{"content-type", "text/event-stream"}});
      asked = true;
      connection.stall(std::chrono::seconds(60));
      return;
    }
    http_summary_service(request, connection);
  });
  open(server, server.ca_pem(), "interrupted");
  auto refreshed = refresh_go();
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  start_summary("We meet at nine.");
  const std::string id = *model_->manual().history().id;
  ASSERT_TRUE(spin_until([&] { return asked.load(); }));
  close();
  open(server, server.ca_pem(), "interrupted");
  ASSERT_EQ(testing::result_within(model_->manual().select(id), "the selection"), true);
  const QString interrupted =
      resolve_text(text_ref("Manual", "manual.requestInterrupted"), DisplayLanguage::english);
  auto* status = find<QPlainTextEdit>("manualResultText");
  EXPECT_TRUE(spin_until([&] { return status->toPlainText().contains(interrupted); }))
      << status->toPlainText().toStdString();
  EXPECT_FALSE(status->toPlainText().contains("manual_request_interrupted"));
  screenshot("interrupted");
}

// The manual editor's whole road with the user's own style: Japanese notes with a PDF and a
// picture, translated into English by the HTTP service in a style made for the purpose, the
// result with the conditions it was made under, the submitted input with the text read from its
// files, and a deletion that takes the input's files out of the library folder.
TEST_F(HttpSummaryWindowTest, NotesWithAPdfAndAPictureAreTranslatedInTheUsersStyleThenDeleted) {
  HttpsTestServer server(http_summary_service);
  open(server, server.ca_pem(), "road");
  auto refreshed = refresh_go();
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  ASSERT_EQ(testing::result_within(model_->analysis().save_translation_style(
                                       std::nullopt, "Board minutes",
                                       "Formal English for the minutes of a board meeting"),
                                   "the style's save"),
            true);
  std::string style;
  for (const auto& known : model_->analysis().translation_styles()) {
    if (known.name == "Board minutes") style = known.id;
  }
  ASSERT_FALSE(style.empty());

  translate_with_go(bridge::RecognitionLanguage::english);
  ManualInputModel& manual = model_->manual();
  // The style is picked where the user picks it.
  find<QToolButton>("manualStyleButton")->click();
  QComboBox* picker = nullptr;
  ASSERT_TRUE(spin_until([&] {
    picker = window_->findChild<QComboBox*>("translationStylePicker");
    return picker != nullptr && picker->isVisible() &&
           picker->findData(QString::fromStdString(style)) >= 0;
  }));
  const int index = picker->findData(QString::fromStdString(style));
  picker->setCurrentIndex(index);
  emit picker->activated(index);
  EXPECT_EQ(manual.settings().translation_options.style_id, style);
  picker->window()->close();

  find<QPlainTextEdit>("manualBodyEditor")->insertPlainText(QStringLiteral("九時に集合します"));
  const std::string pdf = dir_.filePath("agenda.pdf").toStdString();
  ASSERT_TRUE(docs::write_pdf(pdf, {{612, 792, {{"Quarterly agenda", 72, 100, 24}}}}));
  const std::string png = dir_.filePath("board.png").toStdString();
  ASSERT_TRUE(docs::write_text_png(png, 640, 120, {{"Ship on Friday", 20, 70, 40}}));
  ASSERT_TRUE(testing::finishes(manual.import_files({pdf, png}), "the import"));
  ASSERT_TRUE(
      spin_until([&] { return manual.draft_attachments().size() == 2; }, std::chrono::seconds(60)));
  const std::string id = manual.session().destination().id;
  ASSERT_FALSE(id.empty());

  auto* run = find<QPushButton>("manualExecuteButton");
  ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }));
  run->click();
  ASSERT_TRUE(spin_until([&] { return manual.history().id == id; }));
  ASSERT_TRUE(spin_until(
      [&] {
        const auto& snapshot = manual.history().snapshot;
        if (!snapshot) return false;
        for (const auto& result : snapshot->results) {
          if (result.kind == bridge::AIKind::translation &&
              manual.history().conditions.contains(result.id)) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(90)));
  // The block of the result names the style it was translated in.
  ASSERT_TRUE(spin_until([&] {
    for (auto* conditions : window_->findChildren<QWidget*>("manualResultConditions")) {
      for (auto* label : conditions->findChildren<QLabel*>()) {
        if (label->text() == "Board minutes") return true;
      }
    }
    return false;
  }));
  // The submitted input with the text read from both files.
  auto* files = find<QWidget>("manualSubmittedFiles");
  ASSERT_TRUE(spin_until([&] {
    QString shown;
    for (auto* label : files->findChildren<QLabel*>()) shown += label->text() + '\n';
    return shown.contains("agenda.pdf") && shown.contains("Quarterly agenda") &&
           shown.contains("board.png") && shown.contains("Ship on Friday");
  }));
  EXPECT_EQ(find<QPlainTextEdit>("manualSubmittedText")->toPlainText(),
            QStringLiteral("九時に集合します"));
  screenshot("road");

  const auto holds_files = [&] {
    for (const auto& entry :
         fs::recursive_directory_iterator(dir_.filePath("road").toStdString())) {
      if (entry.is_directory() && entry.path().filename() == id) return true;
    }
    return false;
  };
  ASSERT_TRUE(holds_files());
  // Deleted from its row in the window's sidebar, the one list of the inputs.
  testing::choose_sidebar_delete(*window_, id);
  QPushButton* confirm = nullptr;
  ASSERT_TRUE(spin_until([&] {
    if (auto* box = testing::sidebar_delete_question(*window_)) {
      confirm = box->findChild<QPushButton*>("captureSidebarDeleteConfirm");
    }
    return confirm != nullptr;
  }));
  confirm->click();
  ASSERT_TRUE(spin_until(
      [&] { return manual.items().empty() && manual.activity() == ManualActivity::idle; }));
  // The library marks the input deleted first and purges its files once its work has settled,
  // which may come after the list no longer shows it.
  EXPECT_TRUE(spin_until([&] { return !holds_files(); }));
}

// The manual composer where the device has no summary model: Summary starts on the connected
// service, not on the device; chosen on the device, the page says beside Run why that cannot run,
// in words of the window. A summary that failed on one model and is retried after another was
// chosen runs on that one, without the text being typed again.
TEST_F(HttpSummaryWindowTest, ManualRunStartsOnWhatRunsAndARetryTakesTheChoiceMadeSince) {
  HttpsTestServer server([](const ReceivedRequest& request, TestConnection& connection) {
    if (request.target.ends_with("/models")) {
      connection.respond(200, {{"content-type", "application/json"}},
                         R"({"data":[{"id":"glm-5.1"},{"id":"glm-5"}]})");
      return;
    }
    if (request.target.ends_with("/chat/completions") &&
        request.body.find("\"model\":\"glm-5.1\"") != std::string::npos) {
      connection.respond(400, {{"content-type", "application/json"}},
                         R"({"error":{"message":"refused"}})");
      return;
    }
    inference::testing::answer_model_service(request, connection, {kHttpSummaryMarkdown});
  });
  open(server, server.ca_pem(), "choices");
  auto refreshed = refresh_go();
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  ManualInputModel& manual = model_->manual();
  ASSERT_TRUE(spin_until([&] {
    return manual.settings().summary_inference.provider == "opencode-go";
  })) << manual.settings().summary_inference.provider;
  auto* operation = find<QComboBox>("manualOperationPicker");
  operation->setCurrentIndex(1);
  emit operation->activated(1);
  auto* body = find<QPlainTextEdit>("manualBodyEditor");
  QTest::keyClicks(body, "We meet at nine.");
  auto* run = find<QPushButton>("manualExecuteButton");
  ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }));

  // On the device, which has no summary model here: the window says why not.
  ManualComposerSettings settings = manual.settings();
  settings.language = bridge::RecognitionLanguage::english;
  settings.summary_inference = bridge::apple_summary_default();
  manual.set_settings(settings);
  auto* blocked = find<QLabel>("manualRunBlocked");
  ASSERT_TRUE(spin_until([&] { return blocked->isVisible(); }));
  EXPECT_FALSE(blocked->text().isEmpty());
  EXPECT_FALSE(blocked->text().contains('_')) << blocked->text().toStdString();
  // Neither Run nor its shortcut sends the input there.
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  body->setFocus();
  auto* submit = find<QAction>("submitInputCommand");
  EXPECT_FALSE(run->isEnabled());
  EXPECT_FALSE(submit->isEnabled());
  QTest::keyClick(body, Qt::Key_Return, Qt::ControlModifier);
  testing::spin(std::chrono::milliseconds(200));
  EXPECT_FALSE(manual.history().id.has_value());

  // On a model the service refuses: the job fails, in the window's words.
  settings.summary_inference = {"opencode-go", std::string("glm-5.1"), std::nullopt,
                                bridge::InferenceSpeed::standard};
  manual.set_settings(settings);
  ASSERT_TRUE(spin_until([&] { return run->isEnabled() && !blocked->isVisible(); }));
  EXPECT_TRUE(submit->isEnabled());
  run->click();
  using State = bridge::AnalysisJobState;
  const auto summary_job = [&]() -> const bridge::ManualJobProgress* {
    const auto& snapshot = manual.history().snapshot;
    if (!snapshot) return nullptr;
    const bridge::ManualJobProgress* found = nullptr;
    for (const auto& progress : snapshot->jobs) {
      if (progress.job.kind == bridge::AIKind::summary) found = &progress;
    }
    return found;
  };
  ASSERT_TRUE(spin_until([&] { return summary_job() && summary_job()->job.state == State::failed; },
                         std::chrono::seconds(60)));
  auto* shown = find<QPlainTextEdit>("manualResultText");
  ASSERT_TRUE(spin_until([&] { return shown->isVisible() && !shown->toPlainText().isEmpty(); }));
  EXPECT_FALSE(shown->toPlainText().contains("provider_")) << shown->toPlainText().toStdString();

  // Another model chosen, then Retry: the input as submitted is summarized on that one.
  settings.summary_inference = {"opencode-go", std::string("glm-5"), std::nullopt,
                                bridge::InferenceSpeed::standard};
  manual.set_settings(settings);
  std::optional<bridge::AnalysisActionReference> failed;
  for (const auto& execution : manual.history().snapshot->executions) {
    if (execution.reference.job_id == summary_job()->job.id) failed = execution.reference;
  }
  ASSERT_TRUE(failed);
  ASSERT_TRUE(
      testing::finishes(manual.perform(bridge::AnalysisAction::retry, *failed), "the retry"));
  ASSERT_TRUE(spin_until(
      [&] {
        const auto& snapshot = manual.history().snapshot;
        if (!snapshot) return false;
        for (const auto& result : snapshot->results) {
          if (result.kind == bridge::AIKind::summary) return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(summary_job()->job.inference.model, "glm-5");
  bool asked_again = false;
  for (const auto& request : server.requests()) {
    asked_again |= request.target.ends_with("/chat/completions") &&
                   request.body.find("\"model\":\"glm-5\"") != std::string::npos &&
                   request.body.find("We meet at nine.") != std::string::npos;
  }
  EXPECT_TRUE(asked_again);
}

}  // namespace
}  // namespace pellix::app

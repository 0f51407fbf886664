// The settings window over the real engine in a temporary folder: every page loads its values
// and writes them where they live (the engine, the settings file, the keyring), and a new start
// on the same library and settings finds them again. The language picker asks for a restart and
// the next start uses the choice; the style manager adds, edits and deletes a style and its
// delete question keeps the style on Return; an API key goes into a private keyring and never
// into the settings file; a command-line agent signs in through the browser and out again, and a
// failed sign-in says why, and one whose executable the engine refuses says why too. Screenshots of
// two pages in both languages are saved in PELLIX_TEST_OUTPUT (default: the temporary folder).

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bindings/testing/one_pixel_png.h"
#include "models/agent_executables.h"
#include "models/inference_choices.h"
#include "models/testing/engine_models.h"
#include "models/testing/fake_claude.h"
#include "models/testing/fake_codex.h"
#include "pellix_testing/https_test_server.h"
#include "pellix_testing/model_service.h"
#include "platform/media/native_codecs.h"
#include "platform/secrets/keyring_test_session.h"
#include "platform/secrets/secret_service_store.h"
#include "platform/speech/native_speech.h"
#include "platform/speech/sphinx_recognizer.h"
#include "views/analysis_composer_sheet.h"
#include "views/browser_launcher.h"
#include "views/issue_view.h"
#include "views/settings_sheet.h"
#include "views/testing/http_engine_client.h"
#include "views/testing/window_application.h"
#include "views/text.h"
#include "views/translation_styles_manager.h"
#include "views/workspace_settings_view.h"

namespace pellix::app {
namespace {

using inference::testing::HttpsTestServer;
using inference::testing::ReceivedRequest;
using inference::testing::TestConnection;
using testing::answer_of;
using testing::application;
using testing::check_texts;
using testing::spin;
using testing::spin_until;

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    devices_ = std::make_shared<testing::FakeFactory>();
    devices_->set_microphones({{"mic-1", "Built-in", 1, true}});
    window_.resize(900, 700);
    window_.show();
  }
  void TearDown() override { stop(); }

  // A start of the application on the test's library and settings file; `keyring` hands the
  // engine the desktop keyring's stores for the two API keys, `device` the device's own speech
  // recognizer and summarizer, as the application does, and `go_key` both of those with a key for
  // OpenCode Go, reached at `go_services_`.
  // `http` points the HTTP model services elsewhere than their own addresses.
  AppModel& start(bool keyring = false, bool device = false,
                  std::optional<bridge::HttpServices> http = std::nullopt, bool go_key = false) {
    AppStartupDependencies startup = testing::engine_startup(dir_, devices_);
    if (device) {
      startup.make_client = [](const std::filesystem::path& directory) {
        return bridge::EngineClient::create(
            directory, platform::media::make_native_audio_codec(), bridge::AppEnvironment::dev,
            {platform::speech::make_native_transcriber(),
             platform::speech::make_native_summarizer(),
             {}});
      };
    }
    if (go_key) {
      // OpenCode Go holds a key and is reached at the test's local service.
      startup.make_client = [services = go_services_](const std::filesystem::path& directory) {
        bridge::EngineServices engine_services{platform::speech::make_native_transcriber(),
                                               platform::speech::make_native_summarizer(),
                                               services};
        return testing::http_engine_client(directory, std::move(engine_services),
                                           "sk-settings-0001");
      };
    }
    // The browser a sign-in's page goes to: the test's list of the pages it was handed, or the
    // desktop's launcher as the application starts it.
    startup.open_login_url = [this](const QUrl& url, std::function<void()> not_opened) {
      opened_pages_.push_back(url.toString().toStdString());
      return desktop_browser_ ? open_in_browser(url, std::move(not_opened)) : true;
    };
    if (keyring) {
      startup.make_client = [http](const std::filesystem::path& directory)
          -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
        bridge::EngineServices services;
        services.http_services = http;
        auto client =
            bridge::EngineClient::create(directory, platform::media::make_native_audio_codec(),
                                         bridge::AppEnvironment::dev, services);
        if (!client) return client;
        bridge::EngineClient::ProviderSetup providers;
        providers.go_store = std::make_shared<platform::secrets::SecretServiceKeyStore>(
            bridge::ApiKeyProvider::opencode_go, bridge::AppEnvironment::dev);
        providers.command_code_store = std::make_shared<platform::secrets::SecretServiceKeyStore>(
            bridge::ApiKeyProvider::command_code, bridge::AppEnvironment::dev);
        if (auto set_up = (*client)->set_up_providers(providers); !set_up) {
          return std::unexpected(std::move(set_up.error()));
        }
        return client;
      };
    }
    if (agents_.codex_executable || agents_.claude_code_executable) {
      // The agents named as the application names them, right after the engine opens.
      startup.make_client = [make = std::move(startup.make_client),
                             agents = agents_](const std::filesystem::path& directory)
          -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
        auto client = make(directory);
        if (!client) return client;
        if (auto set_up = (*client)->set_up_providers(agents); !set_up) {
          return std::unexpected(std::move(set_up.error()));
        }
        return client;
      };
    }
    model_ = std::make_unique<AppModel>(settings(), std::move(startup));
    model_->start();
    EXPECT_TRUE(spin_until([&] { return model_->is_ready(); }));
    return *model_;
  }
  // Closes the sheet and quits as the application does, so the next start finds the library
  // free.
  void stop() {
    if (sheet_) delete sheet_.data();
    if (!model_) return;
    auto quitting = model_->prepare_for_termination();
    EXPECT_TRUE(testing::terminates(std::move(quitting)));
    model_.reset();
  }
  SettingsStore settings() const { return SettingsStore(dir_.filePath("settings.json")); }
  // Where a start with OpenCode Go's key reaches the service.
  std::optional<bridge::HttpServices> go_services_;
  // The agents' executables the next start hands the engine.
  bridge::EngineClient::ProviderSetup agents_;
  // The next start hands sign-in pages to the desktop's launcher (xdg-open on the PATH).
  bool desktop_browser_ = false;

  SettingsSheet& open(SettingsPage page, std::optional<CaptureSettingsKind> focus = std::nullopt,
                      DisplayLanguage language = DisplayLanguage::english) {
    if (sheet_) delete sheet_.data();
    EXPECT_TRUE(model_->open_settings(page, focus));
    sheet_ = static_cast<SettingsSheet*>(
        make_settings_sheet(*model_->workspace().modal(), &window_, *model_, language));
    sheet_->open();
    EXPECT_TRUE(spin_until([&] { return sheet_->isVisible(); }));
    return *sheet_;
  }
  template <class T>
  T* find(const char* name) {
    return testing::find_child<T>(sheet_, name);
  }
  // Opens the Connections page in `language` on `provider`'s tab.
  void open_connection(const char* provider, DisplayLanguage language) {
    open(SettingsPage::connections, std::nullopt, language);
    const std::string tab = std::string("connectionTab-") + provider;
    ASSERT_TRUE(spin_until([&] { return sheet_->findChild<QPushButton*>(tab.c_str()); }));
    sheet_->findChild<QPushButton*>(tab.c_str())->click();
  }
  // The user's Refresh on the open tab, to its end.
  void refresh_connection(const char* provider) {
    find<QPushButton>("providerRefresh")->click();
    ASSERT_TRUE(spin_until([&] { return !model_->analysis().provider_busy().contains(provider); }));
    spin(std::chrono::milliseconds(100));
  }
  static void choose(QComboBox* box, const QVariant& data) {
    const int index = box->findData(data);
    ASSERT_GE(index, 0) << data.toString().toStdString();
    box->setCurrentIndex(index);
    emit box->activated(index);
  }
  void screenshot(QWidget& widget, const QString& name) {
    widget.grab().save(
        QDir(qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir_.path())).filePath(name + ".png"));
  }
  // An automatic switch with `provider` its work's picker: on OpenCode Go it turns on; back on
  // the device while on, it is said and can still be turned off, after which it waits for a
  // provider again.
  static void follows_provider(QCheckBox* box, QLabel* note, QComboBox* provider,
                               const QString& cannot_run) {
    choose(provider, QStringLiteral("opencode-go"));
    ASSERT_TRUE(spin_until([&] { return box->isEnabled() && !note->isVisible(); }));
    box->click();
    EXPECT_TRUE(box->isChecked());
    choose(provider, QStringLiteral("apple"));
    ASSERT_TRUE(spin_until([&] { return box->isEnabled() && note->isVisible(); }));
    EXPECT_EQ(note->text(), cannot_run);
    box->click();
    EXPECT_FALSE(box->isChecked());
    ASSERT_TRUE(spin_until([&] { return !box->isEnabled(); }));
  }
  // No automatic work was turned on, in the engine or in the screen settings.
  void nothing_automatic() {
    EXPECT_EQ(engine_defaults().summary_timing, bridge::SummaryTiming::manual);
    EXPECT_FALSE(model_->screen().settings().summarize);
    EXPECT_FALSE(model_->screen().settings().translate);
  }
  bridge::AnalysisSettings engine_defaults() {
    auto read = answer_of(model_->client()->analysis_defaults());
    EXPECT_TRUE(read.has_value());
    return read.value_or(bridge::AnalysisSettings{});
  }

  QApplication& application_ = application();
  QTemporaryDir dir_;
  std::shared_ptr<testing::FakeFactory> devices_;
  std::unique_ptr<AppModel> model_;
  QMainWindow window_;
  QPointer<SettingsSheet> sheet_;
  std::vector<std::string> opened_pages_;
};

// OpenCode Go, connected through the test's own service: a provider that translates and
// summarizes here.
class ConnectedGo {
 public:
  explicit ConnectedGo(std::optional<bridge::HttpServices>& services) {
    services = bridge::HttpServices{server_.base() + "/zen/go/v1", server_.base() + "/provider/v1",
                                    server_.ca_pem()};
  }
  // Waits until the provider does both kinds of work in `model`.
  static bool runs(AppModel& model) {
    if (!testing::finishes(model.analysis().refresh_provider("opencode-go", true),
                           "the OpenCode Go refresh") ||
        !testing::finishes(model.analysis().refresh_providers_and_targets(),
                           "the providers' refresh")) {
      return false;
    }
    return spin_until([&] {
      const auto& analysis = model.analysis();
      return default_target("opencode-go", analysis.providers(), analysis.targets(),
                            records::AIKind::summary) &&
             default_target("opencode-go", analysis.providers(), analysis.targets(),
                            records::AIKind::translation);
    });
  }

 private:
  HttpsTestServer server_{[](const ReceivedRequest& request, TestConnection& connection) {
    inference::testing::answer_model_service(request, connection, {"Summary"});
  }};
};

TEST_F(SettingsWindowTest, EveryPageSavesItsValuesAndANewStartShowsThemAgain) {
  ConnectedGo go(go_services_);
  start(false, false, std::nullopt, true);
  ASSERT_TRUE(ConnectedGo::runs(*model_));
  open(SettingsPage::general);
  choose(find<QComboBox>("saveBehaviorPicker"), static_cast<int>(bridge::SaveBehavior::discard));
  open(SettingsPage::recognition);
  choose(find<QComboBox>("defaultRecognitionLanguage"),
         static_cast<int>(bridge::RecognitionLanguage::english));
  choose(find<QComboBox>("defaultTranscriptionTiming"),
         static_cast<int>(bridge::TranscriptionTiming::live));
  find<QCheckBox>("defaultIncludeSourceText")->click();
  choose(find<QComboBox>("screenTargetLanguage"),
         static_cast<int>(bridge::RecognitionLanguage::english));
  // The on-device translator takes no options: the page says so instead of offering them.
  EXPECT_TRUE(find<QWidget>("translationNativeNote")->isVisible());
  EXPECT_FALSE(find<QWidget>("translationRegion")->isVisible());
  // Where the device cannot translate, a new user's automatic translation is off; on a provider
  // that translates, the click turns it the other way, and that choice is kept.
  choose(testing::find_child<QComboBox>(find<QWidget>("screenTranslationInference"),
                                        "inferenceProvider"),
         QStringLiteral("opencode-go"));
  const bool translating = !find<QCheckBox>("screenAutoTranslation")->isChecked();
  find<QCheckBox>("screenAutoTranslation")->click();
  ASSERT_EQ(find<QCheckBox>("screenAutoTranslation")->isChecked(), translating);
  open(SettingsPage::summary);
  choose(
      testing::find_child<QComboBox>(find<QWidget>("defaultSummaryInference"), "inferenceProvider"),
      QStringLiteral("opencode-go"));
  find<QCheckBox>("defaultAudioSummary")->click();
  choose(find<QComboBox>("defaultSummaryTemplate"), "meeting");
  choose(find<QComboBox>("screenSummaryScope"), static_cast<int>(bridge::SummaryScope::cumulative));
  EXPECT_EQ(
      find<QComboBox>("defaultSummaryTemplate")->currentText(),
      resolve_text(text_ref("Analysis", "summaryTemplate.meeting.name"), DisplayLanguage::english));

  // The engine holds the recording defaults and the save behaviour.
  bridge::AnalysisSettings expected = model_->analysis().defaults();
  EXPECT_EQ(expected.language, bridge::RecognitionLanguage::english);
  EXPECT_EQ(expected.transcription_timing, bridge::TranscriptionTiming::live);
  EXPECT_FALSE(expected.include_source_text);
  EXPECT_EQ(expected.summary_timing, bridge::SummaryTiming::automatic);
  EXPECT_EQ(expected.summary_template_id, "meeting");
  EXPECT_TRUE(spin_until([&] { return engine_defaults() == expected; }));
  EXPECT_TRUE(spin_until([&] {
    auto behavior = answer_of(model_->client()->save_behavior());
    return behavior && *behavior == bridge::SaveBehavior::discard;
  }));
  stop();

  start();
  open(SettingsPage::recognition);
  EXPECT_TRUE(spin_until([&] { return model_->analysis().defaults() == expected; }));
  EXPECT_EQ(find<QComboBox>("defaultRecognitionLanguage")->currentData().toInt(),
            static_cast<int>(bridge::RecognitionLanguage::english));
  EXPECT_EQ(find<QComboBox>("defaultTranscriptionTiming")->currentData().toInt(),
            static_cast<int>(bridge::TranscriptionTiming::live));
  EXPECT_FALSE(find<QCheckBox>("defaultIncludeSourceText")->isChecked());
  EXPECT_EQ(find<QComboBox>("screenTargetLanguage")->currentData().toInt(),
            static_cast<int>(bridge::RecognitionLanguage::english));
  EXPECT_EQ(find<QCheckBox>("screenAutoTranslation")->isChecked(), translating);
  open(SettingsPage::summary);
  EXPECT_TRUE(find<QCheckBox>("defaultAudioSummary")->isChecked());
  EXPECT_EQ(find<QComboBox>("defaultSummaryTemplate")->currentData().toString(), "meeting");
  EXPECT_EQ(find<QComboBox>("screenSummaryScope")->currentData().toInt(),
            static_cast<int>(bridge::SummaryScope::cumulative));
  open(SettingsPage::general);
  EXPECT_TRUE(spin_until([&] {
    return find<QComboBox>("saveBehaviorPicker")->currentData().toInt() ==
           static_cast<int>(bridge::SaveBehavior::discard);
  }));
}

TEST_F(SettingsWindowTest, ALanguageChangeAsksForARestartAndTheNextStartUsesIt) {
  start();
  open(SettingsPage::general);
  auto* picker = find<QComboBox>("displayLanguagePicker");
  auto* notice = find<QLabel>("languageRestartNotice");
  EXPECT_FALSE(notice->isVisible());
  const bool japanese = launch_language() == DisplayLanguage::japanese;
  const UILanguageSelection other =
      japanese ? UILanguageSelection::english : UILanguageSelection::japanese;
  choose(picker, static_cast<int>(other));
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(launch_language_from(settings(), system_languages()),
            japanese ? DisplayLanguage::english : DisplayLanguage::japanese);
  stop();

  // A new start reads the stored choice: the page shows it and still asks for the restart this
  // process never made.
  start();
  open(SettingsPage::general);
  EXPECT_EQ(find<QComboBox>("displayLanguagePicker")->currentData().toInt(),
            static_cast<int>(other));
  EXPECT_TRUE(find<QLabel>("languageRestartNotice")->isVisible());
  choose(find<QComboBox>("displayLanguagePicker"),
         static_cast<int>(japanese ? UILanguageSelection::japanese : UILanguageSelection::english));
  EXPECT_FALSE(find<QLabel>("languageRestartNotice")->isVisible());
}

TEST_F(SettingsWindowTest, TheStyleManagerAddsEditsAndDeletesAStyleAndReturnKeepsIt) {
  start();
  open(SettingsPage::recognition);
  find<QPushButton>("openTranslationStyles")->click();
  auto* name = find<QLineEdit>("translationStyleName");
  auto* body = find<QPlainTextEdit>("translationStyleBody");
  auto* save = find<QPushButton>("translationStyleSave");
  auto* remove = find<QPushButton>("translationStyleDelete");
  EXPECT_FALSE(save->isEnabled());
  EXPECT_FALSE(remove->isEnabled());
  name->setText("Pirate");
  body->setPlainText("Talk like a pirate.");
  ASSERT_TRUE(save->isEnabled());
  save->click();
  auto* manager = find<TranslationStylesManager>("translationStylesManager");
  ASSERT_TRUE(spin_until([&] { return !manager->selected().empty() && !manager->saving(); }));
  const std::string id = manager->selected();
  const auto stored = [&]() -> std::optional<bridge::TranslationStyle> {
    auto styles = answer_of(model_->client()->translation_styles());
    for (const auto& style : styles.value_or(std::vector<bridge::TranslationStyle>{})) {
      if (style.id == id) return style;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->name, "Pirate");
  EXPECT_EQ(find<QComboBox>("translationStylesPicker")->currentText(), "Pirate");

  body->setPlainText("Talk like a pirate, arr.");
  save->click();
  ASSERT_TRUE(spin_until([&] { return !manager->saving(); }));
  EXPECT_EQ(stored()->body.value_or(""), "Talk like a pirate, arr.");

  // Return answers the delete question with its default: the style stays.
  ASSERT_TRUE(remove->isEnabled());
  remove->click();
  QMessageBox* question = nullptr;
  ASSERT_TRUE(spin_until([&] {
    question = sheet_->findChild<QMessageBox*>("translationStyleDeleteQuestion");
    return question && question->isVisible();
  }));
  EXPECT_EQ(question->defaultButton()->objectName(), "translationStyleDeleteKeep");
  QTest::keyClick(question, Qt::Key_Return);
  const QPointer<QMessageBox> answered(question);
  ASSERT_TRUE(spin_until([&] { return !answered; }));
  spin(std::chrono::milliseconds(100));
  EXPECT_TRUE(stored());
  EXPECT_EQ(manager->selected(), id);

  remove->click();
  ASSERT_TRUE(spin_until([&] {
    question = sheet_->findChild<QMessageBox*>("translationStyleDeleteQuestion");
    return question && question->isVisible();
  }));
  question->findChild<QPushButton*>("translationStyleDeleteConfirm")->click();
  ASSERT_TRUE(spin_until([&] { return manager->selected().empty() && !manager->saving(); }));
  EXPECT_FALSE(stored());
  EXPECT_TRUE(name->text().isEmpty());
  find<QPushButton>("translationStylesDone")->click();
  EXPECT_TRUE(find<QWidget>("openTranslationStyles")->isVisible());
}

TEST_F(SettingsWindowTest, AnApiKeyGoesIntoTheKeyringAndNeverIntoTheSettingsFile) {
  platform::secrets::testing::KeyringTestSession session;
  ASSERT_TRUE(session.keyring_ready());
  start(true);
  open(SettingsPage::connections);
  ASSERT_TRUE(
      spin_until([&] { return sheet_->findChild<QPushButton*>("connectionTab-opencode-go"); }));
  sheet_->findChild<QPushButton*>("connectionTab-opencode-go")->click();
  auto* key = find<QLineEdit>("providerApiKey");
  auto* save = find<QPushButton>("providerSaveKey");
  EXPECT_FALSE(save->isEnabled());
  const QString secret = QStringLiteral("sk-test-%1").arg(QCoreApplication::applicationPid());
  // The start-up's refresh of every provider holds the panel until it ends.
  ASSERT_TRUE(spin_until([&] { return key->isEnabled(); }));
  QTest::keyClicks(key, secret);
  ASSERT_TRUE(spin_until([&] { return save->isEnabled(); }));
  save->click();
  // The field lets go of the key at once.
  EXPECT_TRUE(key->text().isEmpty());
  platform::secrets::SecretServiceKeyStore store(bridge::ApiKeyProvider::opencode_go,
                                                 bridge::AppEnvironment::dev);
  ASSERT_TRUE(spin_until([&] {
    auto read = store.read();
    return read && *read && **read == secret.toStdString();
  }));
  EXPECT_TRUE(spin_until([&] {
    for (const auto& provider : model_->analysis().providers()) {
      if (provider.id == "opencode-go") return provider.authentication == "api_key";
    }
    return false;
  }));
  QFile file(dir_.filePath("settings.json"));
  if (file.open(QIODevice::ReadOnly)) {
    EXPECT_FALSE(file.readAll().contains(secret.toUtf8()));
  }

  auto* remove = find<QPushButton>("providerRemoveKey");
  ASSERT_TRUE(spin_until([&] { return remove->isEnabled(); }));
  remove->click();
  EXPECT_TRUE(spin_until([&] {
    auto read = store.read();
    return read && !*read;
  }));
}

// A key pasted with what was copied around it (a line break from a terminal, a space from a web
// page) is no key the services take: the panel says why in the window's language, and the key
// stored before stays as it was, in the keyring only.
TEST_F(SettingsWindowTest, AKeyPastedWithASpaceOrALineBreakIsRefusedSayingWhy) {
  platform::secrets::testing::KeyringTestSession session;
  ASSERT_TRUE(session.keyring_ready());
  start(true, false,
        bridge::HttpServices{"https://127.0.0.1:9/zen/go/v1", "https://127.0.0.1:9/provider/v1",
                             std::nullopt});
  platform::secrets::SecretServiceKeyStore store(bridge::ApiKeyProvider::opencode_go,
                                                 bridge::AppEnvironment::dev);
  const std::string kept = "sk-kept-0001";
  ASSERT_TRUE(store.write(kept));
  struct Case {
    const char* name;
    const char* pasted;
    DisplayLanguage language;
  };
  const Case kCases[] = {
      {"line break after", "sk-pasted-0001\n", DisplayLanguage::english},
      {"space after", "sk-pasted-0002 ", DisplayLanguage::japanese},
      {"space inside", "sk-pasted 0003", DisplayLanguage::english},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    open(SettingsPage::connections, std::nullopt, c.language);
    ASSERT_TRUE(
        spin_until([&] { return sheet_->findChild<QPushButton*>("connectionTab-opencode-go"); }));
    sheet_->findChild<QPushButton*>("connectionTab-opencode-go")->click();
    auto* key = find<QLineEdit>("providerApiKey");
    auto* save = find<QPushButton>("providerSaveKey");
    auto* issue = find<QWidget>("providerIssue");
    ASSERT_TRUE(spin_until([&] { return key->isEnabled(); }));
    QGuiApplication::clipboard()->setText(QString::fromLatin1(c.pasted));
    key->paste();
    ASSERT_EQ(key->text(), QString::fromLatin1(c.pasted));
    ASSERT_TRUE(spin_until([&] { return save->isEnabled(); }));
    save->click();
    const QString why = resolve_text(text_ref("AI", "providers.keyMalformed"), c.language);
    auto* headline = testing::find_child<QLabel>(issue, "issueHeadline");
    EXPECT_TRUE(spin_until([&] {
      return !model_->analysis().provider_busy().contains("opencode-go") && issue->isVisible() &&
             headline->text() == why;
    })) << headline->text().toStdString();
    const auto stored = store.read();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, kept);
  }
  QGuiApplication::clipboard()->clear();
  QFile file(dir_.filePath("settings.json"));
  if (file.open(QIODevice::ReadOnly)) {
    EXPECT_FALSE(file.readAll().contains("sk-pasted"));
  }
}

// A key saved while its service cannot be reached (here nothing listens at the address; for a
// user, an address saved that applies only from the next start): the panel says the key is
// stored and not checked yet, never "No API key yet" beside it, and offers Remove Key. With no
// key stored Remove Key is off, and removing the key brings that back. Command Code's buttons
// use its own wording.
TEST_F(SettingsWindowTest, AKeyWhoseServiceCannotBeReachedReadsStoredAndUncheckedAndCanBeRemoved) {
  platform::secrets::testing::KeyringTestSession session;
  ASSERT_TRUE(session.keyring_ready());
  start(true, false,
        bridge::HttpServices{"https://127.0.0.1:9/zen/go/v1", "https://127.0.0.1:9/provider/v1",
                             std::nullopt});
  open(SettingsPage::connections);
  ASSERT_TRUE(
      spin_until([&] { return sheet_->findChild<QPushButton*>("connectionTab-command-code"); }));
  sheet_->findChild<QPushButton*>("connectionTab-command-code")->click();
  const auto text = [](const char* key) {
    return resolve_text(text_ref("Inference", key), DisplayLanguage::english);
  };
  auto* save = find<QPushButton>("providerSaveKey");
  auto* refresh = find<QPushButton>("providerRefresh");
  ASSERT_TRUE(spin_until([&] { return save->text() == text("provider.storeKeyOnly"); }));
  EXPECT_EQ(refresh->text(), text("provider.refreshModels"));
  sheet_->findChild<QPushButton*>("connectionTab-opencode-go")->click();
  ASSERT_TRUE(spin_until([&] { return save->text() == text("provider.saveKey"); }));
  EXPECT_EQ(refresh->text(), text("provider.refresh"));

  auto* key = find<QLineEdit>("providerApiKey");
  auto* remove = find<QPushButton>("providerRemoveKey");
  auto* status = find<QLabel>("providerStatus");
  auto* check = find<QLabel>("providerError");
  auto* issue = find<QWidget>("providerIssue");
  // What the panel says of the key, in one line: status | check line | Remove Key offered.
  const auto panel = [&] {
    return (status->text() + " | " + (check->isVisible() ? check->text() : QString()) + " | " +
            (issue->isVisible() ? QStringLiteral("issue ") : QString()) +
            (remove->isEnabled() ? QStringLiteral("removable") : QStringLiteral("not removable")))
        .toStdString();
  };
  const std::string none = (text("provider.apiKeyRequired") + " |  | not removable").toStdString();
  const std::string unchecked = (text("provider.keyNotChecked") + " | " +
                                 text("provider.keyStoredNotChecked") + " | removable")
                                    .toStdString();
  // The start-up's refresh of every provider holds the panel until it ends.
  ASSERT_TRUE(spin_until([&] { return key->isEnabled(); }));
  EXPECT_TRUE(spin_until([&] { return panel() == none; })) << panel();
  QTest::keyClicks(key, QStringLiteral("sk-unchecked-0001"));
  ASSERT_TRUE(spin_until([&] { return save->isEnabled(); }));
  save->click();
  EXPECT_TRUE(spin_until([&] {
    return !model_->analysis().provider_busy().contains("opencode-go") && panel() == unchecked;
  })) << panel();
  screenshot(*sheet_, "connections-unchecked-en");
  platform::secrets::SecretServiceKeyStore store(bridge::ApiKeyProvider::opencode_go,
                                                 bridge::AppEnvironment::dev);
  auto stored = store.read();
  ASSERT_TRUE(stored && *stored);
  remove->click();
  EXPECT_TRUE(spin_until([&] {
    return !model_->analysis().provider_busy().contains("opencode-go") && panel() == none;
  })) << panel();
  stored = store.read();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

// A service whose certificate chains to a CA the engine was not told to trust is never asked
// anything: the key is stored, and the panel names the certificate, in the window's language,
// both after the save's check and after Refresh, instead of a failure that retrying could mend.
TEST_F(SettingsWindowTest, AServiceWhoseCertificateIsNotTrustedIsNamedOnItsPanel) {
  platform::secrets::testing::KeyringTestSession session;
  ASSERT_TRUE(session.keyring_ready());
  HttpsTestServer server([](const ReceivedRequest& request, TestConnection& connection) {
    inference::testing::answer_model_service(request, connection, {"never"});
  });
  const HttpsTestServer stranger([](const ReceivedRequest&, TestConnection&) {});
  start(true, false,
        bridge::HttpServices{server.base() + "/zen/go/v1", server.base() + "/provider/v1",
                             stranger.ca_pem()});
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    const bool english = language == DisplayLanguage::english;
    SCOPED_TRACE(english ? "english" : "japanese");
    open(SettingsPage::connections, std::nullopt, language);
    ASSERT_TRUE(
        spin_until([&] { return sheet_->findChild<QPushButton*>("connectionTab-opencode-go"); }));
    sheet_->findChild<QPushButton*>("connectionTab-opencode-go")->click();
    auto* key = find<QLineEdit>("providerApiKey");
    auto* issue = find<QWidget>("providerIssue");
    auto* headline = testing::find_child<QLabel>(issue, "issueHeadline");
    ASSERT_TRUE(spin_until([&] { return key->isEnabled(); }));
    if (english) {
      QTest::keyClicks(key, QStringLiteral("sk-untrusted-0001"));
      auto* save = find<QPushButton>("providerSaveKey");
      ASSERT_TRUE(spin_until([&] { return save->isEnabled(); }));
      save->click();
    } else {
      find<QPushButton>("providerRefresh")->click();
    }
    const QString refused =
        resolve_text(text_ref("Inference", "provider.certificateRefused"), language);
    EXPECT_TRUE(spin_until([&] {
      return !model_->analysis().provider_busy().contains("opencode-go") && issue->isVisible() &&
             headline->text() == refused;
    })) << headline->text().toStdString();
    screenshot(*sheet_, english ? "connections-certificate-en" : "connections-certificate-ja");
  }
  platform::secrets::SecretServiceKeyStore store(bridge::ApiKeyProvider::opencode_go,
                                                 bridge::AppEnvironment::dev);
  const auto stored = store.read();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "sk-untrusted-0001");
  // Every handshake failed: the server never read a request.
  EXPECT_TRUE(server.requests().empty());
}

// The connections page signs in to a command-line agent (a program of the test's, run by the
// real engine): the sign-in's page goes to the browser, the panel waits with Cancel until the
// user is through, then shows the account signed in; Sign Out shows it signed out again. A
// sign-in that fails says so in the window's language.
TEST_F(SettingsWindowTest, AnAgentSignsInThroughTheBrowserAndOutAndAFailedSignInSaysWhy) {
  struct Case {
    DisplayLanguage language;
    bool signs_in;
  };
  const Case kCases[] = {{DisplayLanguage::english, true},
                         {DisplayLanguage::japanese, true},
                         {DisplayLanguage::japanese, false},
                         {DisplayLanguage::english, false}};
  start();
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "case " << round);
    const QString folder = dir_.filePath(QStringLiteral("agent-%1").arg(round++));
    ASSERT_TRUE(QDir().mkpath(folder));
    const std::filesystem::path approved = QDir(folder).filePath("approved").toStdString();
    const std::string program =
        testing::write_signing_in_claude(folder.toStdString(), approved, c.signs_in);
    // The engine takes a new program only between the provider's operations.
    ASSERT_TRUE(spin_until([&] {
      return answer_of(model_->client()->configure_provider("claude-code", program)).has_value();
    }));
    opened_pages_.clear();
    open(SettingsPage::connections, std::nullopt, c.language);
    ASSERT_TRUE(
        spin_until([&] { return sheet_->findChild<QPushButton*>("connectionTab-claude-code"); }));
    sheet_->findChild<QPushButton*>("connectionTab-claude-code")->click();
    const auto says = [&](const char* name, const char* key) {
      auto* label = find<QLabel>(name);
      return label && label->isVisible() &&
             label->text() == resolve_text(text_ref("Inference", key), c.language);
    };
    auto* login = find<QPushButton>("providerLogin");
    auto* logout = find<QPushButton>("providerLogout");
    auto* cancel = find<QPushButton>("providerCancelLogin");
    ASSERT_TRUE(spin_until([&] { return login->isVisible() && login->isEnabled(); }));
    EXPECT_TRUE(says("providerStatus", "provider.needsLogin"));
    login->click();
    if (!c.signs_in) {
      auto* issue = find<IssueView>("providerIssue");
      ASSERT_TRUE(spin_until([&] { return issue->isVisible(); }));
      auto* headline = issue->findChild<QLabel*>("issueHeadline");
      EXPECT_EQ(headline->text(),
                resolve_text(text_ref("Inference", "provider.loginUrlFailed"), c.language));
      EXPECT_TRUE(spin_until([&] { return login->isVisible() && login->isEnabled(); }));
      EXPECT_TRUE(opened_pages_.empty());
      screenshot(*sheet_,
                 c.language == DisplayLanguage::english ? "signin-failed-en" : "signin-failed-ja");
      continue;
    }
    // The page is handed to the browser once; until the user is through, only Cancel is offered.
    ASSERT_TRUE(spin_until([&] { return !opened_pages_.empty(); }));
    EXPECT_EQ(opened_pages_, std::vector<std::string>{testing::kLoginPage});
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_FALSE(login->isVisible());
    EXPECT_FALSE(logout->isVisible());
    { std::ofstream{approved}; }
    ASSERT_TRUE(spin_until([&] { return logout->isVisible() && logout->isEnabled(); }));
    EXPECT_TRUE(says("providerStatus", "provider.connected"));
    EXPECT_EQ(find<QLabel>("providerAccount")->text(), QStringLiteral("me@example.com"));
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_FALSE(find<IssueView>("providerIssue")->isVisible());
    check_texts(*sheet_, c.language, true);
    screenshot(*sheet_, c.language == DisplayLanguage::english ? "signed-in-en" : "signed-in-ja");
    logout->click();
    ASSERT_TRUE(spin_until([&] { return login->isVisible() && login->isEnabled(); }));
    EXPECT_TRUE(says("providerStatus", "provider.needsLogin"));
    EXPECT_FALSE(find<QLabel>("providerAccount")->isVisible());
    EXPECT_FALSE(logout->isVisible());
  }
}

// A sign-in whose page no browser opens, through the desktop's launcher as the application runs
// it: none on the PATH, or xdg-open finding nothing to open web pages with (it ends with 3). For
// both agents the panel says so in the window's language and keeps the page on offer: its address
// to take to a browser by hand, and Open Browser, which hands it over once more.
TEST_F(SettingsWindowTest, ASignInWhosePageNoBrowserOpenedSaysSoAndKeepsTheAddressOnOffer) {
  QTemporaryDir launchers;
  ASSERT_TRUE(launchers.isValid());
  const auto launcher = [&](const char* name, const char* script) {
    const QString folder = launchers.filePath(QString::fromLatin1(name));
    EXPECT_TRUE(QDir().mkpath(folder));
    QFile opener(QDir(folder).filePath("xdg-open"));
    EXPECT_TRUE(opener.open(QIODevice::WriteOnly));
    opener.write(script);
    opener.close();
    EXPECT_TRUE(opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    return folder.toUtf8();
  };
  const QByteArray opens_nothing = launcher("nothing", "#!/bin/sh\nexit 3\n");
  const QByteArray opens = launcher("browser", "#!/bin/sh\nexit 0\n");
  const std::filesystem::path folder = dir_.filePath("agents").toStdString();
  std::filesystem::create_directories(folder / "codex");
  std::filesystem::create_directories(folder / "claude");
  agents_.codex_executable = testing::write_fake_codex(folder / "codex");
  agents_.claude_code_executable = testing::write_fake_claude(folder / "claude");
  desktop_browser_ = true;
  start();
  struct Case {
    const char* provider;
    const char* page;
    const char* launcher;
    QByteArray path;
    DisplayLanguage language;
  };
  const Case kCases[] = {
      {"codex", testing::kCodexLoginPage, "opens nothing", opens_nothing, DisplayLanguage::english},
      {"codex", testing::kCodexLoginPage, "none", QByteArray(), DisplayLanguage::japanese},
      {"claude-code", testing::kLoginPage, "opens nothing", opens_nothing,
       DisplayLanguage::japanese},
      {"claude-code", testing::kLoginPage, "none", QByteArray(), DisplayLanguage::english},
  };
  const QByteArray path = qgetenv("PATH");
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.provider) + ", launcher " + c.launcher);
    open(SettingsPage::connections, std::nullopt, c.language);
    const std::string tab = std::string("connectionTab-") + c.provider;
    ASSERT_TRUE(spin_until([&] { return sheet_->findChild<QPushButton*>(tab.c_str()); }));
    sheet_->findChild<QPushButton*>(tab.c_str())->click();
    auto* login = find<QPushButton>("providerLogin");
    auto* open_browser = find<QPushButton>("providerOpenBrowser");
    auto* cancel = find<QPushButton>("providerCancelLogin");
    auto* address = find<QLineEdit>("providerLoginAddress");
    auto* issue = find<IssueView>("providerIssue");
    auto* headline = issue->findChild<QLabel*>("issueHeadline");
    const QString not_opened =
        resolve_text(text_ref("Inference", "provider.browserOpenFailed"), c.language);
    ASSERT_TRUE(spin_until([&] { return login->isVisible() && login->isEnabled(); }));
    qputenv("PATH", c.path);
    login->click();
    EXPECT_TRUE(spin_until([&] {
      return issue->isVisible() && headline->text() == not_opened && open_browser->isVisible() &&
             open_browser->isEnabled() && address->isVisible();
    })) << headline->text().toStdString();
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_TRUE(address->isReadOnly());
    EXPECT_EQ(address->text(), QString::fromLatin1(c.page));
    EXPECT_EQ(address->accessibleName(),
              resolve_text(text_ref("Inference", "provider.loginAddress"), c.language));
    screenshot(*sheet_, QStringLiteral("signin-no-browser-%1").arg(c.provider));
    // A browser installed meanwhile: Open Browser hands the page over and the word goes.
    qputenv("PATH", opens);
    const std::size_t handed = opened_pages_.size();
    open_browser->click();
    EXPECT_EQ(opened_pages_.size(), handed + 1);
    EXPECT_EQ(opened_pages_.back(), c.page);
    spin(std::chrono::milliseconds(300));
    EXPECT_FALSE(issue->isVisible()) << headline->text().toStdString();
    qputenv("PATH", path);
    cancel->click();
    ASSERT_TRUE(spin_until([&] { return login->isVisible() && login->isEnabled(); }));
    EXPECT_FALSE(address->isVisible());
    EXPECT_FALSE(open_browser->isVisible());
  }
}

TEST_F(SettingsWindowTest, ThePromptsOpenFromTheSummaryPageAndTheDeviceTabShowsItsSetup) {
  start();
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    SCOPED_TRACE(language == DisplayLanguage::english ? "english" : "japanese");
    SettingsSheet& sheet = open(SettingsPage::summary, std::nullopt, language);
    // The prompts take the page's place and give it back when done.
    find<QPushButton>("openPrompts")->click();
    QWidget* manager = nullptr;
    ASSERT_TRUE(spin_until([&] {
      manager = sheet.findChild<QWidget*>("promptManager");
      return manager && manager->isVisible();
    }));
    EXPECT_FALSE(find<QWidget>("summarySettingsPage")->isVisible());
    EXPECT_GT(check_texts(*manager, language, true), 3);
    screenshot(sheet, language == DisplayLanguage::english ? "settings-prompts-en"
                                                           : "settings-prompts-ja");
    manager->findChild<QPushButton*>("promptManagerDone")->click();
    ASSERT_TRUE(spin_until([&] { return find<QWidget>("summarySettingsPage")->isVisible(); }));

    // The device's own tab of the connections says what this machine has.
    open(SettingsPage::connections, std::nullopt, language);
    ASSERT_TRUE(spin_until([&] { return sheet_->findChild<QPushButton*>("connectionTab-apple"); }));
    sheet_->findChild<QPushButton*>("connectionTab-apple")->click();
    QWidget* setup = nullptr;
    ASSERT_TRUE(spin_until([&] {
      setup = sheet_->findChild<QWidget*>("aiSetup");
      return setup && setup->isVisible();
    }));
    EXPECT_TRUE(setup->findChild<QLabel*>("aiSetupKind-transcription"));
    EXPECT_GT(check_texts(*setup, language, true), 3);
    // Another provider's tab has no device setup.
    ASSERT_TRUE(sheet_->findChild<QPushButton*>("connectionTab-opencode-go"));
    sheet_->findChild<QPushButton*>("connectionTab-opencode-go")->click();
    EXPECT_TRUE(spin_until([&] { return !setup->isVisible(); }));
  }
}

TEST_F(SettingsWindowTest, WhileTheApplicationClosesNothingInTheWindowCanBeChanged) {
  start();
  open(SettingsPage::general);
  auto* size = find<QWidget>("bodyTextSizeSlider");
  auto* pages = find<QListWidget>("settingsPageList");
  auto* close = find<QPushButton>("settingsCloseButton");
  ASSERT_TRUE(size && pages && close);
  EXPECT_TRUE(size->isEnabled() && pages->isEnabled() && close->isEnabled());
  auto quitting = model_->prepare_for_termination();
  ASSERT_TRUE(spin_until([&] { return model_->is_closing(); }));
  // Every page, the page list and the close button, whichever page is shown.
  EXPECT_FALSE(find<QWidget>("commonSettings")->isEnabled());
  EXPECT_FALSE(size->isEnabled());
  EXPECT_FALSE(pages->isEnabled());
  EXPECT_FALSE(close->isEnabled());
  for (const char* page : {"settingsPage-capture", "settingsPage-summary"}) {
    EXPECT_FALSE(find<QWidget>(page)->isEnabled()) << page;
  }
  EXPECT_TRUE(testing::terminates(std::move(quitting)));
  EXPECT_FALSE(size->isEnabled());
  if (sheet_) delete sheet_.data();
  model_.reset();
}

TEST_F(SettingsWindowTest, TheCapturePageOpensOnItsFocusAndEveryTextComesFromTheTables) {
  start();
  SettingsSheet& sheet = open(SettingsPage::capture, CaptureSettingsKind::video);
  auto* scroll = find<QScrollArea>("settingsPage-capture");
  auto* video = find<QWidget>("videoSettingsSection");
  EXPECT_TRUE(spin_until([&] {
    return scroll->verticalScrollBar()->value() > 0 &&
           video->mapTo(scroll->viewport(), QPoint(0, 0)).y() == 0;
  }));
  EXPECT_TRUE(find<QWidget>("screenshotSettingsSection"));
  (void)sheet;
  for (DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    for (SettingsPage page : {SettingsPage::general, SettingsPage::recognition,
                              SettingsPage::summary, SettingsPage::connections}) {
      SettingsSheet& shown = open(page, std::nullopt, language);
      spin(std::chrono::milliseconds(100));
      if (page == SettingsPage::general || page == SettingsPage::recognition) {
        screenshot(shown, QStringLiteral("settings-%1-%2")
                              .arg(QString::fromUtf8(raw_value(page)), language_code(language)));
      }
      EXPECT_GT(check_texts(shown, language, false), 15) << raw_value(page);
    }
  }
}

// A new user on this machine, with the application's own recognizer and summarizer: recognition
// in English (the only language the recognizer has), no automatic AI work the device cannot do,
// pickers that say to connect a provider, and a Run that stays off on a choice that cannot run.
TEST_F(SettingsWindowTest, ANewUserStartsOnWhatThisMachineCanRun) {
  if (!platform::speech::SpeechModel::english().installed()) {
    GTEST_SKIP() << "the English speech model is not installed";
  }
  const auto settled = [&] {
    return spin_until([&] {
      return !model_->readiness_checking() && !model_->analysis().capabilities().empty() &&
             !model_->analysis().is_saving();
    });
  };
  // The caption under a picker that says why its choice cannot run.
  const auto status_of = [&](const char* picker) -> QLabel* {
    auto* widget = find<QWidget>(picker);
    return widget ? testing::find_child<QLabel>(widget, "inferenceModelStatus") : nullptr;
  };
  const QString connections =
      resolve_text(text_ref("Settings", "settings.page.connections"), DisplayLanguage::english);
  start(false, true);
  ASSERT_TRUE(settled());
  // Recognition defaults to the language the recognizer has, in the window and in the engine.
  EXPECT_TRUE(spin_until([&] { return engine_defaults().language == bridge::RecognitionLanguage::english; }));
  open(SettingsPage::recognition);
  EXPECT_EQ(find<QComboBox>("defaultRecognitionLanguage")->currentData().toInt(),
            static_cast<int>(bridge::RecognitionLanguage::english));
  // No provider is connected and the device translates nothing: nothing is translated by
  // itself, and the picker says what to do.
  EXPECT_FALSE(find<QCheckBox>("screenAutoTranslation")->isChecked());
  QLabel* translation = status_of("screenTranslationInference");
  ASSERT_TRUE(translation);
  EXPECT_TRUE(translation->isVisible());
  EXPECT_TRUE(translation->text().contains(connections)) << translation->text().toStdString();
  open(SettingsPage::summary);
  EXPECT_FALSE(find<QCheckBox>("screenAutoSummary")->isChecked());
  EXPECT_FALSE(find<QCheckBox>("defaultAudioSummary")->isChecked());
  QLabel* summary = status_of("screenSummaryInference");
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->isVisible());
  EXPECT_TRUE(summary->text().contains(connections)) << summary->text().toStdString();
  // Defaults nobody chose are not stored: they follow the machine at every start.
  EXPECT_FALSE(model_->screen().settings_chosen());
  EXPECT_TRUE(settings().value("screen.analysis").isUndefined());
  delete sheet_.data();
  model_->settings_sheet_dismissed();

  // The composer opens on the on-device summary, which cannot run: Run stays off and says why,
  // once, under the choice (not again beside Run).
  model_->present_analysis_composer("owner", "Screenshot", AIKind::summary, false);
  ASSERT_TRUE(model_->composer().draft());
  QPointer<QDialog> composer(
      make_analysis_composer_sheet(*model_, DisplayLanguage::english, &window_));
  ASSERT_TRUE(composer);
  composer->open();
  ASSERT_TRUE(spin_until([&] { return composer->isVisible(); }));
  EXPECT_FALSE(testing::find_child<QPushButton>(composer, "analysisExecuteButton")->isEnabled());
  auto* reason = testing::find_child<QLabel>(
      testing::find_child<QWidget>(composer, "analysisComposerSummaryInference"),
      "inferenceModelStatus");
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->isVisible());
  EXPECT_TRUE(reason->text().contains(connections)) << reason->text().toStdString();
  int said = 0;
  for (const QLabel* label : composer->findChildren<QLabel*>()) {
    said += label->isVisible() && label->text() == reason->text();
  }
  EXPECT_EQ(said, 1);
  EXPECT_FALSE(testing::find_child<QLabel>(composer, "analysisComposerRunBlocked")->isVisible());
  EXPECT_GT(check_texts(*composer, DisplayLanguage::english, true), 0);
  composer->reject();
  delete composer.data();
  model_->settings_sheet_dismissed();
  stop();

  // The next start keeps English: it is the engine's default now, for the user to change.
  start(false, true);
  ASSERT_TRUE(settled());
  EXPECT_EQ(model_->analysis().defaults().language, bridge::RecognitionLanguage::english);
  EXPECT_FALSE(model_->screen().settings().translate);
}

// An agent found nowhere: its panel names the place in the application's helper folder where it
// is looked for, and the settings key that names another, in the window's language.
TEST_F(SettingsWindowTest, AnAgentFoundNowhereNamesItsPlaceInTheHelperFolderAndTheSettingsKey) {
  start();
  const std::filesystem::path helpers =
      installed_agent_folder(QCoreApplication::applicationDirPath().toStdString());
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    open(SettingsPage::connections, std::nullopt, language);
    ASSERT_TRUE(spin_until([&] { return sheet_->findChild<QPushButton*>("connectionTab-codex"); }));
    sheet_->findChild<QPushButton*>("connectionTab-codex")->click();
    auto* help = find<QLabel>("providerMissingRuntime");
    ASSERT_TRUE(spin_until([&] { return help->isVisible(); }));
    const QString place = QString::fromStdString((helpers / "codex" / "codex").string());
    EXPECT_TRUE(place.endsWith(QStringLiteral("libexec/pellix/codex/codex")))
        << place.toStdString();
    EXPECT_EQ(help->text(),
              resolve_text(text_ref("Inference", "provider.missingRuntimeHelp",
                                    {QString::fromLatin1(kAgentExecutablesKey),
                                     QDir::toNativeSeparators(settings().path()), place}),
                           language));
    EXPECT_TRUE(help->text().contains(place));
    EXPECT_TRUE(help->text().contains(QString::fromLatin1(kAgentExecutablesKey)));
  }
}

// An agent executable the engine will not run: its panel says why, naming the file, in the
// window's language, and keeps the help on where an agent is looked for.
TEST_F(SettingsWindowTest, AnAgentTheEngineRefusesSaysWhyAndNamesItsFile) {
  // A working agent in a folder every user may write, and a file that is no program.
  const std::filesystem::path shared = dir_.filePath("shared").toStdString();
  std::filesystem::create_directories(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const std::filesystem::path exposed = testing::write_fake_claude(shared);
  const std::filesystem::path plain = dir_.filePath("codex").toStdString();
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(
      plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    const char* provider;
    std::filesystem::path executable;
    const char* key;
  };
  const std::vector<std::vector<Case>> starts = {
      {{"codex", plain, "provider.agentPathNotExecutable"},
       {"claude-code", exposed, "provider.agentPathWritableByOthers"}},
      {{"codex", "codex", "provider.agentPathNotAbsolute"}},
  };
  for (const auto& cases : starts) {
    agents_ = {};
    for (const Case& c : cases) {
      (std::string_view(c.provider) == "codex" ? agents_.codex_executable
                                               : agents_.claude_code_executable) = c.executable;
    }
    start();
    for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.key);
        open(SettingsPage::connections, std::nullopt, language);
        const std::string tab = std::string("connectionTab-") + c.provider;
        ASSERT_TRUE(spin_until([&] { return sheet_->findChild<QPushButton*>(tab.c_str()); }));
        sheet_->findChild<QPushButton*>(tab.c_str())->click();
        auto* help = find<QLabel>("providerMissingRuntime");
        ASSERT_TRUE(spin_until([&] { return help->isVisible(); }));
        auto* refused = find<QLabel>("providerAgentRefused");
        ASSERT_NE(refused, nullptr);
        EXPECT_TRUE(refused->isVisible());
        const QString path = QString::fromStdString(c.executable.string());
        EXPECT_EQ(refused->text().toStdString(),
                  resolve_text(text_ref("Inference", c.key, {path}), language).toStdString());
        EXPECT_TRUE(refused->text().contains(path));
      }
    }
    stop();
  }
}

// The agents as their real releases answer: signed out at the pinned release, a newer release,
// and npm's stand-in file that is no program. At start and after Refresh each panel says what
// holds, in the window's language: the sign-in that is needed (and nothing to try again), or
// which release is installed and which Pellix works with, or that the named file cannot be run
// and why; no Sign In is offered where signing in could lead nowhere.
TEST_F(SettingsWindowTest, AnAgentSaysAtStartAndAtRefreshWhatItNeedsAsItsReleasesAnswer) {
  const std::filesystem::path folder = dir_.filePath("agents").toStdString();
  const auto agent_dir = [&](const std::string& name) {
    std::filesystem::create_directories(folder / name);
    return folder / name;
  };
  const std::string signed_out_status =
      "  *\" auth status \"*) " + std::string(testing::kSignedOutStatus) + " ;;\n";
  // npm's placeholder for an agent whose install scripts did not run: shell lines, no "#!".
  const auto placeholder = [&](const std::string& name) {
    const auto path = agent_dir(name) / "claude.exe";
    std::ofstream(path) << "echo \"Error: claude native binary not installed.\" >&2\nexit 1\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  struct Agent {
    const char* provider;
    std::filesystem::path executable;
    const char* status;
    std::optional<TextRef> caption;
  };
  struct Start {
    const char* name;
    std::vector<Agent> agents;
  };
  const auto codex_path = [&](const std::string& name, const std::string& release) {
    return std::filesystem::path(testing::write_fake_codex(agent_dir(name), release));
  };
  const auto claude_path = [&](const std::string& name, const std::string& release) {
    return std::filesystem::path(
        testing::write_claude_program(agent_dir(name), signed_out_status, "exit 1\n", release));
  };
  const auto codex_unrunnable = placeholder("codex-placeholder");
  const auto claude_unrunnable = placeholder("claude-placeholder");
  const Start kStarts[] = {
      {"signed out at the pinned releases",
       {{"codex", codex_path("codex-pinned", "0.153.4"), "provider.needsLogin", std::nullopt},
        {"claude-code", claude_path("claude-pinned", "2.1.179"), "provider.needsLogin",
         std::nullopt}}},
      {"newer releases",
       {{"codex", codex_path("codex-newer", "0.177.3"), "provider.otherRelease",
         text_ref("Inference", "provider.otherReleaseHelp", {"Codex", "0.177.3", "0.153.4"})},
        {"claude-code", claude_path("claude-newer", "2.1.358"), "provider.otherRelease",
         text_ref("Inference", "provider.otherReleaseHelp",
                  {"Claude Code", "2.1.358", "2.1.179"})}}},
      {"files that are no program",
       {{"codex", codex_unrunnable, "provider.cannotRun",
         text_ref("Inference", "provider.cannotRunHelp",
                  {QString::fromStdString(codex_unrunnable.string()), "Exec format error"})},
        {"claude-code", claude_unrunnable, "provider.cannotRun",
         text_ref("Inference", "provider.cannotRunHelp",
                  {QString::fromStdString(claude_unrunnable.string()), "Exec format error"})}}},
  };
  for (const Start& start_case : kStarts) {
    SCOPED_TRACE(start_case.name);
    agents_ = {};
    agents_.codex_executable = start_case.agents[0].executable;
    agents_.claude_code_executable = start_case.agents[1].executable;
    start();
    for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
      for (const Agent& agent : start_case.agents) {
        SCOPED_TRACE(std::string(agent.provider) +
                     (language == DisplayLanguage::english ? " en" : " ja"));
        ASSERT_NO_FATAL_FAILURE(open_connection(agent.provider, language));
        auto* status = find<QLabel>("providerStatus");
        auto* caption = find<QLabel>("providerAgentBlocked");
        auto* login = find<QPushButton>("providerLogin");
        auto* issue = find<QWidget>("providerIssue");
        auto* agent_said = find<QLabel>("providerAgentSaid");
        const QString said = resolve_text(text_ref("Inference", agent.status), language);
        const auto shows = [&] {
          return status->text() == said && caption->isVisible() == agent.caption.has_value() &&
                 (!agent.caption || caption->text() == resolve_text(*agent.caption, language)) &&
                 login->isVisible() == !agent.caption.has_value() && !issue->isVisible() &&
                 !agent_said->isVisible();
        };
        // At start, then after the user's Refresh.
        EXPECT_TRUE(spin_until(shows)) << status->text().toStdString() << " | "
                                       << caption->text().toStdString();
        ASSERT_NO_FATAL_FAILURE(refresh_connection(agent.provider));
        EXPECT_TRUE(shows()) << status->text().toStdString() << " | "
                             << caption->text().toStdString() << " | issue "
                             << issue->isVisible();
        screenshot(*sheet_, QString("agent-%1-%2-%3")
                                .arg(QString::fromLatin1(agent.provider))
                                .arg(language == DisplayLanguage::english ? "en" : "ja")
                                .arg(QString::fromLatin1(start_case.name).replace(' ', '-')));
      }
    }
    stop();
  }
}

// An agent that fails says why on its standard error: at start and after Refresh its panel shows
// what the agent said, in the window's language, its secrets redacted and its markup shown as
// text.
TEST_F(SettingsWindowTest, AnAgentThatFailsShowsWhatItSaid) {
  const std::filesystem::path folder = dir_.filePath("agents").toStdString();
  std::filesystem::create_directories(folder / "codex");
  std::filesystem::create_directories(folder / "claude");
  const auto program = [&](const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  struct Agent {
    const char* provider;
    std::filesystem::path executable;
    QString said;
  };
  const Agent kAgents[] = {
      {"codex",
       program(folder / "codex" / "codex",
               "echo 'Error: <b>config.toml</b> is not valid' >&2\n"
               "echo 'token=abc123secret' >&2\nexit 2\n"),
       QStringLiteral("Error: <b>config.toml</b> is not valid\ntoken=[redacted]")},
      {"claude-code",
       program(folder / "claude" / "claude",
               "echo 'Error: claude native binary not installed.' >&2\nexit 1\n"),
       QStringLiteral("Error: claude native binary not installed.")},
  };
  agents_ = {};
  agents_.codex_executable = kAgents[0].executable;
  agents_.claude_code_executable = kAgents[1].executable;
  start();
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    for (const Agent& agent : kAgents) {
      SCOPED_TRACE(std::string(agent.provider) +
                   (language == DisplayLanguage::english ? " en" : " ja"));
      ASSERT_NO_FATAL_FAILURE(open_connection(agent.provider, language));
      auto* said = find<QLabel>("providerAgentSaid");
      const QString expected =
          resolve_text(text_ref("Inference", "provider.agentSaid", {agent.said}), language);
      const auto shows = [&] { return said->isVisible() && said->text() == expected; };
      // At start, then after the user's Refresh.
      EXPECT_TRUE(spin_until(shows)) << said->text().toStdString();
      ASSERT_NO_FATAL_FAILURE(refresh_connection(agent.provider));
      EXPECT_TRUE(shows()) << said->text().toStdString();
      EXPECT_EQ(said->textFormat(), Qt::PlainText);
      EXPECT_FALSE(said->text().contains(QStringLiteral("abc123secret")));
      screenshot(*sheet_, QString("agent-said-%1-%2")
                              .arg(QString::fromLatin1(agent.provider))
                              .arg(language == DisplayLanguage::english ? "en" : "ja"));
    }
  }
  stop();
}

// An HTTP service connected with its key and an agent signed in choose nothing for the captures:
// the automatic translation and summary stay off, on the device's own selections, and the
// summary made after saving keeps its own, at this start and the next. The composer, where the
// user asks for one summary, starts on a provider that runs and offers Claude Code among them;
// the next start's composer begins from the choice last run.
TEST_F(SettingsWindowTest, ConnectingProvidersTurnsNoAutomaticWorkOnAndTheComposerOffersThem) {
  HttpsTestServer server([](const ReceivedRequest& request, TestConnection& connection) {
    inference::testing::answer_model_service(request, connection, {"Summary"});
  });
  go_services_ = bridge::HttpServices{server.base() + "/zen/go/v1", server.base() + "/provider/v1",
                                      server.ca_pem()};
  const QString agent = dir_.filePath("claude-agent");
  ASSERT_TRUE(QDir().mkpath(agent));
  const std::string claude = testing::write_signed_in_claude(agent.toStdString());
  const auto summary_runs = [&](const char* provider) {
    return default_target(provider, model_->analysis().providers(), model_->analysis().targets(),
                          records::AIKind::summary)
        .has_value();
  };
  const auto connect = [&] {
    start(false, true, std::nullopt, true);
    ASSERT_TRUE(spin_until([&] {
      return answer_of(model_->client()->configure_provider("claude-code", claude)).has_value();
    }));
    ASSERT_TRUE(testing::finishes(model_->analysis().refresh_provider("claude-code", true),
                                  "the Claude Code refresh"));
    ASSERT_TRUE(testing::finishes(model_->analysis().refresh_provider("opencode-go", true),
                                  "the OpenCode Go refresh"));
    ASSERT_TRUE(testing::finishes(model_->analysis().refresh_providers_and_targets(),
                                  "the providers' refresh"));
    // The service's models wait for a first answer from it; its key is connected all the same.
    ASSERT_TRUE(spin_until([&] {
      const auto& listed = model_->analysis().providers();
      return summary_runs("claude-code") &&
             std::any_of(listed.begin(), listed.end(), [](const auto& provider) {
               return provider.id == "opencode-go" && provider.state == "available";
             });
    })) <<
        [&] {
          std::string states;
          for (const auto& provider : model_->analysis().providers()) {
            states += provider.id + "=" + provider.state + " ";
          }
          for (const auto& target : model_->analysis().targets()) {
            states += target.provider_id + "/" + target.model.id + " ";
          }
          return states;
        }();
    ASSERT_TRUE(spin_until([&] {
      return !model_->readiness_checking() && !model_->analysis().capabilities().empty() &&
             !model_->analysis().is_saving();
    }));
    spin(std::chrono::milliseconds(300));
  };
  const auto nothing_automatic = [&] {
    const bridge::ScreenSettings& screen = model_->screen().settings();
    EXPECT_FALSE(screen.translate);
    EXPECT_FALSE(screen.summarize);
    EXPECT_EQ(screen.translation_inference, bridge::apple_translation_default());
    EXPECT_EQ(screen.summary_inference, bridge::apple_summary_default());
    EXPECT_TRUE(settings().value("screen.analysis").isUndefined());
    EXPECT_EQ(model_->analysis().defaults().summary_inference,
              initial_analysis_defaults().summary_inference);
    EXPECT_EQ(engine_defaults().summary_inference, initial_analysis_defaults().summary_inference);
    EXPECT_EQ(engine_defaults().summary_timing, bridge::SummaryTiming::manual);
  };
  connect();
  nothing_automatic();

  const auto shot =
      testing::finished_screenshot(*model_->client(), bindings::testing::kOnePixelPng);
  ASSERT_TRUE(shot);
  model_->present_analysis_composer(shot->id, "Screenshot", AIKind::summary, false);
  ASSERT_TRUE(model_->composer().draft());
  EXPECT_NE(model_->composer().draft()->inference.provider, "apple");
  QPointer<QDialog> composer(
      make_analysis_composer_sheet(*model_, DisplayLanguage::english, &window_));
  ASSERT_TRUE(composer);
  composer->open();
  ASSERT_TRUE(spin_until([&] { return composer->isVisible(); }));
  auto* providers = testing::find_child<QComboBox>(
      testing::find_child<QWidget>(composer, "analysisComposerSummaryInference"),
      "inferenceProvider");
  const int claude_entry = providers->findData(QStringLiteral("claude-code"));
  ASSERT_GE(claude_entry, 0);
  auto* entries = qobject_cast<QStandardItemModel*>(providers->model());
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->item(claude_entry)->isEnabled())
      << providers->itemText(claude_entry).toStdString();
  providers->setCurrentIndex(claude_entry);
  emit providers->activated(claude_entry);
  ASSERT_EQ(model_->composer().draft()->inference.provider, "claude-code");
  auto* execute = testing::find_child<QPushButton>(composer, "analysisExecuteButton");
  ASSERT_TRUE(spin_until([&] { return execute->isEnabled(); }));
  const bridge::InferenceSelection chosen = model_->composer().draft()->inference;
  execute->click();
  ASSERT_TRUE(spin_until([&] { return !model_->composer().is_submitting(); }));
  ASSERT_FALSE(model_->composer().error())
      << model_->composer().error()->message.key.toStdString() << " "
      << model_->composer().error()->details.value_or(QString()).toStdString();
  delete composer.data();
  model_->settings_sheet_dismissed();
  nothing_automatic();
  stop();

  connect();
  nothing_automatic();
  const auto next =
      testing::finished_screenshot(*model_->client(), bindings::testing::kOnePixelPng);
  ASSERT_TRUE(next);
  // The first screenshot's keep-or-discard question, asked again at this start, is not this
  // test's business.
  model_->library().clear_decision();
  model_->present_analysis_composer(next->id, "Screenshot", AIKind::summary, false);
  ASSERT_TRUE(model_->composer().draft());
  EXPECT_EQ(model_->composer().draft()->inference, chosen);
  model_->settings_sheet_dismissed();
}

// Once a provider is connected, automatic work stays on the device, which cannot do it here: its
// switch cannot be turned on there and says why, in the window's language, so nothing is queued
// that never runs. On the connected provider it turns on; back on the device, it says that its
// provider does not do the work, and turning it off is still possible.
TEST_F(SettingsWindowTest, AutomaticWorkTurnsOnOnlyOnAProviderThatRunsItAndSaysWhyNot) {
  ConnectedGo go(go_services_);
  start(false, true, std::nullopt, true);
  ASSERT_TRUE(ConnectedGo::runs(*model_));
  struct Switch {
    SettingsPage page;
    const char* name;
    const char* picker;
  };
  const Switch kSwitches[] = {
      {SettingsPage::summary, "defaultAudioSummary", "defaultSummaryInference"},
      {SettingsPage::summary, "screenAutoSummary", "screenSummaryInference"},
      {SettingsPage::recognition, "screenAutoTranslation", "screenTranslationInference"},
  };
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    const QString needs =
        resolve_text(text_ref("Settings", "settings.automaticNeedsProvider"), language);
    for (const Switch& s : kSwitches) {
      SCOPED_TRACE(s.name);
      open(s.page, std::nullopt, language);
      auto* box = find<QCheckBox>(s.name);
      auto* note = find<QLabel>((std::string(s.name) + "Note").c_str());
      ASSERT_TRUE(spin_until([&] { return !box->isEnabled() && note->isVisible(); }));
      EXPECT_EQ(note->text(), needs);
      box->click();
      EXPECT_FALSE(box->isChecked());
      screenshot(*sheet_, QStringLiteral("automatic-%1-%2")
                              .arg(QString::fromLatin1(s.name), language_code(language)));
    }
  }
  spin(std::chrono::milliseconds(300));
  nothing_automatic();

  const QString cannot_run =
      resolve_text(text_ref("Settings", "settings.automaticCannotRun"), DisplayLanguage::english);
  for (const Switch& s : kSwitches) {
    SCOPED_TRACE(s.name);
    open(s.page);
    auto* box = find<QCheckBox>(s.name);
    auto* note = find<QLabel>((std::string(s.name) + "Note").c_str());
    follows_provider(
        box, note, testing::find_child<QComboBox>(find<QWidget>(s.picker), "inferenceProvider"),
        cannot_run);
  }
  spin(std::chrono::milliseconds(300));
  nothing_automatic();
  // On the provider the choice holds where it lives.
  open(SettingsPage::summary);
  choose(
      testing::find_child<QComboBox>(find<QWidget>("defaultSummaryInference"), "inferenceProvider"),
      QStringLiteral("opencode-go"));
  auto* automatic = find<QCheckBox>("defaultAudioSummary");
  ASSERT_TRUE(spin_until([&] { return automatic->isEnabled(); }));
  automatic->click();
  EXPECT_TRUE(spin_until([&] {
    const bridge::AnalysisSettings stored = engine_defaults();
    return stored.summary_timing == bridge::SummaryTiming::automatic &&
           stored.summary_inference.provider == "opencode-go";
  }));
}

// The capture settings popovers' automatic switches follow the Settings page's rule: while the
// provider chosen for the work does not run it here, each is disabled with the note why, in the
// window's language; chosen on a provider that runs it, it turns on; back on the device while
// on, it stays enabled to be turned off and says that its provider does not do the work.
TEST_F(SettingsWindowTest, ThePopoversAutomaticSwitchesTurnOnOnlyOnAProviderThatRunsIt) {
  ConnectedGo go(go_services_);
  start(false, true, std::nullopt, true);
  ASSERT_TRUE(ConnectedGo::runs(*model_));
  struct Switch {
    CaptureSettingsKind kind;
    const char* name;
    const char* note;
    SettingsPage page;
    const char* picker;  // on the Settings page, where the provider is chosen
  };
  const Switch kSwitches[] = {
      {CaptureSettingsKind::recording, "defaultAudioSummary", "defaultAudioSummaryNote",
       SettingsPage::summary, "defaultSummaryInference"},
      {CaptureSettingsKind::screenshot, "screenAutoTranslationToggle", "screenAutoTranslationNote",
       SettingsPage::recognition, "screenTranslationInference"},
      {CaptureSettingsKind::screenshot, "screenAutoSummaryToggle", "screenAutoSummaryNote",
       SettingsPage::summary, "screenSummaryInference"},
      {CaptureSettingsKind::video, "screenAutoTranslationToggle", "screenAutoTranslationNote",
       SettingsPage::recognition, "screenTranslationInference"},
      {CaptureSettingsKind::video, "screenAutoSummaryToggle", "screenAutoSummaryNote",
       SettingsPage::summary, "screenSummaryInference"},
  };
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    const QString needs =
        resolve_text(text_ref("Settings", "settings.automaticNeedsProvider"), language);
    for (const Switch& s : kSwitches) {
      SCOPED_TRACE(s.name);
      WorkspaceSettingsView popover(*model_, s.kind, {}, language, &window_);
      popover.show();
      auto* box = testing::find_child<QCheckBox>(&popover, s.name);
      auto* note = testing::find_child<QLabel>(&popover, s.note);
      ASSERT_TRUE(spin_until([&] { return !box->isEnabled() && note->isVisible(); }));
      EXPECT_EQ(note->text(), needs);
      box->click();
      EXPECT_FALSE(box->isChecked());
    }
  }
  spin(std::chrono::milliseconds(300));
  nothing_automatic();

  const QString cannot_run =
      resolve_text(text_ref("Settings", "settings.automaticCannotRun"), DisplayLanguage::japanese);
  for (const Switch& s : kSwitches) {
    SCOPED_TRACE(s.name);
    WorkspaceSettingsView popover(*model_, s.kind, {}, DisplayLanguage::japanese, &window_);
    popover.show();
    auto* box = testing::find_child<QCheckBox>(&popover, s.name);
    auto* note = testing::find_child<QLabel>(&popover, s.note);
    open(s.page);
    follows_provider(
        box, note, testing::find_child<QComboBox>(find<QWidget>(s.picker), "inferenceProvider"),
        cannot_run);
  }
  spin(std::chrono::milliseconds(300));
  nothing_automatic();
}

}  // namespace
}  // namespace pellix::app

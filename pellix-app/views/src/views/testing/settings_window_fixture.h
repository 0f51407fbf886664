#pragma once

// The settings window's tests' fixture: the settings sheet over the real engine on a library and
// settings file in a temporary folder, with fake devices, and a connected provider whose local
// service translates and summarizes.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "models/inference_choices.h"
#include "models/testing/engine_models.h"
#include "models/testing/fake_claude.h"
#include "models/testing/fake_codex.h"
#include "pellix_testing/https_test_server.h"
#include "pellix_testing/model_service.h"
#include "platform/media/native_codecs.h"
#include "platform/secrets/secret_service_store.h"
#include "platform/speech/native_speech.h"
#include "views/browser_launcher.h"
#include "views/settings_sheet.h"
#include "views/testing/http_engine_client.h"
#include "views/testing/window_application.h"
#include "views/text.h"

namespace pellix::app::testing {

using inference::testing::HttpsTestServer;
using inference::testing::ReceivedRequest;
using inference::testing::TestConnection;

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
  void stop() { testing::close_and_quit(sheet_, model_); }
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
}  // namespace pellix::app::testing

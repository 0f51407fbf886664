// The HTTP model services on the settings window's connections page, over the real engine: an
// address or CA file the engine would refuse shows the refusal in the window's language and
// leaves the settings file as it was; an accepted one is saved, and the next start reaches
// OpenCode Go at a local HTTPS server with it. A Refresh pressed while the window's own start-up
// refresh is held at that server joins it and shows its failure, and quitting meanwhile ends.
// A provider whose saved address is left out at a start never reaches the key kept for it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "bridge/testing/fixed_key_store.h"
#include "models/http_service_settings.h"
#include "models/testing/engine_models.h"
#include "pellix_testing/model_service.h"
#include "platform/media/native_codecs.h"
#include "views/settings_sheet.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using inference::testing::HeldModelService;
using inference::testing::HttpsTestServer;
using testing::spin_until;

class HttpServiceSettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    window_.resize(900, 700);
    window_.show();
  }
  void TearDown() override { stop(); }

  // A start of the application as its own factory opens the engine: with the services saved
  // in the settings file, and OpenCode Go's key in `go_store`; the window in `language`.
  void start(std::shared_ptr<bridge::ApiKeyCredentialStore> go_store =
                 std::make_shared<bridge::testing::FixedKeyStore>("sk-address-0001"),
             DisplayLanguage language = DisplayLanguage::japanese) {
    language_ = language;
    AppStartupDependencies startup =
        testing::engine_startup(dir_, std::make_shared<testing::FakeFactory>());
    auto left_out = std::make_shared<ProviderNotices>();
    startup.provider_notices = [left_out] { return *left_out; };
    startup.make_client = [suite = settings(), left_out,
                           go_store](const std::filesystem::path& directory) {
      bridge::EngineClient::ProviderSetup providers;
      providers.go_store = go_store;
      return open_with_http_service_settings(suite, {}, opening_in(directory), providers,
                                             *left_out);
    };
    model_ = std::make_unique<AppModel>(settings(), std::move(startup));
    model_->start();
    ASSERT_TRUE(spin_until([&] { return model_->is_ready(); }));
    ASSERT_TRUE(model_->open_settings(SettingsPage::connections, std::nullopt));
    sheet_ = make_settings_sheet(*model_->workspace().modal(), &window_, *model_, language_);
    sheet_->open();
    ASSERT_TRUE(spin_until(
        [&] { return sheet_->findChild<QPushButton*>("connectionTab-opencode-go") != nullptr; }));
    sheet_->findChild<QPushButton*>("connectionTab-opencode-go")->click();
    ASSERT_TRUE(spin_until([&] { return find<QLineEdit>("providerServiceAddress")->isVisible(); }));
  }
  // The engine opened in `directory` as the application opens it.
  static EngineOpening opening_in(std::filesystem::path directory) {
    return [directory = std::move(directory)](bridge::EngineServices services) {
      return bridge::EngineClient::create(directory, platform::media::make_native_audio_codec(),
                                          bridge::AppEnvironment::dev, std::move(services));
    };
  }
  void stop() { testing::close_and_quit(sheet_, model_); }
  SettingsStore settings() const { return SettingsStore(dir_.filePath("settings.json")); }
  template <class T>
  T* find(const char* name) {
    return testing::find_child<T>(sheet_.data(), name);
  }
  QString write_file(const char* name, const std::string& text) {
    QFile file(dir_.filePath(QString::fromLatin1(name)));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.data(), static_cast<qint64>(text.size()));
    return file.fileName();
  }
  // Types the address and CA file, saves, and waits for the answer: the refusal's headline, or
  // an empty text when the view says the setting was saved.
  QString save(const QString& address, const QString& ca_file) {
    auto* field = find<QLineEdit>("providerServiceAddress");
    field->clear();
    QTest::keyClicks(field, address);
    find<QLineEdit>("providerServiceCaFile")->setText(ca_file);
    auto* saved = find<QLabel>("providerServiceSaved");
    auto* issue = find<QWidget>("providerServiceIssue");
    find<QPushButton>("providerServiceSave")->click();
    EXPECT_TRUE(spin_until([&] { return saved->isVisible() || issue->isVisible(); }));
    if (saved->isVisible()) return {};
    return issue->findChild<QLabel*>("issueHeadline")->text();
  }
  // Points the saved services at `server`, trusting its CA, as an earlier save would have.
  void save_services(const HttpsTestServer& server) {
    const HttpServiceSettings saved{QString::fromStdString(server.base() + "/zen/go/v1"),
                                    {},
                                    write_file("ca.pem", server.ca_pem())};
    ASSERT_TRUE(write_http_service_settings(settings(), saved));
  }
  QString text(const char* key, const char* table = "Inference") const {
    return resolve_text(text_ref(table, QString::fromLatin1(key)), language_);
  }

  DisplayLanguage language_ = DisplayLanguage::japanese;
  // Made before any widget of the fixture.
  QApplication& application_ = testing::application();
  QTemporaryDir dir_;
  QMainWindow window_;
  std::unique_ptr<AppModel> model_;
  QPointer<QDialog> sheet_;
};

TEST_F(HttpServiceSettingsWindowTest, ARefusedAddressIsNotSavedAndASavedOneIsUsedAfterARestart) {
  HttpsTestServer server([](const auto& request, auto& connection) {
    inference::testing::answer_model_service(request, connection, {"unused"});
  });
  const QString ca = write_file("ca.pem", server.ca_pem());
  const QString address = QString::fromStdString(server.base() + "/zen/go/v1");
  start();

  struct Case {
    const char* name;
    QString address;
    QString ca_file;
    const char* refusal;
  };
  const Case kCases[] = {
      {"plain http", QStringLiteral("http://127.0.0.1:9/zen/go/v1"), ca,
       "provider.serviceAddressRefused"},
      {"trailing slash", address + QLatin1Char('/'), ca, "provider.serviceAddressRefused"},
      {"no certificate", address, write_file("not-a-ca.pem", "trust me"),
       "provider.serviceTrustRefused"},
      {"no CA file", address, dir_.filePath("missing.pem"), "provider.serviceCaFileUnreadable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save(c.address, c.ca_file), text(c.refusal));
    EXPECT_EQ(read_http_service_settings(settings()), HttpServiceSettings{});
  }
  EXPECT_EQ(save(address, ca), QString());
  EXPECT_EQ(read_http_service_settings(settings()), (HttpServiceSettings{address, {}, ca}));
  // The running engine keeps the addresses it opened with.
  EXPECT_TRUE(server.requests().empty());

  stop();
  start();
  EXPECT_EQ(find<QLineEdit>("providerServiceAddress")->text(), address);
  // A refresh reads the model list from the local service.
  auto* refresh = find<QPushButton>("providerRefresh");
  ASSERT_TRUE(spin_until([&] { return refresh->isEnabled(); }));
  refresh->click();
  const auto go_available = [&] {
    for (const auto& provider : model_->analysis().providers()) {
      if (provider.id == "opencode-go") return provider.state == "available";
    }
    return false;
  };
  ASSERT_TRUE(spin_until(go_available)) << [&] {
    std::string states;
    for (const auto& provider : model_->analysis().providers()) {
      states += provider.id + "=" + provider.state + " " + provider.error.value_or("") + "; ";
    }
    return states;
  }();
  bool listed = false;
  for (const auto& request : server.requests()) {
    listed = listed || request.target.ends_with("/zen/go/v1/models");
  }
  EXPECT_TRUE(listed);
}

// Saved settings the engine refuses at the next start (written unchecked here, as a CA file
// changed since would leave them) let the application open on the services' own addresses and
// say so on the panel of each provider they concern, for as long as that engine runs.
TEST_F(HttpServiceSettingsWindowTest, SavedServicesRefusedAtStartUpAreLeftOutAndTheProviderSaysSo) {
  struct Case {
    const char* name;
    HttpServiceSettings saved;
    const char* headline;
    bool command_code_told;
  };
  const Case kCases[] = {
      {"plain http address",
       {QStringLiteral("http://127.0.0.1:9/zen/go/v1"), {}, {}},
       "provider.serviceLeftOut",
       false},
      {"CA file gone", {{}, {}, dir_.filePath("gone.pem")}, "provider.serviceLeftOutCaFile", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_http_service_settings(settings(), c.saved));
    start();
    auto* issue = find<QWidget>("providerIssue");
    ASSERT_TRUE(spin_until([&] { return issue->isVisible(); }));
    EXPECT_EQ(issue->findChild<QLabel*>("issueHeadline")->text(), text(c.headline));
    const auto& issues = model_->analysis().provider_issues();
    EXPECT_EQ(issues.contains("command-code"), c.command_code_told);
    EXPECT_FALSE(issues.contains("codex"));
    // What was saved is kept for the user to mend.
    EXPECT_EQ(read_http_service_settings(settings()), c.saved);
    stop();
  }
}

// A provider whose saved address is left out at a start (the CA file it needs gone, the address
// itself refused) runs on the service's own address, where the key kept for the address the user
// chose must not go: its key store is called neither by a refresh nor by a key typed meanwhile,
// and the panel says it waits for a key and why the save was refused. The next start with the
// saved setting mended sends the kept key to the saved address again.
TEST_F(HttpServiceSettingsWindowTest, AProviderLeftOnTheServicesOwnAddressNeverSendsItsKey) {
  HttpsTestServer server([](const auto& request, auto& connection) {
    inference::testing::answer_model_service(request, connection, {"unused"});
  });
  const QString ca = dir_.filePath("ca.pem");
  struct Case {
    const char* name;
    HttpServiceSettings saved;
    DisplayLanguage language;
    bool mended_by_the_ca_file;
  };
  const Case kCases[] = {
      {"CA file gone",
       {QString::fromStdString(server.base() + "/zen/go/v1"), {}, ca},
       DisplayLanguage::english,
       true},
      {"plain http address",
       {QStringLiteral("http://127.0.0.1:9/zen/go/v1"), {}, {}},
       DisplayLanguage::japanese,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QFile::remove(ca);
    ASSERT_TRUE(write_http_service_settings(settings(), c.saved));
    auto store = std::make_shared<bridge::testing::FixedKeyStore>("sk-gateway-0001");
    start(store, c.language);
    auto* status = find<QLabel>("providerStatus");
    EXPECT_TRUE(spin_until([&] { return status->text() == text("provider.apiKeyRequired"); }))
        << status->text().toStdString();
    ASSERT_TRUE(
        spin_until([&] { return !model_->analysis().provider_busy().contains("opencode-go"); }));
    ASSERT_TRUE(testing::finishes(model_->analysis().refresh_provider("opencode-go", true),
                                  "the OpenCode Go refresh"));
    auto* key = find<QLineEdit>("providerApiKey");
    ASSERT_TRUE(spin_until([&] { return key->isEnabled(); }));
    QTest::keyClicks(key, QStringLiteral("sk-typed-0001"));
    find<QPushButton>("providerSaveKey")->click();
    auto* issue = find<QWidget>("providerIssue");
    auto* headline = testing::find_child<QLabel>(issue, "issueHeadline");
    EXPECT_TRUE(spin_until([&] {
      return !model_->analysis().provider_busy().contains("opencode-go") && issue->isVisible() &&
             headline->text() == text("providers.keyWaitsForAddress", "AI");
    })) << headline->text().toStdString();
    EXPECT_EQ(store->calls(), 0);
    stop();
    if (!c.mended_by_the_ca_file) continue;

    write_file("ca.pem", server.ca_pem());
    start(store, c.language);
    auto* refresh = find<QPushButton>("providerRefresh");
    ASSERT_TRUE(spin_until([&] { return refresh->isEnabled(); }));
    refresh->click();
    EXPECT_TRUE(spin_until([&] {
      for (const auto& request : server.requests()) {
        if (request.header("authorization").value_or("").ends_with("sk-gateway-0001")) return true;
      }
      return false;
    }));
    EXPECT_GT(store->calls(), 0);
    stop();
  }
}

// Which key stores a start hands the engine, seen before any request: a provider whose own saved
// address went unused has none and waits for a key unconfigured; every other keeps its store,
// also when only the CA file both share went unused, for the key of a service's own address
// belongs there.
TEST_F(HttpServiceSettingsWindowTest, OnlyAProviderWhoseSavedAddressWentUnusedStartsWithoutItsKey) {
  const QString gone = dir_.filePath("gone.pem");
  struct Case {
    const char* name;
    HttpServiceSettings saved;
    bool go_store;
    bool command_code_store;
  };
  const Case kCases[] = {
      {"nothing saved", {}, true, true},
      {"CA file gone, the services' own addresses", {{}, {}, gone}, true, true},
      {"CA file gone, a Command Code address",
       {{}, QStringLiteral("https://127.0.0.1:9/provider/v1"), gone},
       true,
       false},
      {"plain http OpenCode Go address",
       {QStringLiteral("http://127.0.0.1:9/zen/go/v1"), {}, {}},
       false,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_http_service_settings(settings(), c.saved));
    QTemporaryDir library;
    ASSERT_TRUE(library.isValid());
    bridge::EngineClient::ProviderSetup providers;
    providers.go_store = std::make_shared<bridge::testing::FixedKeyStore>("sk-go-0001");
    providers.command_code_store = std::make_shared<bridge::testing::FixedKeyStore>("sk-cc-0001");
    ProviderNotices left_out;
    auto client = open_with_http_service_settings(
        settings(), {}, opening_in(library.path().toStdString()), providers, left_out);
    ASSERT_TRUE(client) << client.error().message();
    const std::pair<const char*, bool> kStores[] = {{"opencode-go", c.go_store},
                                                    {"command-code", c.command_code_store}};
    for (const auto& [id, given] : kStores) {
      const auto snapshot = (*client)->provider_snapshot(id).result();
      ASSERT_TRUE(snapshot) << id;
      EXPECT_EQ(snapshot->state, given ? "needs_auth" : "not_configured") << id;
    }
    (*client)->shutdown().waitForFinished();
  }
}

TEST_F(HttpServiceSettingsWindowTest, ARefreshDuringTheStartUpRefreshJoinsItAndQuittingEnds) {
  struct Case {
    const char* name;
    bool quits_while_held;
  };
  const Case kCases[] = {{"answered", false}, {"quit while held", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HeldModelService held;
    HttpsTestServer server(held.handler());
    save_services(server);
    start();
    // The window's own refresh of OpenCode Go is held at the service. It is asked from this
    // thread's event loop, which may not have got that far yet, so the wait keeps it running.
    ASSERT_TRUE(spin_until([&] { return held.asked() >= 1; }));
    auto* refresh = find<QPushButton>("providerRefresh");
    ASSERT_TRUE(spin_until([&] {
      return model_->analysis().provider_busy().contains("opencode-go") && refresh->isEnabled();
    }));
    refresh->click();
    if (c.quits_while_held) {
      stop();
      held.release(200);
      continue;
    }
    held.release(401);
    // The start-up refresh keeps its failure to itself; the one the user asked shows it.
    auto* issue = find<QWidget>("providerIssue");
    ASSERT_TRUE(spin_until([&] { return issue->isVisible(); }));
    EXPECT_EQ(issue->findChild<QLabel*>("issueHeadline")->text(), text("provider.failed"));
    ASSERT_TRUE(spin_until([&] { return model_->analysis().provider_busy().empty(); }));
    EXPECT_EQ(held.asked(), 1);
    stop();
  }
}

}  // namespace
}  // namespace pellix::app

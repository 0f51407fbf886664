// The settings window's API keys over the real engine: a key goes into a private keyring and
// never into the settings file, a malformed one is refused saying why, and a service that cannot
// be reached or whose certificate is not trusted is named on its panel.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <string>

#include "models/inference_choices.h"
#include "models/testing/engine_models.h"
#include "pellix_testing/https_test_server.h"
#include "pellix_testing/model_service.h"
#include "platform/secrets/keyring_test_session.h"
#include "platform/secrets/secret_service_store.h"
#include "views/settings_sheet.h"
#include "views/testing/settings_window_fixture.h"
#include "views/testing/window_application.h"
#include "views/text.h"

namespace pellix::app::testing {
namespace {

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
}  // namespace
}  // namespace pellix::app::testing

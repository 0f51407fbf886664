// The settings window's command-line agents over the real engine: a sign-in through the browser
// and out again, a failed one that says why, an agent found nowhere or refused by the engine, and
// what an agent needs as its releases answer.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/agent_executables.h"
#include "models/inference_choices.h"
#include "models/testing/engine_models.h"
#include "models/testing/fake_claude.h"
#include "models/testing/fake_codex.h"
#include "views/browser_launcher.h"
#include "views/issue_view.h"
#include "views/settings_sheet.h"
#include "views/testing/settings_window_fixture.h"
#include "views/testing/window_application.h"
#include "views/text.h"

namespace pellix::app::testing {
namespace {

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
}  // namespace
}  // namespace pellix::app::testing

// The window's quits: its own close and Ctrl+Q while recording or with captures asked about, the
// session's quit (logout, SIGTERM) with a question left on screen, and a quit while a
// command-line agent's summary hangs. The real window over the real engine and a private
// PulseAudio server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bindings/testing/one_pixel_png.h"
#include "bridge/testing/bound_child.h"
#include "models/app_model.h"
#include "models/inference_choices.h"
#include "models/testing/engine_models.h"
#include "models/testing/fake_claude.h"
#include "views/main_window.h"
#include "views/testing/window_application.h"
#include "views/testing/window_test.h"
#include "views/text.h"

namespace pellix::app {
namespace {

namespace fs = std::filesystem;

using testing::spin;
using testing::spin_until;
using testing::WindowTest;

// A quit while recording asks first: keeping on leaves the recording running, quitting stops and
// saves it before the window closes.
TEST_F(WindowTest, QuittingWhileRecordingAsksAndThenSaves) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  auto* record = find<QPushButton>(window, "workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  record->click();
  ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
  spin(std::chrono::milliseconds(1000));
  // The question on screen (an answered one may still wait for its deletion).
  const auto question = [&]() -> QMessageBox* {
    for (auto* box : window.findChildren<QMessageBox*>("quitConfirmation")) {
      if (box->isVisible()) return box;
    }
    return nullptr;
  };
  window.close();
  ASSERT_TRUE(spin_until([&] { return question() != nullptr; }));
  screenshot(window, "quit-question");
  EXPECT_EQ(question()->findChild<QPushButton*>("confirmQuit")->text(),
            resolve_text(text_ref("App", "quitConfirmation.quit"), DisplayLanguage::english));
  question()->findChild<QPushButton*>("cancelQuit")->click();
  spin(std::chrono::milliseconds(500));
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(model.recording().recording_id().has_value());
  EXPECT_FALSE(model.is_closing());

  window.close();
  ASSERT_TRUE(spin_until([&] { return question() != nullptr; }));
  question()->findChild<QPushButton*>("confirmQuit")->click();
  ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }));
  // The engine is shut down; the saved recording is found at the next start.
  AppModel again(settings(), dependencies());
  ASSERT_TRUE(testing::finishes(again.start(), "the second start"));
  ASSERT_TRUE(spin_until([&] { return testing::only_recording_ready(again.recording()); }));
  EXPECT_GE(again.recording().recordings()[0].duration(), 0.8);
  EXPECT_TRUE(testing::terminates(again));
}

// Ctrl+Q takes the window's own way out: a running recording is asked about first. "Stop, Save
// and Quit" keeps that recording without asking again; the ones postponed with Later are asked
// about once each, and Return keeps them.
TEST_F(WindowTest, CtrlQAsksOncePerPostponedRecordingAndReturnKeepsEveryOne) {
  keep_at_quit_.stop();
  std::vector<std::string> ids;
  {
    AppModel model(settings(), dependencies());
    MainWindow window(model, DisplayLanguage::english);
    show_started(window, model);
    for (int i = 0; i < 2; ++i) {
      ids.push_back(record_once(window, model));
      ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
      QTest::keyClick(question(window), Qt::Key_Escape);
      ASSERT_TRUE(spin_until([&] { return question(window) == nullptr; }));
    }
    auto* record = find<QPushButton>(window, "workspaceCaptureButton");
    ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
    record->click();
    ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
    ids.push_back(*model.recording().recording_id());
    spin(std::chrono::milliseconds(1000));

    int alerts = 0;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* alert = qobject_cast<QMessageBox*>(widget);
        if (!alert || !alert->isVisible() || alert->objectName() != "captureShutdownAlert")
          continue;
        ++alerts;
        QTest::keyClick(alert, Qt::Key_Return);
      }
    });
    answer.start(50);
    const auto quit_question = [&]() -> QMessageBox* {
      for (auto* box : window.findChildren<QMessageBox*>("quitConfirmation")) {
        if (box->isVisible()) return box;
      }
      return nullptr;
    };
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    ASSERT_TRUE(spin_until([&] { return quit_question() != nullptr; }));
    quit_question()->findChild<QPushButton*>("confirmQuit")->click();
    ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }, std::chrono::milliseconds(60000)));
    EXPECT_EQ(alerts, 2);
  }
  AppModel again(settings(), dependencies());
  ASSERT_TRUE(testing::finishes(again.start(), "the second start"));
  ASSERT_TRUE(spin_until([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return media_of(again, id); });
  }));
  for (const std::string& id : ids) {
    EXPECT_EQ(media_of(again, id), bridge::MediaRetentionState::saved) << id;
  }
  EXPECT_TRUE(testing::terminates(again));
}

// The session's quit (logout, SIGTERM) while a question of the window's own quit is on screen:
// nobody will answer it, so it is answered the safe way and the application ends, the recording
// saved and, when its question was the one on screen, the capture kept.
TEST_F(WindowTest, TheSessionsQuitAnswersAQuestionLeftOnScreenAndEnds) {
  keep_at_quit_.stop();
  struct Case {
    const char* name;
    const char* box;      // the question on screen when the session quits
    const char* release;  // its button that lets a test go on when the quit left it unanswered
    std::optional<bridge::MediaRetentionState> media;
  };
  const Case kCases[] = {
      // Stopped by the quit and never asked about: the next start asks.
      {"quitConfirmation", "quitConfirmation", "cancelQuit", std::nullopt},
      {"captureShutdownAlert", "captureShutdownAlert", "captureShutdownCancel",
       bridge::MediaRetentionState::saved},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const QString folder = QString::fromLatin1(c.name);
    std::string id;
    {
      AppModel model(settings(), dependencies(testing::LiveScreen::none, folder));
      MainWindow window(model, DisplayLanguage::english);
      show_started(window, model);
      if (c.media) {
        // Saved, its question postponed with Later: asked about again at quit.
        id = record_once(window, model);
        ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
        QTest::keyClick(question(window), Qt::Key_Escape);
        ASSERT_TRUE(spin_until([&] { return question(window) == nullptr; }));
      } else {
        auto* record = find<QPushButton>(window, "workspaceCaptureButton");
        ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
        record->click();
        ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
        id = *model.recording().recording_id();
        record_audio(model, id, 0.5);
      }
      // The alert at quit waits in a loop of its own: the session's quit reaches it from there.
      bool quit = false;
      bool held = false;
      QTimer session;
      QObject::connect(&session, &QTimer::timeout, [&] {
        for (auto* box : window.findChildren<QMessageBox*>(c.box)) {
          if (!box->isVisible()) continue;
          if (quit) {
            held = true;
            box->findChild<QPushButton*>(c.release)->click();
            continue;
          }
          quit = true;
          window.quit_for_session();
        }
      });
      session.start(50);
      window.close();
      const auto ended = [&] { return !window.isVisible(); };
      ASSERT_TRUE(spin_until([&] { return held || ended(); }, std::chrono::seconds(60)));
      EXPECT_TRUE(quit);
      EXPECT_FALSE(held) << "a question on screen held the session's quit";
      if (held) window.quit_for_session();
      ASSERT_TRUE(spin_until(ended, std::chrono::seconds(60)));
    }
    AppModel again(settings(), dependencies(testing::LiveScreen::none, folder));
    ASSERT_TRUE(testing::finishes(again.start(), "the next start"));
    ASSERT_TRUE(spin_until([&] { return testing::only_recording_ready(again.recording()); }));
    if (c.media) {
      EXPECT_EQ(media_of(again, id), c.media);
    }
    ASSERT_TRUE(testing::terminates(again));
  }
}

// The session's quit (SIGTERM) closes the application like its window's close: it brings the
// engine to rest and exits normally, even while the window is still being built around the
// library the engine holds.
TEST(Application, TheSessionsQuitSignalEndsItNormally) {
  QTemporaryDir dir;
  const QByteArray library = dir.filePath("library").toUtf8();
  const QByteArray data = "PELLIX_DATA_DIR=" + library;
  const QByteArray home = "HOME=" + dir.path().toUtf8();
  // It ends with the test program, even one killed mid-test.
  const pid_t child =
      bridge::testing::BoundChild({PELLIX_APPLICATION})
          .environment({data.toStdString(), home.toStdString(), "QT_QPA_PLATFORM=offscreen",
                        "PULSE_SERVER=unix:/nonexistent/pellix-no-server", "PATH=/usr/bin:/bin"})
          .start();
  ASSERT_GT(child, 0);
  // Started once the engine holds its library.
  const fs::path lock = fs::path(library.toStdString()) / "recordings.lock";
  for (int i = 0; i < 200 && !fs::exists(lock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(lock));
  kill(child, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "did not quit";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A signed-in Claude Code whose turn never ends: once it has the prompt it writes its pid into
// `running` and goes on for ever, deaf to SIGTERM and to the end of its input.
std::string write_hanging_claude(const fs::path& dir, const fs::path& running) {
  return testing::write_claude_program(
      dir,
      "  *\" auth status \"*) echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\","
      "\"apiProvider\":\"firstParty\",\"email\":\"me@example.com\"}'; exit 0 ;;\n",
      std::string("while IFS= read -r line; do\n"
                  "  case \"$line\" in\n"
                  "    *'\"type\":\"user\"'*) trap '' TERM; echo $$ > '") +
          running.string() +
          "'\n"
          "      while :; do sleep 0.05; done ;;\n"
          "    *'\"request_id\":\"init\"'*) echo '{\"type\":\"control_response\",\"response\":"
          "{\"subtype\":\"success\",\"request_id\":\"init\",\"response\":{\"account\":"
          "{\"apiProvider\":\"firstParty\"},\"models\":[{\"value\":\"sonnet\","
          "\"supportedEffortLevels\":[\"low\",\"medium\",\"high\"]}]}}}' ;;\n"
          "    *'\"request_id\":\"model\"'*) echo '{\"type\":\"control_response\",\"response\":"
          "{\"subtype\":\"success\",\"request_id\":\"model\"}}' ;;\n"
          "  esac\n"
          "done\n");
}

// Whether `pid` still runs: a process ended but not yet reaped by whoever adopted it runs no more.
bool still_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

// A quit while an agent's summary hangs: the window says at once, in its language, that it is
// finishing, a second Ctrl+Q starts nothing more, and once it closes the agent is gone.
TEST_F(WindowTest, AQuitWhileAnAgentHangsSaysAtOnceThatItIsFinishingAndLeavesNoChild) {
  const fs::path agent = dir_.filePath("claude-agent").toStdString();
  fs::create_directories(agent);
  const fs::path running = agent / "running.pid";
  const std::string claude = write_hanging_claude(agent, running);
  AppStartupDependencies startup = dependencies();
  startup.make_client = [make = std::move(startup.make_client), claude](const fs::path& directory)
      -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
    auto client = make(directory);
    if (!client) return client;
    bridge::EngineClient::ProviderSetup agents;
    agents.claude_code_executable = claude;
    if (auto set_up = (*client)->set_up_providers(agents); !set_up) {
      return std::unexpected(std::move(set_up.error()));
    }
    return client;
  };
  AppModel model(settings(), std::move(startup));
  MainWindow window(model, DisplayLanguage::japanese);
  show_started(window, model);
  ASSERT_TRUE(testing::finishes(model.analysis().refresh_provider("claude-code", true),
                                "the Claude Code refresh"));
  ASSERT_TRUE(testing::finishes(model.analysis().refresh_providers_and_targets(),
                                "the providers' refresh"));
  ASSERT_TRUE(spin_until([&] {
    return default_target("claude-code", model.analysis().providers(), model.analysis().targets(),
                          records::AIKind::summary)
        .has_value();
  }));
  const auto shot = testing::finished_screenshot(*model.client(), bindings::testing::kOnePixelPng);
  ASSERT_TRUE(shot);
  model.library().clear_decision();
  model.present_analysis_composer(shot->id, "Screenshot", AIKind::summary, false);
  ASSERT_TRUE(model.composer().draft());
  ASSERT_EQ(model.composer().draft()->inference.provider, "claude-code");
  ASSERT_TRUE(testing::finishes(model.submit_analysis(), "the summary's submission"));
  ASSERT_FALSE(model.composer().error());
  ASSERT_TRUE(spin_until([&] { return fs::exists(running) && fs::file_size(running) > 0; }));
  pid_t pid = 0;
  std::ifstream(running) >> pid;
  ASSERT_GT(pid, 0);

  window.close();
  auto* quitting = window.findChild<QWidget*>("quitProgress");
  ASSERT_TRUE(quitting);
  ASSERT_TRUE(spin_until([&] { return quitting->isVisible(); }));
  EXPECT_TRUE(still_runs(pid)) << "the agent ended before the window said anything";
  auto* text = quitting->findChild<QLabel*>();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text(),
            resolve_text(text_ref("Workspace", "workspace.quitting"), DisplayLanguage::japanese));
  EXPECT_TRUE(has_text("Workspace", "workspace.quitting", DisplayLanguage::english));
  screenshot(window, "quit-agent-hangs");
  // The second Ctrl+Q of an impatient user.
  QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(window.findChildren<QMessageBox*>("quitConfirmation").isEmpty());
  EXPECT_TRUE(quitting->isVisible());

  ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(still_runs(pid));
  EXPECT_FALSE(model.is_ready());
}

}  // namespace
}  // namespace pellix::app

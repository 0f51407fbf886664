// A library the window cannot work in: one another Pellix holds, a database that cannot be used,
// opened or written or that another build made, and a library made read-only while the window is
// open. What the window says, in its language and shown whole, and what it leaves of the files.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/localization.h"
#include "models/app_model.h"
#include "pellix_testing/write_barrier.h"
#include "platform/media/native_codecs.h"
#include "platform/pulse/pulse_capture_factory.h"
#include "views/main_window.h"
#include "views/testing/live_window.h"
#include "views/testing/window_application.h"
#include "views/testing/window_test.h"
#include "views/text.h"

namespace pellix::app {
namespace {

namespace fs = std::filesystem;

using testing::application;
using testing::live_startup;
using testing::spin;
using testing::spin_until;
using testing::WindowTest;

// Every line of the label's text within its own rectangle, and the label within the window.
void expect_fully_shown(QLabel* label, QWidget& window) {
  ASSERT_TRUE(label);
  EXPECT_TRUE(label->isVisible()) << label->objectName().toStdString();
  const QRect room = label->contentsRect();
  const QRect needed =
      label->fontMetrics().boundingRect(room, Qt::TextWordWrap | Qt::AlignLeft, label->text());
  EXPECT_LE(needed.height(), room.height())
      << label->objectName().toStdString() << ": " << label->text().toStdString();
  const QRect in_window(label->mapTo(&window, QPoint(0, 0)), label->size());
  EXPECT_TRUE(window.rect().contains(in_window)) << label->objectName().toStdString();
}

// A start on a library another Pellix holds shows the whole failure, its details included, and
// the window still closes: nothing was started, so there is nothing to wait for.
TEST(StartupFailure, ShowsItsWholeTextAndTheWindowStillCloses) {
  application();
  QTemporaryDir dir;
  const fs::path library = dir.filePath("library").toStdString();
  auto holder = bridge::EngineClient::create(library, platform::media::make_native_audio_codec(),
                                             bridge::AppEnvironment::dev);
  ASSERT_TRUE(holder);
  AppModel model(SettingsStore(dir.filePath("settings.json")),
                 live_startup(library, std::make_shared<platform::pulse::PulseCaptureFactory>()));
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.error_message() && !model.is_initializing(); }));
  auto* issue = window.findChild<QWidget*>("startupIssue");
  ASSERT_TRUE(issue);
  auto* headline = issue->findChild<QLabel*>("issueHeadline");
  auto* details = issue->findChild<QLabel*>("issueDetails");
  ASSERT_TRUE(headline && details);
  EXPECT_EQ(headline->text(), resolve_text(text_ref("Workspace", "workspace.startupFailed"),
                                           DisplayLanguage::english));
  issue->findChild<QAbstractButton*>("issueDetailsToggle")->click();
  ASSERT_TRUE(spin_until([&] { return details->isVisible(); }));
  spin(std::chrono::milliseconds(100));  // the layout settles on the shown details
  EXPECT_FALSE(details->text().isEmpty());
  expect_fully_shown(headline, window);
  expect_fully_shown(details, window);
  // The job status line at the window's foot has the room its text needs (hosted in a push
  // button, the status bar once squeezed it to its dot).
  auto* footer = window.findChild<QLabel*>("workspaceJobStatusText");
  ASSERT_TRUE(footer);
  EXPECT_FALSE(footer->text().isEmpty());
  EXPECT_GE(footer->width(), footer->fontMetrics().horizontalAdvance(footer->text()))
      << footer->text().toStdString();
  window.grab().save(dir.filePath("window-startup-failure.png"));
  window.close();
  EXPECT_TRUE(spin_until([&] { return !window.isVisible(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(testing::finishes((*holder)->shutdown(), "the engine's shutdown"));
}

// A library whose database cannot be used, opened or written, or that another build of Pellix
// made, says so in the window's language, never in SQLite's, the system's or the engine's own
// words, at the window's smallest size too, and the file is left as it was, Try again included:
// once the good file is back or the library may be written again, Try again opens it. The window
// speaks the launch language, as a user's does (a run with LC_ALL=ja_JP.UTF-8 checks the Japanese).
TEST(StartupFailure, ADatabaseThatCannotBeUsedIsSaidInTheWindowsLanguageAndLeftAsItWas) {
  application();
  QTemporaryDir dir;
  const fs::path library = dir.filePath("library").toStdString();
  const fs::path database = library / "recordings.sqlite3";
  {
    auto made = bridge::EngineClient::create(library, platform::media::make_native_audio_codec(),
                                             bridge::AppEnvironment::dev);
    ASSERT_TRUE(made);
    ASSERT_TRUE(testing::finishes((*made)->shutdown(), "the engine's shutdown"));
  }
  const auto contents = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string good = contents(database);
  ASSERT_GT(good.size(), 4096u);
  // A recording's folder: what tells a lost database from a new library.
  fs::create_directories(library / "recordings" / "2b3c4d5e-0000-4000-8000-000000000001");
  // What stands in the database's place: other bytes, a folder, or the good file that the system
  // will not let be written, nor its folder; or the good file in a library another build made.
  enum class Cause { bytes, folder, read_only_file, read_only_folder, other_build };
  const fs::path environment_file = library / "service-environment.json";
  const std::string own_environment = contents(environment_file);
  ASSERT_FALSE(own_environment.empty());
  const std::string other_environment = "\"production\"";
  struct Case {
    const char* name;
    Cause cause;
    std::string bytes;
    const char* key;
  };
  const Case kCases[] = {
      {"garbage", Cause::bytes, std::string(8192, '\x5a'), "engineMessage.databaseDamaged"},
      {"cut short", Cause::bytes, good.substr(0, 4096), "engineMessage.databaseDamaged"},
      {"emptied beside its media", Cause::bytes, "", "engineMessage.databaseMissing"},
      {"a folder in its place", Cause::folder, "", "engineMessage.databaseUnopenable"},
      {"a read-only file", Cause::read_only_file, good, "engineMessage.libraryReadOnly"},
      {"a read-only library folder", Cause::read_only_folder, good,
       "engineMessage.databaseUnopenable"},
      {"another build's library", Cause::other_build, good, "engineMessage.environmentMismatch"},
  };
  const DisplayLanguage language = launch_language();
  std::vector<const char*> not_made;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    pellix::testing::WriteBarrier barrier;
    bool made = true;
    switch (c.cause) {
      case Cause::bytes:
        std::ofstream(database, std::ios::binary | std::ios::trunc) << c.bytes;
        break;
      case Cause::folder:
        fs::remove(database);
        fs::create_directory(database);
        break;
      case Cause::read_only_file:
        made = barrier.make_immutable(database);
        break;
      case Cause::read_only_folder:
        made = barrier.make_immutable(library);
        break;
      case Cause::other_build:
        std::ofstream(environment_file, std::ios::binary | std::ios::trunc) << other_environment;
        break;
    }
    if (!made) {
      not_made.push_back(c.name);
      continue;
    }
    const auto left_as_it_was = [&] {
      if (c.cause == Cause::folder) return fs::is_directory(database) && fs::is_empty(database);
      if (c.cause == Cause::other_build && contents(environment_file) != other_environment) {
        return false;
      }
      return contents(database) == c.bytes;
    };
    AppModel model(SettingsStore(dir.filePath("settings.json")),
                   live_startup(library, std::make_shared<platform::pulse::PulseCaptureFactory>()));
    MainWindow window(model, language);
    window.resize(window.minimumSize());
    window.show();
    auto* issue = window.findChild<QWidget*>("startupIssue");
    ASSERT_TRUE(issue);
    auto* details = issue->findChild<QLabel*>("issueDetails");
    auto* retry = window.findChild<QPushButton*>("retryStartupButton");
    ASSERT_TRUE(details && retry);
    issue->findChild<QAbstractButton*>("issueDetailsToggle")->click();
    const QString said = resolve_text(text_ref("Audio", c.key), language);
    // The first start and a Try again on the same bytes fail alike and write nothing.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 0) {
        model.start();
      } else {
        retry->click();
      }
      ASSERT_TRUE(spin_until([&] { return model.error_message() && !model.is_initializing(); }));
      ASSERT_TRUE(spin_until([&] { return details->isVisible(); }));
      EXPECT_EQ(details->text().toStdString(), said.toStdString());
      EXPECT_TRUE(left_as_it_was());
      EXPECT_FALSE(fs::exists(library / "recordings.sqlite3-wal"));
    }
    spin(std::chrono::milliseconds(100));  // the layout settles on the shown details
    expect_fully_shown(details, window);
    window.grab().save(QDir(qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir.path()))
                           .filePath(QStringLiteral("window-database-%1-%2.png")
                                         .arg(&c - kCases)
                                         .arg(language_code(language))));
    // The cause goes: the good file back, or the right to write it given back untouched.
    barrier.lift();
    if (c.cause == Cause::folder) fs::remove(database);
    if (c.cause == Cause::bytes || c.cause == Cause::folder) {
      std::ofstream(database, std::ios::binary | std::ios::trunc) << good;
    }
    if (c.cause == Cause::other_build) {
      std::ofstream(environment_file, std::ios::binary | std::ios::trunc) << own_environment;
    }
    retry->click();
    EXPECT_TRUE(spin_until([&] { return model.is_ready(); }));
    EXPECT_FALSE(issue->isVisible());
    // With the engine open, the close shuts it down first.
    window.close();
    EXPECT_TRUE(spin_until([&] { return !window.isVisible(); }, std::chrono::seconds(30)));
  }
  if (!not_made.empty()) GTEST_SKIP() << "could not make " << not_made.front() << " here";
}

// A library the system stops letting Pellix write while the window is open says so when a
// recording cannot be started in it, in the window's language and with what the user can check,
// never in the system's words; once the right is back, a recording starts.
TEST_F(WindowTest, ARecordingInALibraryMadeReadOnlyWhileOpenSaysSoInTheWindowsLanguage) {
  AppModel model(settings(), dependencies());
  const DisplayLanguage language = launch_language();
  MainWindow window(model, language);
  window.resize(window.minimumSize());
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  auto* record = find<QPushButton>(window, "workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  const fs::path library = dir_.filePath("library").toStdString();
  pellix::testing::WriteBarrier barrier;
  bool made = barrier.make_immutable(library);
  if (made && fs::exists(library / "recordings"))
    made = barrier.make_immutable(library / "recordings");
  if (!made) GTEST_SKIP() << "no immutable folders here";
  RecordingModel& recording = model.recording();
  record->click();
  ASSERT_TRUE(spin_until([&] { return recording.error_message().has_value(); }));
  auto* banner = find<QWidget>(window, "recordingIssueBanner");
  ASSERT_TRUE(spin_until([&] { return banner->isVisible(); }));
  banner->findChild<QAbstractButton*>("issueDetailsToggle")->click();
  auto* details = banner->findChild<QLabel*>("issueDetails");
  ASSERT_TRUE(details);
  ASSERT_TRUE(spin_until([&] { return details->isVisible(); }));
  EXPECT_EQ(
      details->text().toStdString(),
      resolve_text(text_ref("Audio", "engineMessage.libraryReadOnly"), language).toStdString())
      << banner->findChild<QLabel*>("issueHeadline")->text().toStdString();
  spin(std::chrono::milliseconds(100));  // the layout settles on the shown details
  expect_fully_shown(details, window);
  screenshot(window, QStringLiteral("read-only-library-%1").arg(language_code(language)));
  barrier.lift();
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  record->click();
  ASSERT_TRUE(spin_until([&] { return recording.recording_id().has_value(); }));
  record->click();
  EXPECT_TRUE(spin_until([&] { return testing::only_recording_ready(recording); }));
  window.close();
  ASSERT_TRUE(spin_until([&] { return !window.isVisible(); }));
}

}  // namespace
}  // namespace pellix::app

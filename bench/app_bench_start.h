#pragma once

// How the application's benchmarks start: Qt's offscreen platform with no sound server (no device
// opens), the root model's start-up over a library folder of the bench's own, and a library the
// engine has opened once, as a user's library is at every start but the first.

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "database/scratch_directory.h"
#include "models/app_model.h"
#include "pellix_testing/recording_library.h"
#include "platform/media/native_codecs.h"
#include "platform/pulse/pulse_capture_factory.h"

namespace pellix::bench {

// The large library the application's benchmarks measure beside an empty one.
inline constexpr int kLargeRecordings = 10'000;
inline constexpr int kLargeScreenshots = 2'000;
inline constexpr int kLargeManualInputs = 500;

// The one application of the process, made at the first call under `name`. Never destroyed, as
// in the window tests: a static one would end after Qt Gui's statics.
inline QApplication& offscreen_application(const char* name) {
  static int argc = 1;
  static std::string stored = name;
  static char* argv[] = {stored.data(), nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("PULSE_SERVER", "unix:/nonexistent/pellix-bench-no-server", 1);
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Runs the event loop for `duration`.
inline void spin_for(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until `done` holds, a minute at most; whether it held.
template <class Done>
bool spin_until(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return done();
}

// The start-up the application makes, over the library in `library`.
inline app::AppStartupDependencies app_dependencies(const std::filesystem::path& library) {
  app::AppStartupDependencies startup;
  startup.directory = [library] { return library; };
  startup.make_client = [](const std::filesystem::path& directory) {
    return bridge::EngineClient::create(directory, platform::media::make_native_audio_codec(),
                                        bridge::AppEnvironment::dev);
  };
  startup.capture = std::make_shared<platform::pulse::PulseCaptureFactory>();
  return startup;
}

// The settings file and the library folder of the application whose folder is `folder`.
inline std::filesystem::path library_in(const std::filesystem::path& folder) {
  return folder / "library";
}
inline app::SettingsStore settings_in(const std::filesystem::path& folder) {
  return app::SettingsStore(QString::fromStdString((folder / "settings.json").string()));
}

// A scratch folder with the settings file and the library folder of one application.
struct AppFolder {
  std::filesystem::path library() const { return library_in(dir.path()); }
  app::SettingsStore settings() const { return settings_in(dir.path()); }

  database::ScratchDirectory dir;
};

// Opens the library of `folder` once and lets it rest; whether it lists `recordings`. The first
// open adds the recordings' own library items.
inline bool opened_once(const AppFolder& folder, std::size_t recordings) {
  app::AppModel model(folder.settings(), app_dependencies(folder.library()));
  model.start();
  const bool opened = spin_until([&] { return model.is_ready() && !model.recovering(); }) &&
                      model.recording().recordings().size() == recordings;
  QCoro::waitFor(model.prepare_for_termination());
  return opened;
}

// A library of `recordings` saved recordings, `screenshots` screenshots and `inputs` manual inputs
// that the engine has opened once; `filled` tells whether it was made.
struct OpenedLibrary : AppFolder {
  OpenedLibrary(int recordings, int screenshots, int inputs) {
    constexpr auto kEnvironment = records::AppEnvironment::dev;
    filled =
        (recordings == 0 || sample_library::fill_library(library(), recordings, kEnvironment)) &&
        (screenshots + inputs == 0 ||
         sample_library::add_captures_and_inputs(library(), screenshots, inputs, kEnvironment)) &&
        opened_once(*this, static_cast<std::size_t>(recordings));
  }

  bool filled = false;
};

}  // namespace pellix::bench

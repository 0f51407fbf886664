// Pellix: the window over the engine, recording the microphone and the system audio.

#include <filesystem>

#include <QApplication>
#include <QTimer>

#include "app/localization.h"
#include "app/settings_store.h"
#include "capture/shared_audio.h"
#include "bridge/app_environment.h"
#include "bridge/native_codecs.h"
#include "models/app_model.h"
#include "platform/pulse/pulse_capture_factory.h"
#include "views/main_window.h"
#include "views/sleep_watcher.h"

int main(int argc, char** argv) {
  using namespace pellix;
  QApplication application(argc, argv);
  const auto environment = bridge::AppEnvironment::dev;
  QApplication::setApplicationName(QString::fromUtf8(bridge::app_name(environment)));
  QApplication::setApplicationDisplayName(QString::fromUtf8(bridge::display_name(environment)));

  const auto suite =
      app::SettingsStore::suite(QString::fromStdString(bridge::service_name(environment)));
  app::fix_launch_language(suite);

  app::AppStartupDependencies startup;
  startup.directory = app::data_directory;
  startup.make_client = [environment](const std::filesystem::path& directory)
      -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    return bridge::EngineClient::create(directory, bridge::make_native_audio_codec(), environment);
  };
  // Every capture of the application shares its devices through the one hub.
  startup.capture = std::make_shared<app::SharedCaptureFactory>(
      app::AudioCaptureHub::shared(), std::make_shared<platform::pulse::PulseCaptureFactory>());

  app::AppModel model(suite, std::move(startup));
  app::MainWindow window(model, app::launch_language());
  app::SleepWatcher sleep(model);
  window.show();
  QTimer::singleShot(0, &model, [&model] { model.start(); });
  return QApplication::exec();
}

// The process the recovery test kills: the root model on the library folder given as its
// argument, recording both sources from the sound server in PULSE_SERVER. Once two seconds are
// recorded it prints "recording <id>" and keeps recording until it is killed.

#include <cstdio>
#include <filesystem>

#include <QCoreApplication>
#include <QTimer>
#include <QCoro/QCoroTask>

#include "app/settings_store.h"
#include "bridge/native_codecs.h"
#include "models/app_model.h"
#include "platform/pulse/pulse_capture_factory.h"

int main(int argc, char** argv) {
  using namespace pellix;
  if (argc != 2) return 2;
  QCoreApplication application(argc, argv);
  const std::filesystem::path library = argv[1];
  app::AppStartupDependencies startup;
  startup.directory = [library] { return library; };
  startup.make_client = [](const std::filesystem::path& directory) {
    return bridge::EngineClient::create(directory, bridge::make_native_audio_codec(),
                                        bridge::AppEnvironment::dev);
  };
  startup.capture = std::make_shared<platform::pulse::PulseCaptureFactory>();
  app::AppModel model(app::SettingsStore((library.parent_path() / "child.json").string().c_str()),
                      std::move(startup));
  model.recording().set_mode(app::RecordingMode::both);
  QCoro::connect(model.start(), &model, [&model] {
    QCoro::connect(model.toggle_capture(), &model, [&model] {
      if (!model.recording().recording_id()) std::exit(3);
      auto* timer = new QTimer(&model);
      QObject::connect(timer, &QTimer::timeout, &model, [&model, timer] {
        if (model.recording().elapsed() < 2.0) return;
        timer->stop();
        std::printf("recording %s\n", model.recording().recording_id()->c_str());
        std::fflush(stdout);
      });
      timer->start(50);
    });
  });
  return QCoreApplication::exec();
}

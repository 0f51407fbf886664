// The process the screen recovery test kills: the root model on the library folder given as its
// argument, recording the first display of the X server in DISPLAY. Once five seconds (more than
// one fragment of video) are recorded it prints "screen <id>" and keeps recording until it is
// killed.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include "app/settings_store.h"
#include "bridge/native_codecs.h"
#include "models/app_model.h"

namespace {

using namespace pellix;

// Answers every request with the first display, as a user choosing it would.
class FirstDisplayPicker final : public app::ScreenTargetSelecting {
 public:
  explicit FirstDisplayPicker(app::ScreenCaptureModel& screen) : screen_(screen) {}
  QCoro::Task<app::TargetSelection> select_target(app::ScreenTargetRequest) override {
    auto displays =
        screen_.backend()
            ? screen_.backend()->displays()
            : platform::screen::ScreenResult<std::vector<platform::screen::DisplayInfo>>();
    if (!displays || displays->empty()) {
      co_return app::TargetSelectionFailure::failure("no display");
    }
    co_return platform::screen::make_display_target(displays->front());
  }
  void cancel() override {}

 private:
  app::ScreenCaptureModel& screen_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  QCoreApplication application(argc, argv);
  const std::filesystem::path library = argv[1];
  app::AppStartupDependencies startup;
  startup.directory = [library] { return library; };
  startup.make_client = [](const std::filesystem::path& directory) {
    return bridge::EngineClient::create(directory, bridge::make_native_audio_codec(),
                                        bridge::AppEnvironment::dev);
  };
  startup.screen_capture = [](bridge::EngineClient* client) {
    return app::make_session_screen_capture(client, nullptr);
  };
  app::AppModel model(app::SettingsStore((library.parent_path() / "child.json").string().c_str()),
                      std::move(startup));
  FirstDisplayPicker picker(model.screen());
  QCoro::connect(model.start(), &model, [&model, &picker] {
    model.workspace().set_section(app::WorkspaceSection::screen);
    model.screen().set_picker(&picker);
    QCoro::connect(model.toggle_screen_video(), &model, [&model] {
      auto* timer = new QTimer(&model);
      QObject::connect(timer, &QTimer::timeout, &model, [&model, timer] {
        if (!model.screen().active_screen_id()) return;
        model.screen().refresh_status();
        if (model.screen().elapsed() < 5.0) return;
        timer->stop();
        std::printf("screen %s\n", model.screen().active_screen_id()->c_str());
        std::fflush(stdout);
      });
      timer->start(50);
    });
  });
  return QCoreApplication::exec();
}
